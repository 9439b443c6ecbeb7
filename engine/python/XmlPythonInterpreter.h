// The embedded CPython interpreter of the process and the per-engine Python
// state (a sub-interpreter of its own, made and used on the engine thread).
#pragma once

#include <condition_variable>
#include <list>
#include <mutex>

#include "python/XmlPythonEngine.h"
#include "runtime/XmlPython.h"

namespace markvm {

class CMarkVmManager;
class CValueObject;
class CXmlPythonState;

// One per process, owned by the engine manager. Start-up, shut-down and the
// search path run on the manager's threads; NewState and DeleteState on
// engine threads. The interpreter is finalised only when no engine holds a
// sub-interpreter any more: a shut-down asked for earlier is refused (traced)
// and the interpreter keeps running.
class CXmlPythonInterpreter : public IXmlPythonInterpreter {
 public:
  explicit CXmlPythonInterpreter(CMarkVmManager* manager);
  // Finalises nothing: the process may still run Python at exit.
  ~CXmlPythonInterpreter() override = default;

  // Starts the interpreter (PyConfig, no signal handlers). The home is the
  // real path of `home` when it holds a Python standard library, else the
  // interpreter finds its own; the real path of `libraryFolder` joins the
  // search path. CYM_OK (also when already running), or CYM_ERROR_FAILURE: a home that does
  // not exist, or an interpreter that reports a failed start (no abort).
  int InitPython(const CYMString& home, const CYMString& libraryFolder) override;
  // Finalises a running interpreter when no engine holds a state; CYM_OK.
  // A deferred start that never ran is given up.
  int UnInitPython() override;
  // InitPython's checks and the interpreter's pre-start (its allocators, the
  // process's locale and the environment it sets) run here, the rest at the
  // first call that needs the interpreter: the search path, the main thread
  // state, a new state. Without a framework thread to come back to, the
  // interpreter starts at once.
  int DeferPython(const CYMString& home, const CYMString& libraryFolder) override;
  void ServeDeferredStart() override;
  bool IsStartDeferred() override;
  // Appends a folder to the search path text (":" between folders); the
  // main interpreter learns it at start, each sub-interpreter when it is
  // made. CYM_ERROR_FAILURE when the manager has Python disabled.
  int SetPythonLibPath(const CYMString& folder) override;
  // The search path: before start the folders added, afterwards the
  // interpreter's whole sys.path as it was made, then later folders.
  CYMString GetPythonPath() override;
  void SetPythonPath(const CYMString& path) override;
  // The interpreter lock with the main thread state; nothing when not
  // running.
  void AcquireThread() override;
  void ReleaseThread() override;
  bool IsInitialized() override;
  // A state for the engine, current on the calling thread when it returns
  // (without a sub-interpreter, and no lock taken, when not running).
  IXmlPythonState* NewState(CMarkVm* engine) override;
  void DeleteState(IXmlPythonState* state) override;
  int RunSimpleFile(FILE* file, const char* name) override;
  int RunSimpleString(const char* text) override;

  // The number of states that hold a sub-interpreter.
  int GetLiveStates();

 private:
  friend class CXmlPythonState;
  // The main thread state for a new sub-interpreter; null when not running.
  _ts* BeginState();
  void EndState();
  _ts* MainState();
  std::list<CYMString> GetFolders();

  // InitPython's checks (the lock held): the real home, the library folder
  // added, nobody else's interpreter.
  int CheckStart(const CYMString& home, const CYMString& libraryFolder, CYMString& realHome);
  // Runs a deferred start (on its thread) or waits for its thread to run it;
  // true when the interpreter runs.
  bool StartIfDeferred();
  void RunDeferredStart();
  bool IsRunning();  // a main thread state is kept

  CMarkVmManager* m_manager;
  // The deferred start: its thread, its arguments, whether another thread
  // waits for it.
  std::mutex m_deferMutex;
  std::condition_variable m_deferDone;
  bool m_deferred = false;
  bool m_deferAsked = false;
  CYMThread* m_deferThread = nullptr;
  CYMString m_deferHome, m_deferFolder;
  std::mutex m_mutex;  // guards the fields below, never held while waiting for the lock
  _ts* m_mainState = nullptr;
  int m_liveStates = 0;
  CYMString m_basePath;              // sys.path as the interpreter made it at start
  std::list<CYMString> m_folders;    // folders added to it, in order
};

// An engine's Python state. It also answers the module's calls for the
// engine (the script context of the running Python element or evaluation).
class CXmlPythonState : public IXmlPythonState, public IXmlPythonEngine {
 public:
  // With a running interpreter: takes the lock with the main thread state,
  // makes the sub-interpreter and returns with the lock held in it.
  CXmlPythonState(CXmlPythonInterpreter* interpreter, CMarkVm* engine);
  // Called with the state's lock held: ends the sub-interpreter and gives
  // the lock up.
  ~CXmlPythonState() override;
  CXmlPythonState(const CXmlPythonState&) = delete;
  CXmlPythonState& operator=(const CXmlPythonState&) = delete;

