// The value operations that Python code reaches through the engine's module:
// each acts on the script context running Python on the calling thread.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>

#include "markvm/DataTypeBase.h"
#include "markvm/DataTypeBinary.h"
#include "markvm/DataTypeInteger.h"
#include "markvm/DataTypePyVariable.h"
#include "markvm/DataTypeScalar.h"
#include "markvm/LogObject.h"
#include "markvm/XmlContext.h"
#include "python/XmlPythonInterpreter.h"
#include "runtime/MarkVm.h"
#include "runtime/MarkVmManager.h"

namespace markvm {

namespace {

// Runs the operation on an integer variable of whatever width AsInteger accepts. The operation
// returns nothing, so finding an integer is what decides the result. It runs before this function
// returns, which is why the callers' lambdas can capture their parameters and out references by
// reference. On failure it never runs, and an out value keeps what it held.
template <class Operation>
int WithInteger(CValueObject* value, Operation operation) {
  CDataTypeInteger* integer = AsInteger(value);
  if (!integer) return CYM_ERROR_FAILURE;
  operation(integer);
  return CYM_OK;
}

// The variable as the class of its kind, or null for another kind.
template <class Kind>
Kind* As(CValueObject* value, OBJType type) {
  // The null test comes first because GetObjType is called on the value. Both the type tag and the
  // C++ class must match, so a tag with a different class behind it gives null instead of a
  // wrongly typed pointer.
  return value && value->GetObjType() == type ? dynamic_cast<Kind*>(value) : nullptr;
}

// Kind is named by the caller and Operation is deduced from the lambda. Unlike WithInteger, the
// operation's own status is returned, so an operation can still fail after the kind has matched,
// as GetValuePython does for a variable without an object.
template <class Kind, class Operation>
int WithKind(CValueObject* value, OBJType type, Operation operation) {
  Kind* kind = As<Kind>(value, type);
  if (!kind) return CYM_ERROR_FAILURE;
  return operation(kind);
}

// The buffer of a bytes value and its length.
int BytesOf(CValueObject* value, char*& data, unsigned long& length) {
  IBytesBuffer* buffer = value && value->GetObjType() == OBJ_BYTES ? dynamic_cast<IBytesBuffer*>(value) : nullptr;
  if (!buffer) return CYM_ERROR_FAILURE;
  // No copy is made here: the caller gets the pointer the value hands out. The length travels
  // beside it, so zero bytes inside the data do not end it.
  data = buffer->GetBytesBuffer();
  length = static_cast<unsigned long>(buffer->GetBytesSize());
  return CYM_OK;
}

}  // namespace

// Every value operation of this class comes through here, so these checks are the shared gate: the
// manager has Python enabled, this state is the one running on the calling thread, and the context
// knows the name. Any miss gives null, which the callers turn into CYM_ERROR_FAILURE. The result
// is looked up anew on each call and not kept.
CValueObject* CXmlPythonState::FindVariable(const CYMString& name) {
  CMarkVmManager* manager = m_engine ? m_engine->GetManager() : nullptr;
  // Asked on each access, so a change of the setting counts from the next call, even in the middle
  // of a script.
  if (!manager || !manager->GetIsEnablePython()) return nullptr;
  // Only while this state runs script Python on the calling thread.
  if (!m_threadState || !m_context || XmlPythonRunningState() != this) return nullptr;
  // The stored context is only an interface pointer, while the lookup by name is called on
  // CXmlContext. A context of another class ends as null in the next test.
  CXmlContext* context = dynamic_cast<CXmlContext*>(m_context);
  CDataTypeBase* found = nullptr;
  if (!context || context->GetDataType(name, &found) != CYM_OK) return nullptr;
  return found;
}

// The integer setters differ only in the argument type they hand to set_data. They make no range
// check against the variable's width.
int CXmlPythonState::SetValueUChar(const CYMString& name, unsigned char value) {
  return WithInteger(FindVariable(name), [&](CDataTypeInteger* v) { v->set_data(value); });
}
int CXmlPythonState::SetValueShort(const CYMString& name, short value) {
  return WithInteger(FindVariable(name), [&](CDataTypeInteger* v) { v->set_data(value); });
}
int CXmlPythonState::SetValueUShort(const CYMString& name, unsigned short value) {
  return WithInteger(FindVariable(name), [&](CDataTypeInteger* v) { v->set_data(value); });
}
int CXmlPythonState::SetValueInt(const CYMString& name, int value) {
  return WithInteger(FindVariable(name), [&](CDataTypeInteger* v) { v->set_data(value); });
}
int CXmlPythonState::SetValueUInt(const CYMString& name, unsigned int value) {
  return WithInteger(FindVariable(name), [&](CDataTypeInteger* v) { v->set_data(value); });
}
int CXmlPythonState::SetValueLong(const CYMString& name, long value) {
  // The cast gives set_data the same argument type as SetValueULongLong does. A negative number
  // wraps modulo 2^64: -1 is passed as 18446744073709551615.
  return WithInteger(FindVariable(name),
                     [&](CDataTypeInteger* v) { v->set_data(static_cast<unsigned long long>(value)); });
}
int CXmlPythonState::SetValueULong(const CYMString& name, unsigned long value) {
  return WithInteger(FindVariable(name),
                     [&](CDataTypeInteger* v) { v->set_data(static_cast<unsigned long long>(value)); });
}
int CXmlPythonState::SetValueLongLong(const CYMString& name, long long value) {
  return WithInteger(FindVariable(name), [&](CDataTypeInteger* v) { v->set_data(value); });
}
int CXmlPythonState::SetValueULongLong(const CYMString& name, unsigned long long value) {
  return WithInteger(FindVariable(name), [&](CDataTypeInteger* v) { v->set_data(value); });
}
int CXmlPythonState::SetValueFloat(const CYMString& name, float value) {
  // Widening to double is exact, but it keeps the float's rounding: 0.1f is stored as about
  // 0.100000001490116, not as 0.1.
  return SetValueDouble(name, static_cast<double>(value));
}
int CXmlPythonState::SetValueDouble(const CYMString& name, double value) {
  return WithKind<CDataTypeDouble>(FindVariable(name), OBJ_DOUBLE, [&](CDataTypeDouble* v) {
    v->set_data(value);
    return CYM_OK;
  });
}
int CXmlPythonState::SetValueBool(const CYMString& name, bool value) {
  return WithKind<CDataTypeBoolean>(FindVariable(name), OBJ_BOOLEAN, [&](CDataTypeBoolean* v) {
    v->set_data(value);
    return CYM_OK;
  });
}
int CXmlPythonState::SetValueString(const CYMString& name, const CYMString& value) {
  return WithKind<CDataTypeString>(FindVariable(name), OBJ_STRING, [&](CDataTypeString* v) {
    v->set_data(value);
    return CYM_OK;
  });
}
int CXmlPythonState::SetValueBytes(const CYMString& name, const char* data, unsigned long length) {
  // The bytes value's own setBytes: the buffer is never grown, the length
  // becomes the number of bytes set, a longer text is refused and traced.
  return WithKind<CDataTypeBytes>(FindVariable(name), OBJ_BYTES, [&](CDataTypeBytes* v) {
    // Other status codes of setBytes are folded into CYM_ERROR_FAILURE, so callers meet just two
    // results.
    return v->setBytes(data, length) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
  });
}
int CXmlPythonState::SetValueMessageBlock(const CYMString& name, const char* data, unsigned long length) {
  CValueObject* value = FindVariable(name);
  IMessageBlockValue* chain =
      value && value->GetObjType() == OBJ_MSGBLOCK ? dynamic_cast<IMessageBlockValue*>(value) : nullptr;
  if (!chain) return CYM_ERROR_FAILURE;
  // Wraps the caller's bytes; the value appends a copy.
  CYMMessageBlock block(length, data, CYMMessageBlock::DONT_DELETE | CYMMessageBlock::WRAP_HINT, length);
  // The block lives on this stack frame and points at the caller's data, so the append has to be
  // finished before the method returns.
  return chain->AppendMessageBlock(&block) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}
int CXmlPythonState::SetValuePython(const CYMString& name, _object* object) {
  return WithKind<CDataTypePyVariable>(FindVariable(name), OBJ_PYVARIABLE, [&](CDataTypePyVariable* v) {
    v->SetPyObject(object);
    return CYM_OK;
  });
}

int CXmlPythonState::GetValueUChar(const CYMString& name, unsigned char& out) {
  return WithInteger(FindVariable(name), [&](CDataTypeInteger* v) { out = v->get_datauint8(); });
}
int CXmlPythonState::GetValueShort(const CYMString& name, short& out) {
  return WithInteger(FindVariable(name), [&](CDataTypeInteger* v) { out = v->get_dataint16(); });
}
int CXmlPythonState::GetValueUShort(const CYMString& name, unsigned short& out) {
  // Read as signed 16 bits, then converted modulo 65536: a reading of -25536 comes out as 40000.
  return WithInteger(FindVariable(name),
                     [&](CDataTypeInteger* v) { out = static_cast<unsigned short>(v->get_dataint16()); });
}
int CXmlPythonState::GetValueInt(const CYMString& name, int& out) {
  return WithInteger(FindVariable(name), [&](CDataTypeInteger* v) { out = v->get_dataint32(); });
}
int CXmlPythonState::GetValueUInt(const CYMString& name, unsigned int& out) {
  // The same signed read and conversion at 32 bits: a reading of -1 comes out as 4294967295.
  return WithInteger(FindVariable(name),
                     [&](CDataTypeInteger* v) { out = static_cast<unsigned int>(v->get_dataint32()); });
}
int CXmlPythonState::GetValueLong(const CYMString& name, long& out) {
  return WithInteger(FindVariable(name), [&](CDataTypeInteger* v) { out = v->get_datalong(); });
}
int CXmlPythonState::GetValueULong(const CYMString& name, unsigned long& out) {
  return WithInteger(FindVariable(name),
                     [&](CDataTypeInteger* v) { out = static_cast<unsigned long>(v->get_datalong()); });
}
int CXmlPythonState::GetValueLongLong(const CYMString& name, long long& out) {
  return WithInteger(FindVariable(name), [&](CDataTypeInteger* v) { out = v->get_dataint64(); });
}
int CXmlPythonState::GetValueULongLong(const CYMString& name, unsigned long long& out) {
  return WithInteger(FindVariable(name), [&](CDataTypeInteger* v) { out = v->get_datauint64(); });
}
int CXmlPythonState::GetValueFloat(const CYMString& name, float& out) {
  double value = 0;
  // The local double keeps out untouched when the read fails. Narrowing may round: 16777217.0
  // comes out as 16777216.0f.
  if (GetValueDouble(name, value) != CYM_OK) return CYM_ERROR_FAILURE;
  out = static_cast<float>(value);
  return CYM_OK;
}
int CXmlPythonState::GetValueDouble(const CYMString& name, double& out) {
  return WithKind<CDataTypeDouble>(FindVariable(name), OBJ_DOUBLE, [&](CDataTypeDouble* v) {
    out = v->get_datadouble();
    return CYM_OK;
  });
}
int CXmlPythonState::GetValueBool(const CYMString& name, bool& out) {
  return WithKind<CDataTypeBoolean>(FindVariable(name), OBJ_BOOLEAN, [&](CDataTypeBoolean* v) {
    out = v->get_databoolean();
    return CYM_OK;
  });
}
int CXmlPythonState::GetValueString(const CYMString& name, CYMString& out) {
  return WithKind<CDataTypeString>(FindVariable(name), OBJ_STRING, [&](CDataTypeString* v) {
    out = v->get_datastring();
    return CYM_OK;
  });
}
// Hands out the raw bytes with no decoding; turning them into text is left to the caller. Both
// outputs are written only on success.
int CXmlPythonState::GetValueStringFromBytes(const CYMString& name, char*& data, unsigned long& length) {
  char* buffer = nullptr;
  unsigned long size = 0;
  if (BytesOf(FindVariable(name), buffer, size) != CYM_OK) return CYM_ERROR_FAILURE;
  data = buffer;
  length = size;
  return CYM_OK;
}
int CXmlPythonState::GetValueBytesFromString(const CYMString& name, CYMString& out) {
  // The text is passed on as it is, without an encoding step here.
  return GetValueString(name, out);
}
int CXmlPythonState::GetValueBytes(const CYMString& name, char*& data, unsigned long& length) {
  return GetValueStringFromBytes(name, data, length);
}
int CXmlPythonState::GetValueBytesFromMessageBlock(const CYMString& name, CYMMessageBlock*& out) {
  CValueObject* value = FindVariable(name);
  auto* chain = value && value->GetObjType() == OBJ_MSGBLOCK ? dynamic_cast<CDataTypeMessageBlock*>(value) : nullptr;
  // A value of the right kind that holds no block counts as a failure, so on CYM_OK out is never
  // null. It is the value's own pointer, not a copy made here.
  if (!chain || !chain->getMessageBlock()) return CYM_ERROR_FAILURE;
  out = chain->getMessageBlock();
  return CYM_OK;
}
int CXmlPythonState::GetValueChar(const CYMString& name, char& out) {
  CValueObject* value = FindVariable(name);
  // Only the 8-bit kind is accepted, whereas GetValueUChar takes any integer that AsInteger
  // accepts.
  if (!value || value->GetObjType() != OBJ_INT8) return CYM_ERROR_FAILURE;
  return WithInteger(value, [&](CDataTypeInteger* v) { out = static_cast<char>(v->get_dataint8()); });
}
int CXmlPythonState::GetValueOneStr(const CYMString& name, int& out) {
  CValueObject* value = FindVariable(name);
  // Restricted to the 32-bit kind; an integer variable of another width fails here although
  // GetValueInt may read it.
  if (!value || value->GetObjType() != OBJ_INT32) return CYM_ERROR_FAILURE;
  return WithInteger(value, [&](CDataTypeInteger* v) { out = v->get_dataint32(); });
}
int CXmlPythonState::GetValuePython(const CYMString& name, _object*& out) {
  return WithKind<CDataTypePyVariable>(FindVariable(name), OBJ_PYVARIABLE, [&](CDataTypePyVariable* v) {
    // A variable without an object fails and leaves out alone. A stored None is a real object, so
    // it is returned with CYM_OK. This method adds no reference to the object.
    if (!v->GetPyObject()) return CYM_ERROR_FAILURE;
    out = v->GetPyObject();
    return CYM_OK;
  });
}

int CXmlPythonState::Log(const CYMString& text, int level) {
  CMarkVmManager* manager = m_engine ? m_engine->GetManager() : nullptr;
  // The same gate as FindVariable, repeated because logging has no variable to look up.
  if (!manager || !manager->GetIsEnablePython() || !m_threadState || !m_context || XmlPythonRunningState() != this) {
    return CYM_ERROR_FAILURE;
  }
  CXmlContext* context = dynamic_cast<CXmlContext*>(m_context);
  // The message goes to the engine of the running context; m_engine serves only to reach the
  // manager above.
  CMarkVm* engine = context ? context->get_Engine() : nullptr;
  if (!engine) return CYM_ERROR_FAILURE;
  CLogObject& log = engine->GetLogObject();
  // A message that would not be logged is reported as a failure. With a log level of 3, level 2 is
  // refused and level 3 passes.
  if (log.get_logturnoff() || level < log.get_level()) return CYM_ERROR_FAILURE;
  engine->LogTrace(text, level);
  return CYM_OK;
}

// ---------------------------------------------------------------- the engine's forms

IXmlValueAccess* CMarkVm::ValueTarget() { return XmlPythonRunningState(); }

}  // namespace markvm
