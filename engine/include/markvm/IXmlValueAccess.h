// The value operations that Python code run by a script reaches: they act
// on variables of the script context running Python on the calling thread.
#pragma once

#include "moxbase/moxbase.h"

struct _object;  // PyObject

namespace markvm {

// Results are CYM_OK or CYM_ERROR_FAILURE (Python disabled, no running
// context, a variable that does not exist or is of another kind, a value
// that does not fit). Outputs are written only on success.
class IXmlValueAccess {
 public:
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

  // A line of the running context's engine's script log; CYM_ERROR_FAILURE
  // when the log is off or the level is below its minimum.
  virtual int Log(const CYMString& text, int level) = 0;

 protected:
  virtual ~IXmlValueAccess() = default;
};

}  // namespace markvm
