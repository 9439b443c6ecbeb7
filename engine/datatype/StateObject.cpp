/*
 * Keeps the output parameters of a state in one table and formats the application's time. Callers
 * add, read and delete named entries, report an outcome through the "result" and "desc" entries,
 * or replace the whole table with the parameters of an event.
 */
#include "markvm/StateObject.h"

#include <ctime>

#include "runtime/XmlEvent.h"

namespace markvm {

CStateObject::CStateObject(IValueEngine* engine) : m_outputParams(engine) { m_outputParams.set_name("outputparams"); }

CStateObject::~CStateObject() { m_outputParams.CleanUp(); }

int CStateObject::GetOutputParams(CDataTypeParams** out) {
  // Hands out the member itself, so changes made through the pointer show up here.
  if (out) *out = &m_outputParams;
  return CYM_OK;
}

int CStateObject::AddOutputParam(const CYMString& name, const CYMString& text) {
  m_outputParams.setValue(name, text);
  return CYM_OK;
}

int CStateObject::AddOutputParam(const CYMString& name, CDataTypeBase* value) {
  m_outputParams.setValue(name, value);
  return CYM_OK;
}

int CStateObject::ResetOutputParams() {
  m_outputParams.CleanUp();
  return CYM_OK;
}

int CStateObject::RefreshByEvent(CXmlEvent* event) {
  // An event without parameters leaves the earlier output in place instead of emptying it.
  if (!event || event->GetParams().GetCount() == 0) return CYM_OK;
  m_outputParams.CleanUp();
  event->GetParams().DumpParams(
      [this](const CYMString& name, const CYMString& value) { m_outputParams.setValue(name, value); });
  return CYM_OK;
}

int CStateObject::WriteOutputSuccess(const char* desc) {
  // "0" stands for success and "1" for failure; other entries in the table are kept.
  m_outputParams.setValue("result", CYMString("0"));
  m_outputParams.setValue("desc", CYMString(desc ? desc : "Success"));
  return CYM_OK;
}

int CStateObject::WriteOutputFailure(const char* desc) {
  m_outputParams.setValue("result", CYMString("1"));
  m_outputParams.setValue("desc", CYMString(desc ? desc : "Failure"));
  return CYM_OK;
}

int CStateObject::GetParam(const char* name, CDataTypeBase** out) {
  CDataTypeBase* value = m_outputParams.getvalue(CYMString(name));
  // For an unknown name the caller's pointer is set to null as well as the error being returned.
  if (out) *out = value;
  return value ? CYM_OK : CYM_ERROR_NAME_NOT_FOUND;
}

int CStateObject::SetParam(const char* name, CDataTypeBase* value) {
  m_outputParams.setValue(CYMString(name), value);
  return CYM_OK;
}

int CStateObject::DeleteParam(const char* name) { return m_outputParams.RemoveParam(CYMString(name)); }

int CApplication::GetTime(CYMString& out) {
  const time_t now = time(nullptr);
  struct tm parts;
  localtime_r(&now, &parts);
  char text[32];
  // Local time in 15 characters, such as 20240131-235959.
  const size_t n = strftime(text, sizeof(text), "%Y%m%d-%H%M%S", &parts);
  out.assign(text, n);
  return CYM_OK;
}

}  // namespace markvm
