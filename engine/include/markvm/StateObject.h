// Output parameters of a running script object, and the session's state
// object.
#pragma once

#include "markvm/DataTypeParams.h"

namespace markvm {

class CXmlEvent;

// A params value named "outputparams" in which a script, an event or the
// engine leaves its named results ("result" "0" or "1", "desc" a text).
class CStateObject {
 public:
  explicit CStateObject(IValueEngine* engine);
  // Empties the parameters (their values go back to the engine).
  virtual ~CStateObject();
  CStateObject(const CStateObject&) = delete;
  CStateObject& operator=(const CStateObject&) = delete;

  int GetOutputParams(CDataTypeParams** out);
  CDataTypeParams& GetOutputParams() { return m_outputParams; }
  // Stores a text (params setValue); CYM_OK.
  int AddOutputParam(const CYMString& name, const CYMString& text);
  // Stores a value that the parameters then own; CYM_OK.
  int AddOutputParam(const CYMString& name, CDataTypeBase* value);
  int ResetOutputParams();
  // Replaces the parameters by the event's, as string entries. A null event
  // or one without parameters leaves them as they are. CYM_OK.
  virtual int RefreshByEvent(CXmlEvent* event);
  // "result" "0" and "desc" the text ("Success" for null); CYM_OK.
  int WriteOutputSuccess(const char* desc = nullptr);
  // "result" "1" and "desc" the text ("Failure" for null); CYM_OK.
  int WriteOutputFailure(const char* desc = nullptr);
  // The value under the name: CYM_OK, or CYM_ERROR_NAME_NOT_FOUND with null.
  virtual int GetParam(const char* name, CDataTypeBase** out);
  virtual int SetParam(const char* name, CDataTypeBase* value);
  // The params value's result for the removal (CYM_ERROR_FAILURE when absent).
  virtual int DeleteParam(const char* name);

 protected:
  CDataTypeParams m_outputParams;
};

// The state object of one session; the JavaScript global "application"
// reads its output parameters.
class CApplication : public CStateObject {
 public:
  explicit CApplication(IValueEngine* engine) : CStateObject(engine), m_engine(engine) {}

  // The local time of now as "%Y%m%d-%H%M%S" (15 characters); CYM_OK.
  static int GetTime(CYMString& out);
  IValueEngine* GetEngine() const { return m_engine; }
  CYMMutexThread& GetMutex() { return m_mutex; }

 private:
  CYMMutexThread m_mutex;
  IValueEngine* m_engine;
};

}  // namespace markvm
