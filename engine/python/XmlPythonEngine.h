// What Python code that an engine runs reaches of that engine: the value
// operations on the script context running Python on the calling thread, the
// script log and event posting; and the table that tells, for a Python thread
// state, which engine made it.
#pragma once

#include <cstdint>

#include "moxbase/moxbase.h"

struct _object;  // PyObject
struct _ts;      // PyThreadState

namespace markvm {

class IMarkVm;

// Every operation runs on the thread that runs the Python code, holding the
// interpreter lock with the engine's sub-interpreter; results are CYM_OK or CYM_ERROR_FAILURE
// (Python disabled in the manager, no running context, a variable that does
// not exist or is of another kind, a value that does not fit). Outputs are
// written only on success.
class IXmlPythonEngine {
 public:
  // The engine itself (for events posted to its own bundles).
  virtual IMarkVm* GetMarkVm() = 0;

  virtual int SetValueUChar(const CYMString& name, unsigned char value) = 0;
  virtual int SetValueShort(const CYMString& name, short value) = 0;
  virtual int SetValueUShort(const CYMString& name, unsigned short value) = 0;
  virtual int SetValueInt(const CYMString& name, int value) = 0;
  virtual int SetValueUInt(const CYMString& name, unsigned int value) = 0;
  virtual int SetValueLong(const CYMString& name, long value) = 0;
  virtual int SetValueULong(const CYMString& name, unsigned long value) = 0;
  virtual int SetValueLongLong(const CYMString& name, long long value) = 0;
  virtual int SetValueULongLong(const CYMString& name, unsigned long long value) = 0;
  virtual int SetValueFloat(const CYMString& name, float value) = 0;
  virtual int SetValueDouble(const CYMString& name, double value) = 0;
  virtual int SetValueBool(const CYMString& name, bool value) = 0;
  virtual int SetValueString(const CYMString& name, const CYMString& value) = 0;
  // The variable keeps its own copy of the bytes.
  virtual int SetValueBytes(const CYMString& name, const char* data, unsigned long length) = 0;
  virtual int SetValueMessageBlock(const CYMString& name, const char* data, unsigned long length) = 0;
  // The variable takes a reference of the object.
  virtual int SetValuePython(const CYMString& name, _object* object) = 0;

  virtual int GetValueUChar(const CYMString& name, unsigned char& out) = 0;
  virtual int GetValueShort(const CYMString& name, short& out) = 0;
  virtual int GetValueUShort(const CYMString& name, unsigned short& out) = 0;
  virtual int GetValueInt(const CYMString& name, int& out) = 0;
  virtual int GetValueUInt(const CYMString& name, unsigned int& out) = 0;
  virtual int GetValueLong(const CYMString& name, long& out) = 0;
  virtual int GetValueULong(const CYMString& name, unsigned long& out) = 0;
  virtual int GetValueLongLong(const CYMString& name, long long& out) = 0;
  virtual int GetValueULongLong(const CYMString& name, unsigned long long& out) = 0;
  virtual int GetValueFloat(const CYMString& name, float& out) = 0;
  virtual int GetValueDouble(const CYMString& name, double& out) = 0;
  virtual int GetValueBool(const CYMString& name, bool& out) = 0;
  virtual int GetValueString(const CYMString& name, CYMString& out) = 0;
  // The variable's own buffer, valid while the variable keeps it.
  virtual int GetValueStringFromBytes(const CYMString& name, char*& data, unsigned long& length) = 0;
  virtual int GetValueBytesFromString(const CYMString& name, CYMString& out) = 0;
  virtual int GetValueBytes(const CYMString& name, char*& data, unsigned long& length) = 0;
  // The variable's own block, not a copy.
  virtual int GetValueBytesFromMessageBlock(const CYMString& name, CYMMessageBlock*& out) = 0;
  virtual int GetValueChar(const CYMString& name, char& out) = 0;
  virtual int GetValueOneStr(const CYMString& name, int& out) = 0;
  // The held object, borrowed (no new reference).
  virtual int GetValuePython(const CYMString& name, _object*& out) = 0;

  // A line of the script log; CYM_ERROR_FAILURE when the log is off or the level is
  // below its minimum.
  virtual int Log(const CYMString& text, int level) = 0;

 protected:
  virtual ~IXmlPythonEngine() = default;
};

// The thread-state table. Entries are made and removed by the engine's
// Python state (and by tests); lookups are safe from any thread.
void XmlPythonBindThreadState(_ts* state, IXmlPythonEngine* engine);
void XmlPythonUnbindThreadState(_ts* state);
// The engine that made the thread state, or null (a thread state that no
// engine made, such as the interpreter's main one).
IXmlPythonEngine* XmlPythonFindEngine(_ts* state);

}  // namespace markvm
