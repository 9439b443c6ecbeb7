// The entry of the engine library: the process-wide engine manager.
#pragma once

#include <list>

#include "moxbase/moxbase.h"
#include "markvm/IMarkVm.h"

namespace markvm {

// One per process. The thread that first calls Instance() becomes the
// manager thread (its kind-3 framework thread): script threads are started
// and stopped there, and it must run its event loop for thread operations
// called from other threads to be carried out. "MARKVM_MODULE_PATH" is read
// at that first call only. Results: CYM_OK, CYM_ERROR_FAILURE failure.
class IMarkVmManager {
 public:
  static IMarkVmManager* Instance();

  // The real path of the home given to InitMarkVm.
  virtual CYMString GetMarkVmHome() = 0;
  // Once per process: records the real paths of the folders (CYM_ERROR_FAILURE when one
  // does not exist) and starts Python when enabled.
  virtual int InitMarkVm(const CYMString& home, const CYMString& includeFolder, const CYMString& pythonLibFolder,
                         const CYMString& moduleFolder, bool enablePython) = 0;
  // Before InitMarkVm: Python then starts at its first use instead, on the
  // thread that called InitMarkVm (which must run its event loop, or wait
  // for engines, while other threads may need it). What InitMarkVm checks
  // for Python it still checks.
  virtual void DeferPythonStart() = 0;
  // A new engine, not started and not counted by GetThreadSize; its thread
  // id is the next of 1, 2, 3 ...; it gets a copy of the include paths.
  virtual int CreateMarkVm(CYMAutoPtr<IMarkVm>& out) = 0;
  // CYM_ERROR_FAILURE for a folder already listed.
  virtual int SetPythonLibPath(const CYMString& folder) = 0;
  virtual int RemovePythonLibPath(const CYMString& folder) = 0;
  // Appends copies in order; the list is not cleared first.
  virtual void GetAllPythonLibPath(std::list<CYMString>& out) = 0;
  // Finalises Python when it is enabled; engines keep running.
  virtual int UnInitMarkVm() = 0;
  // Thread operations. On the manager thread they run at once and give
  // their result; elsewhere they are posted to it and give CYM_OK (CYM_ERROR_FAILURE when the
  // manager has no thread to post to, or its queue refuses).
  virtual int CreateThread(const CYMString& file, uint64_t threadId) = 0;
  virtual int DestroyThread(uint64_t threadId) = 0;
  virtual int ActiveThread(uint64_t threadId) = 0;
  virtual int DeactiveThread(uint64_t threadId) = 0;
  // Posting by thread id; CYM_ERROR_FAILURE when no running script thread has the id.
  virtual int SimplePostXMLEvent(uint64_t threadId, const CYMString& name, const CYMString& data) = 0;
  virtual int PostXMLEvent(uint64_t threadId, uint64_t bundleId, uint64_t objectId, const CYMString& name,
                           XMLParams& params, CYMMessageBlock& block) = 0;
  // Starts the main script thread (id 0) on the calling thread and returns
  // after its start-up; once per process (later calls give CYM_OK and do nothing).
  virtual int MainThread(const CYMString& file) = 0;
  virtual uint64_t GetMainXmlThreadId() = 0;
  virtual uint64_t GetThreadSize() = 0;
  // Python in the interpreter's main state; CYM_ERROR_FAILURE with Python disabled or
  // when the script fails, CYM_OK for a file that cannot be opened.
  virtual int MainPythonRunSimpleFile(const CYMString& file) = 0;
  virtual int MainPythonRunSimpleString(const CYMString& text) = 0;
  // The run-simple operations of the main engine (IMarkVm).
  virtual int MainMarkVmPythonRunSimpleFile(const CYMString& file) = 0;
  virtual int MainMarkVmPythonRunSimpleString(const CYMString& text) = 0;
  virtual int MainMarkVmMoxLangRunSimpleFile(const CYMString& file) = 0;
  virtual int MainMarkVmMoxLangRunSimpleString(const CYMString& text) = 0;
  // The run-simple operations of an engine; CYM_ERROR_FAILURE for a null engine (and
  // with Python disabled for the Python ones), else CYM_OK.
  virtual int PythonRunSimpleFile(IMarkVm* engine, const CYMString& file) = 0;
  virtual int PythonRunSimpleString(IMarkVm* engine, const CYMString& text) = 0;
  virtual int MoxLangRunSimpleFile(IMarkVm* engine, const CYMString& file) = 0;
  virtual int MoxLangRunSimpleString(IMarkVm* engine, const CYMString& text) = 0;
  // The main engine (no reference taken); null before MainThread.
  virtual IMarkVm* GetMainMarkVm() = 0;
  // Include folders copied into each new engine; CYM_ERROR_FAILURE for a listed folder.
  virtual int AddIncludePath(const CYMString& folder) = 0;
  virtual int RemoveIncludePath(const CYMString& folder) = 0;
  virtual void GetAllIncludePath(std::list<CYMString>& out) = 0;
  // Folders of extension modules; a listed folder is ignored.
  virtual void AddDynamicModulePath(const CYMPathName& path) = 0;
  virtual void RemoveDynamicModulePath(const CYMPathName& path) = 0;
  virtual void GetAllDyModulePath(std::list<CYMString>& out) = 0;
  virtual bool GetIsEnablePython() = 0;

 protected:
  virtual ~IMarkVmManager() = default;
};

}  // namespace markvm
