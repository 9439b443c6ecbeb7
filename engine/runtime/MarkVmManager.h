// The engine manager behind IMarkVmManager, and the events that carry thread
// operations to the manager thread.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <unordered_map>

#include "markvm/IMarkVmManager.h"

namespace markvm {

class IXmlPythonInterpreter;

// Also the host sink through which one engine's remote calls reach another
// engine (routing by the parameter "xmlthreadid").
class CMarkVmManager : public IMarkVmManager, public IMarkVmSink {
 public:
  // IMarkVmManager
  CYMString GetMarkVmHome() override;
  int InitMarkVm(const CYMString& home, const CYMString& includeFolder, const CYMString& pythonLibFolder,
                 const CYMString& moduleFolder, bool enablePython) override;
  void DeferPythonStart() override { m_deferPythonStart.store(true); }
  int CreateMarkVm(CYMAutoPtr<IMarkVm>& out) override;
  int SetPythonLibPath(const CYMString& folder) override;
  int RemovePythonLibPath(const CYMString& folder) override;
  void GetAllPythonLibPath(std::list<CYMString>& out) override;
  int UnInitMarkVm() override;
  int CreateThread(const CYMString& file, uint64_t threadId) override;
  int DestroyThread(uint64_t threadId) override;
  int ActiveThread(uint64_t threadId) override;
  int DeactiveThread(uint64_t threadId) override;
  int SimplePostXMLEvent(uint64_t threadId, const CYMString& name, const CYMString& data) override;
  int PostXMLEvent(uint64_t threadId, uint64_t bundleId, uint64_t objectId, const CYMString& name,
                   XMLParams& params, CYMMessageBlock& block) override;
  int MainThread(const CYMString& file) override;
  uint64_t GetMainXmlThreadId() override;
  uint64_t GetThreadSize() override;
  int MainPythonRunSimpleFile(const CYMString& file) override;
  int MainPythonRunSimpleString(const CYMString& text) override;
  int MainMarkVmPythonRunSimpleFile(const CYMString& file) override;
  int MainMarkVmPythonRunSimpleString(const CYMString& text) override;
  int MainMarkVmMoxLangRunSimpleFile(const CYMString& file) override;
  int MainMarkVmMoxLangRunSimpleString(const CYMString& text) override;
  int PythonRunSimpleFile(IMarkVm* engine, const CYMString& file) override;
  int PythonRunSimpleString(IMarkVm* engine, const CYMString& text) override;
  int MoxLangRunSimpleFile(IMarkVm* engine, const CYMString& file) override;
  int MoxLangRunSimpleString(IMarkVm* engine, const CYMString& text) override;
  IMarkVm* GetMainMarkVm() override { return m_mainEngine.Get(); }
  int AddIncludePath(const CYMString& folder) override;
  int RemoveIncludePath(const CYMString& folder) override;
  void GetAllIncludePath(std::list<CYMString>& out) override;
  void AddDynamicModulePath(const CYMPathName& path) override;
  void RemoveDynamicModulePath(const CYMPathName& path) override;
  void GetAllDyModulePath(std::list<CYMString>& out) override;
  bool GetIsEnablePython() override { return m_pythonEnabled.load(); }

  // IMarkVmSink
  int OnXMLLocalCall(uint64_t bundleId, const CYMString& method, XMLParams& in, XMLParams& out) override;
  int OnXMLRemoteCall(uint64_t bundleId, uint64_t objectId, const CYMString& method, XMLParams& params,
                      CYMMessageBlock& block) override;
  int OnXMLRemoteEventCall(uint64_t bundleId, uint64_t objectId, const CYMString& method, XMLParams& params,
                           CYMMessageBlock& block) override;
  int OnParserXMLError(uint64_t, const CYMString&) override { return CYM_OK; }
  int OnXmlStartEngine(const CYMString& mainPage, uint64_t mainBundleId, uint64_t threadId) override;
  int OnBundleCreate(CXmlSession*) override { return CYM_OK; }
  int OnBundleDestroy(CXmlSession*) override { return CYM_OK; }

  // The thread operations proper; they run on the manager thread.
  int StartThread(const CYMString& file, uint64_t threadId);
  int StopThread(uint64_t threadId);
  int ActiveThreadImp(uint64_t threadId);
  int DeactiveThreadImp(uint64_t threadId);
  // The engine of a running script thread, or null.
  CYMAutoPtr<IMarkVm> FindMarkVm(uint64_t threadId);

  // Python switches (home thread of the engine that asks).
  int PythonEnable(const CYMString& home, const CYMString& libraryFolder);
  void PythonDisable();
  // The embedded interpreter: the manager's own unless another one is
  // attached (not owned; it must outlive the manager's use of it). Null:
  // Python cannot start.
  void SetPythonInterpreter(IXmlPythonInterpreter* interpreter) { m_interpreter.store(interpreter); }
  IXmlPythonInterpreter* GetPythonInterpreter() const { return m_interpreter.load(); }
  CYMThread* GetManagerThread() const { return m_managerThread; }

 private:
  friend class CYMSingletonT<CMarkVmManager>;
  CMarkVmManager();
  ~CMarkVmManager() override;

  void InitDyModule();
  bool OnManagerThread() const;
  // Posts a thread operation to the manager thread; CYM_ERROR_FAILURE without one (the
  // event is destroyed).
  int PostToManager(IYMEvent* event);
  void CopyIncludePaths(IMarkVm* engine);
  int RunMainPython(const CYMString& fileOrText, bool isFile);

  CYMMutexThread m_pythonPathMutex;  // also guards the home
  std::list<CYMString> m_pythonPaths;
  CYMString m_home;
  CYMAutoPtr<IMarkVm> m_mainEngine;
  CYMMutexThread m_mapMutex;
  CYMMutexThread* m_counterMutex;
  uint64_t m_engineCounter = 0;
  std::unordered_map<uint64_t, CYMAutoPtr<IMarkVm>> m_engines;
  CYMThread* m_managerThread;
  CYMMutexThread m_includeMutex;
  std::list<CYMString> m_includePaths;
  std::atomic<bool> m_initialized{false};
  CYMMutexThread m_moduleMutex;
  std::list<CYMString> m_modulePaths;
  std::atomic<bool> m_pythonEnabled{false};
  std::atomic<bool> m_deferPythonStart{false};
  std::atomic<IXmlPythonInterpreter*> m_interpreter{nullptr};
  std::unique_ptr<IXmlPythonInterpreter> m_ownInterpreter;
  std::atomic<bool> m_mainStarted{false};
};

}  // namespace markvm
