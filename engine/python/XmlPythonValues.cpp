// The value operations that Python code reaches through the engine's module:
// each acts on the script context running Python on the calling thread.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "markvm/DataTypeBase.h"
#include "python/XmlPythonInterpreter.h"
#include "runtime/MarkVm.h"
#include "runtime/MarkVmManager.h"

namespace markvm {

namespace {

CDataTypeInteger* AsInteger(CValueObject* value) {
  CDataTypeInteger* integer = dynamic_cast<CDataTypeInteger*>(value);
  return integer && integer->IsInteger() ? integer : nullptr;
}

template <class Operation>
int WithInteger(CValueObject* value, Operation operation) {
  CDataTypeInteger* integer = AsInteger(value);
  if (!integer) return CYM_ERROR_FAILURE;
  operation(integer);
  return CYM_OK;
}

}  // namespace

CValueObject* CXmlPythonState::FindVariable(const CYMString& name) {
  CMarkVmManager* manager = m_engine ? m_engine->GetManager() : nullptr;
  if (!manager || !manager->GetIsEnablePython()) return nullptr;
  if (!m_threadState || !m_context) return nullptr;
  // Variables are looked up through the execution context once it offers
  // its scoped lookup; until then no variable is found.
  (void)name;
  return nullptr;
}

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
  return SetValueDouble(name, static_cast<double>(value));
}
int CXmlPythonState::SetValueDouble(const CYMString& name, double) {
  FindVariable(name);
  return CYM_ERROR_FAILURE;
}
int CXmlPythonState::SetValueBool(const CYMString& name, bool) {
  FindVariable(name);
  return CYM_ERROR_FAILURE;
}
int CXmlPythonState::SetValueString(const CYMString& name, const CYMString&) {
  FindVariable(name);
  return CYM_ERROR_FAILURE;
}
int CXmlPythonState::SetValueBytes(const CYMString& name, const char*, unsigned long) {
  FindVariable(name);
  return CYM_ERROR_FAILURE;
}
int CXmlPythonState::SetValueMessageBlock(const CYMString& name, const char*, unsigned long) {
  FindVariable(name);
  return CYM_ERROR_FAILURE;
}
int CXmlPythonState::SetValuePython(const CYMString& name, _object*) {
  FindVariable(name);
  return CYM_ERROR_FAILURE;
}

int CXmlPythonState::GetValueUChar(const CYMString& name, unsigned char& out) {
  return WithInteger(FindVariable(name), [&](CDataTypeInteger* v) { out = v->get_datauint8(); });
}
int CXmlPythonState::GetValueShort(const CYMString& name, short& out) {
  return WithInteger(FindVariable(name), [&](CDataTypeInteger* v) { out = v->get_dataint16(); });
}
int CXmlPythonState::GetValueUShort(const CYMString& name, unsigned short& out) {
  return WithInteger(FindVariable(name),
                     [&](CDataTypeInteger* v) { out = static_cast<unsigned short>(v->get_dataint16()); });
}
int CXmlPythonState::GetValueInt(const CYMString& name, int& out) {
  return WithInteger(FindVariable(name), [&](CDataTypeInteger* v) { out = v->get_dataint32(); });
}
int CXmlPythonState::GetValueUInt(const CYMString& name, unsigned int& out) {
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
  if (GetValueDouble(name, value) != CYM_OK) return CYM_ERROR_FAILURE;
  out = static_cast<float>(value);
  return CYM_OK;
}
int CXmlPythonState::GetValueDouble(const CYMString& name, double&) {
  FindVariable(name);
  return CYM_ERROR_FAILURE;
}
int CXmlPythonState::GetValueBool(const CYMString& name, bool&) {
  FindVariable(name);
  return CYM_ERROR_FAILURE;
}
int CXmlPythonState::GetValueString(const CYMString& name, CYMString&) {
  FindVariable(name);
  return CYM_ERROR_FAILURE;
}
int CXmlPythonState::GetValueStringFromBytes(const CYMString& name, char*&, unsigned long&) {
  FindVariable(name);
  return CYM_ERROR_FAILURE;
}
int CXmlPythonState::GetValueBytesFromString(const CYMString& name, CYMString& out) {
  return GetValueString(name, out);
}
int CXmlPythonState::GetValueBytes(const CYMString& name, char*& data, unsigned long& length) {
  return GetValueStringFromBytes(name, data, length);
}
int CXmlPythonState::GetValueBytesFromMessageBlock(const CYMString& name, CYMMessageBlock*&) {
  FindVariable(name);
  return CYM_ERROR_FAILURE;
}
int CXmlPythonState::GetValueChar(const CYMString& name, char& out) {
  CValueObject* value = FindVariable(name);
  if (!value || value->GetObjType() != OBJ_INT8) return CYM_ERROR_FAILURE;
  return WithInteger(value, [&](CDataTypeInteger* v) { out = static_cast<char>(v->get_dataint8()); });
}
int CXmlPythonState::GetValueOneStr(const CYMString& name, int& out) {
  CValueObject* value = FindVariable(name);
  if (!value || value->GetObjType() != OBJ_INT32) return CYM_ERROR_FAILURE;
  return WithInteger(value, [&](CDataTypeInteger* v) { out = v->get_dataint32(); });
}
int CXmlPythonState::GetValuePython(const CYMString& name, _object*&) {
  FindVariable(name);
  return CYM_ERROR_FAILURE;
}

int CXmlPythonState::Log(const CYMString& text, int level) {
  CMarkVmManager* manager = m_engine ? m_engine->GetManager() : nullptr;
  if (!manager || !manager->GetIsEnablePython() || !m_threadState || !m_context) return CYM_ERROR_FAILURE;
  m_engine->LogTrace(text, level);
  return CYM_OK;
}

}  // namespace markvm