  // IXmlPythonState
  void AcquireThread() override;
  void ReleaseThread() override;
  void SetContext(IXmlContext* context) override;

  bool HasInterpreter() const { return m_threadState != nullptr; }
  _ts* GetThreadState() const { return m_threadState; }
  IXmlContext* GetContext() const { return m_context; }
  CMarkVm* GetEngine() const { return m_engine; }

  // IXmlPythonEngine
  IMarkVm* GetMarkVm() override;
  int SetValueUChar(const CYMString& name, unsigned char value) override;
  int SetValueShort(const CYMString& name, short value) override;
  int SetValueUShort(const CYMString& name, unsigned short value) override;
  int SetValueInt(const CYMString& name, int value) override;
  int SetValueUInt(const CYMString& name, unsigned int value) override;
  int SetValueLong(const CYMString& name, long value) override;
  int SetValueULong(const CYMString& name, unsigned long value) override;
  int SetValueLongLong(const CYMString& name, long long value) override;
  int SetValueULongLong(const CYMString& name, unsigned long long value) override;
  int SetValueFloat(const CYMString& name, float value) override;
  int SetValueDouble(const CYMString& name, double value) override;
  int SetValueBool(const CYMString& name, bool value) override;
  int SetValueString(const CYMString& name, const CYMString& value) override;
  int SetValueBytes(const CYMString& name, const char* data, unsigned long length) override;
  int SetValueMessageBlock(const CYMString& name, const char* data, unsigned long length) override;
  int SetValuePython(const CYMString& name, _object* object) override;
  int GetValueUChar(const CYMString& name, unsigned char& out) override;
  int GetValueShort(const CYMString& name, short& out) override;
  int GetValueUShort(const CYMString& name, unsigned short& out) override;
  int GetValueInt(const CYMString& name, int& out) override;
  int GetValueUInt(const CYMString& name, unsigned int& out) override;
  int GetValueLong(const CYMString& name, long& out) override;
  int GetValueULong(const CYMString& name, unsigned long& out) override;
  int GetValueLongLong(const CYMString& name, long long& out) override;
  int GetValueULongLong(const CYMString& name, unsigned long long& out) override;
  int GetValueFloat(const CYMString& name, float& out) override;
  int GetValueDouble(const CYMString& name, double& out) override;
  int GetValueBool(const CYMString& name, bool& out) override;
  int GetValueString(const CYMString& name, CYMString& out) override;
  int GetValueStringFromBytes(const CYMString& name, char*& data, unsigned long& length) override;
  int GetValueBytesFromString(const CYMString& name, CYMString& out) override;
  int GetValueBytes(const CYMString& name, char*& data, unsigned long& length) override;
  int GetValueBytesFromMessageBlock(const CYMString& name, CYMMessageBlock*& out) override;
  int GetValueChar(const CYMString& name, char& out) override;
  int GetValueOneStr(const CYMString& name, int& out) override;
  int GetValuePython(const CYMString& name, _object*& out) override;
  int Log(const CYMString& text, int level) override;

 private:
  // The variable of that name in the running context, or null: Python
  // disabled, no context, no such variable.
  CValueObject* FindVariable(const CYMString& name);

  CXmlPythonInterpreter* m_interpreter;
  CMarkVm* m_engine;
  _ts* m_threadState = nullptr;
  IXmlContext* m_context = nullptr;
};

// Runs `code` in the __main__ module of the interpreter whose lock the
// calling thread holds with `state`, with `context` as the running context
// for the module's calls (the one stored before comes back afterwards, so no
// context outlives its run in the thread state). With a name and `out`,
// *out becomes that attribute of __main__ (a new reference). CYM_OK; CYM_ERROR_FAILURE when
// the code raised (traceback on standard error), without a sub-interpreter,
// or when __main__ has no such attribute.
// The engine's Python state whose script code (a python or pythonfile
// element, or a Python evaluation) runs on this thread right now; null
// outside such a run. The value access finds its context through this
// record, never through CPython's thread state.
CXmlPythonState* XmlPythonRunningState();

// One run of script Python: the state runs with `context` as its running
// context until the scope ends; then the context and the running state
// that were there before come back, so that no later call can reach a
// context that has ended.
class CXmlPythonRun {
 public:
  CXmlPythonRun(CXmlPythonState* state, IXmlContext* context);
  ~CXmlPythonRun();
  CXmlPythonRun(const CXmlPythonRun&) = delete;
  CXmlPythonRun& operator=(const CXmlPythonRun&) = delete;

 private:
  CXmlPythonState* m_state;
  IXmlContext* m_previousContext;
  CXmlPythonState* m_previousRunning;
};

int XmlPythonRunInMain(IXmlPythonState* state, IXmlContext* context, const CYMString& code,
                       const CYMString& name = CYMString(), _object** out = nullptr);

}  // namespace markvm
