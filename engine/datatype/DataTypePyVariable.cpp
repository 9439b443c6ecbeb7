/*
 * Holds one Python object as an engine value and converts between it and the engine's plain kinds.
 * A new object is stored through Hold, which drops the old one and notes the interpreter in use;
 * Drop gives the reference back only while that same interpreter is current. Hold takes over a
 * reference the caller owns, while SetPyObject first adds one for a borrowed pointer. The calls
 * into Python need the interpreter lock to be held.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "markvm/DataTypePyVariable.h"

#include "markvm/DataTypeInteger.h"
#include "markvm/DataTypeScalar.h"
#include "markvm/DataTypeVariable.h"
#include "markvm/XmlContext.h"
#include "python/XmlPythonInterpreter.h"
#include "runtime/MarkVm.h"

namespace markvm {

namespace {

// The thread state of the sub-interpreter the engine works in now; without
// an engine, the thread state that holds the lock.
PyThreadState* CurrentInterpreter(IValueEngine* engine) {
  CMarkVm* vm = dynamic_cast<CMarkVm*>(engine);
  // The unchecked getter returns null when no thread state is current, where PyThreadState_Get
  // would abort the process.
  if (!vm) return _PyThreadState_UncheckedGet();
  CXmlPythonState* state = dynamic_cast<CXmlPythonState*>(vm->GetPyState());
  return state ? state->GetThreadState() : nullptr;
}

// A new Python object for an integer kind, read with the getter of the
// kind's own width.
PyObject* FromInteger(CValueObject* value) {
  CDataTypeInteger* integer = dynamic_cast<CDataTypeInteger*>(value);
  if (!integer) return nullptr;
  // The kind picks the getter, so an unsigned value keeps its sign: an 8-bit 200 becomes 200 and
  // not -56.
  switch (value->GetObjType()) {
    case OBJ_INT8: return PyLong_FromLong(integer->get_dataint8());
    case OBJ_INT16: return PyLong_FromLong(integer->get_dataint16());
    case OBJ_INT32: return PyLong_FromLong(integer->get_dataint32());
    case OBJ_INT64: return PyLong_FromLongLong(integer->get_dataint64());
    case OBJ_UINT8: return PyLong_FromUnsignedLong(integer->get_datauint8());
    case OBJ_UINT16: return PyLong_FromUnsignedLong(integer->get_datauint16());
    case OBJ_UINT32: return PyLong_FromUnsignedLong(integer->get_datauint32());
    case OBJ_UINT64: return PyLong_FromUnsignedLongLong(integer->get_datauint64());
    default: return PyLong_FromLong(integer->get_datalong());
  }
}

}  // namespace

CDataTypePyVariable::CDataTypePyVariable(IValueEngine* engine) : CDataTypeBase(engine, OBJ_PYVARIABLE, "pyvariable") {}

CDataTypePyVariable::~CDataTypePyVariable() { Drop(); }

// Steals the reference and accepts null, which leaves the value empty with no owner. The argument
// must not be the object already held unless the caller owns a further reference, since Drop runs
// first.
void CDataTypePyVariable::Hold(PyObject* object) {
  Drop();
  m_object = object;
  m_owner = object ? CurrentInterpreter(GetEngine()) : nullptr;
}

void CDataTypePyVariable::Drop() {
  PyObject* object = m_object;
  // The field is emptied before the release, because Py_DECREF can run a Python finalizer that
  // should not find the old pointer here.
  m_object = nullptr;
  // An object belongs to the interpreter that made it, so under another one the pointer is only
  // forgotten and its count is left untouched.
  if (object && m_owner && m_owner == CurrentInterpreter(GetEngine())) Py_DECREF(object);
  m_owner = nullptr;
}

void CDataTypePyVariable::SetPyObject(PyObject* object) {
  // The reference is added before Hold drops the old object, so setting the object already held
  // cannot free it midway.
  Py_XINCREF(object);
  Hold(object);
}

void CDataTypePyVariable::Assign(CDataTypePyVariable* other) {
  if (!other || other == this) return;
  // Both values then share one Python object, each with its own reference; the object itself is
  // not copied.
  SetPyObject(other->m_object);
  CDataTypeBase::Assign(other);
}

void CDataTypePyVariable::Clear() {
  Drop();
  CDataTypeBase::Clear();
}

CValueObject* CDataTypePyVariable::CloneValueObject() {
  IValueEngine* engine = GetEngine();
  CDataTypePyVariable* clone = CreateValueAs<CDataTypePyVariable>(engine, OBJ_PYVARIABLE);
  if (!clone) return nullptr;
  clone->Assign(this);
  return clone;
}

int CDataTypePyVariable::Init(IXmlContext* context, const CYMString& name, const CYMString& value,
                              const CYMString& keyType, const CYMString& valueType, const CYMString& size) {
  if (name.empty()) return CYM_ERROR_FAILURE;
  set_name(name);
  if (!keyType.empty()) set_keytype(keyType);
  if (!valueType.empty()) set_valuetype(valueType);
  if (!value.empty()) set_value(value);
  if (!size.empty()) set_size(size);
  if (!context) return CYM_OK;
  CXmlContext* xmlContext = dynamic_cast<CXmlContext*>(context);
  // The text is run as a Python assignment: name x with value 1+2 gives "x=1+2", and an empty
  // value gives "x=0".
  const CYMString statement = name + "=" + (value.empty() ? CYMString("0") : value);
  PyObject* object = nullptr;
  bool borrowed = false;
  if (!xmlContext || xmlContext->EvaluatePython(name, statement, &object, borrowed) != CYM_OK || !object) {
    CYM_TRACE(0, "DataTypeBase Evaluate error, value=" << value);
    return CYM_ERROR_FAILURE;
  }
  // Hold needs a reference of its own, so one is added when the evaluation only lent the object.
  if (borrowed) Py_INCREF(object);
  Hold(object);
  return CYM_OK;
}

int CDataTypePyVariable::AssignData(CValueObject* other) {
  if (!other) return CYM_ERROR_FAILURE;
  const OBJType type = other->GetObjType();
  // The null value leaves the held object as it is, which is why this test stands before the Drop.
  if (type == OBJ_NULL) return CYM_OK;
  Drop();
  PyObject* made = nullptr;
  // The range test relies on the integer kinds lying together in OBJType, from OBJ_INT8 up to
  // OBJ_LONG.
  if (type >= OBJ_INT8 && type <= OBJ_LONG) {
    made = FromInteger(other);
  } else if (type == OBJ_STRING) {
    CDataTypeString* text = dynamic_cast<CDataTypeString*>(other);
    // The text up to its first zero byte, as UTF-8.
    if (text) made = PyUnicode_FromString(text->get_datastring().c_str());
  } else if (type == OBJ_DOUBLE) {
    CDataTypeDouble* number = dynamic_cast<CDataTypeDouble*>(other);
    if (number) made = PyFloat_FromDouble(number->get_datadouble());
  } else if (type == OBJ_BOOLEAN) {
    CDataTypeBoolean* truth = dynamic_cast<CDataTypeBoolean*>(other);
    if (truth) made = PyBool_FromLong(truth->get_databoolean() ? 1 : 0);
  } else if (type == OBJ_PYVARIABLE) {
    CDataTypePyVariable* python = dynamic_cast<CDataTypePyVariable*>(other);
    if (python && python != this) SetPyObject(python->m_object);
    return CYM_OK;
  } else if (type == OBJ_VARIABLE) {
    CDataTypeVariable* variable = dynamic_cast<CDataTypeVariable*>(other);
    if (!variable) return CYM_ERROR_FAILURE;
    // A variable is converted by the type it holds at this moment; a type outside these four is
    // refused.
    switch (variable->getvtype()) {
      case CDataTypeVariable::VT_STRING: made = PyUnicode_FromString(variable->toString().c_str()); break;
      case CDataTypeVariable::VT_LONG: made = PyLong_FromLong(variable->toLong()); break;
      case CDataTypeVariable::VT_DOUBLE: made = PyFloat_FromDouble(variable->toDouble()); break;
      case CDataTypeVariable::VT_BOOLEAN: made = PyBool_FromLong(variable->toBoolean() ? 1 : 0); break;
      default: return CYM_ERROR_FAILURE;
    }
  } else {
    return CYM_ERROR_FAILURE;
  }
  // A text that is no UTF-8 leaves nothing held and the interpreter's error
  // set; the assignment itself succeeded.
  Hold(made);
  return CYM_OK;
}

bool CDataTypePyVariable::IsEqual(CValueObject* other) {
  CDataTypePyVariable* python = dynamic_cast<CDataTypePyVariable*>(other);
  if (!python || !m_object || !python->m_object) return false;
  // Python's own == decides, so an int 1 equals a float 1.0. Identical objects count as equal
  // without a call to their comparison, and an exception raised in it gives -1.
  const int equal = PyObject_RichCompareBool(m_object, python->m_object, Py_EQ);
  if (equal < 0) {
    PyErr_Clear();
    return false;
  }
  return equal == 1;
}

void CDataTypePyVariable::SetFromLong(long value) { Hold(PyLong_FromLong(value)); }

void CDataTypePyVariable::SetFromDouble(double value) { Hold(PyFloat_FromDouble(value)); }

void CDataTypePyVariable::SetFromBool(bool value) { Hold(PyBool_FromLong(value ? 1 : 0)); }

void CDataTypePyVariable::SetFromText(const CYMString& text) {
  // The length is passed along, so zero bytes inside the text are kept. Text that is not valid
  // UTF-8 leaves the value empty with no Python error pending.
  PyObject* made = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
  if (!made) PyErr_Clear();
  Hold(made);
}

bool CDataTypePyVariable::GetAsciiText(CYMString& out) {
  out.clear();
  if (!m_object) return false;
  // Any object is accepted through its str() form, so an int 42 gives "42"; a character outside
  // ASCII makes the strict encoding fail and the call return false.
  PyObject* str = PyObject_Str(m_object);
  PyObject* ascii = str ? PyUnicode_AsEncodedString(str, "ascii", "strict") : nullptr;
  Py_XDECREF(str);
  if (!ascii) {
    PyErr_Clear();
    return false;
  }
  // The pointer leads into the bytes object, so the text must be taken before that object is
  // released.
  out = PyBytes_AsString(ascii);
  Py_DECREF(ascii);
  return true;
}

bool CDataTypePyVariable::GetLong(long& out) {
  out = 0;
  if (!m_object) return false;
  out = PyLong_AsLong(m_object);
  // Python signals failure with -1 and a pending error, so both are tested; a genuine -1 has no
  // error to clear.
  if (out == -1 && PyErr_Occurred()) PyErr_Clear();
  return true;
}

bool CDataTypePyVariable::GetDouble(double& out) {
  out = 0.0;
  if (!m_object) return false;
  out = PyLong_AsDouble(m_object);
  if (out == -1.0 && PyErr_Occurred()) PyErr_Clear();
  return true;
}

}  // namespace markvm
