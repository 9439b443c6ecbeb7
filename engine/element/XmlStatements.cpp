/*
 * Runs simple statements: writing to the log, configuring it, evaluating a script body and
 * resolving application data. Most of the work happens in an Execute whose result BeginStep turns
 * into the next step, or into a trace and a cleared step. The log statement and the log
 * configuration work on the same log object of the engine, so a configuration step governs the log
 * steps that run after it. Application data keeps its resolved text in the VM, not in the element.
 */
#include "markvm/XmlStatements.h"

#include "markvm/XmlContext.h"
#include "runtime/MarkVm.h"
#include "runtime/XmlVM.h"
#include "element/XmlSteps.h"

namespace markvm {

int CXmlLeafStatement::SetXIatBegin(CXmlContext* context) { return SkipChildren(this, context); }

// Execute runs first, as an argument, and BeginStep then acts on its result. On success the
// inherited begin step leads directly to the end step.
int CXmlLeafStatement::ExecBegin(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  return BeginStep(this, context, Execute(context), ErrorLine());
}

int CXmlLog::Execute(CXmlContext* context) {
  CMarkVm* engine = context ? context->get_Engine() : nullptr;
  if (!engine) return CYM_ERROR_FAILURE;
  const CLogObject& log = engine->GetLogObject();
  // The level is tested before the text is resolved, so scripts inside a suppressed message do not
  // run. With the log at level 3, a message of level 2 is skipped and one of level 3 is written. A
  // skipped message still counts as success.
  if (log.get_logturnoff() || log.get_level() > m_level) return CYM_OK;
  CYMString text;
  if (context->ResolveJavaScript(get_content(), text) != CYM_OK) return CYM_ERROR_FAILURE;
  engine->LogTrace(text, m_level);
  return CYM_OK;
}

int CXmlLog::ExecBegin(CXmlContext* context) {
  return BeginStep(this, context, Execute(context), "log xml element exec error");
}

// Its children are never entered.
int CXmlLog::SetXIatBegin(CXmlContext* context) { return SkipChildren(this, context); }

int CXmlScript::Execute(CXmlContext* context) {
  if (m_scriptBody.empty() || !context) return CYM_ERROR_FAILURE;
  // The null target means the script's value is dropped; only its side effects and its success
  // matter.
  return context->Evaluate(m_scriptBody, nullptr) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

int CXmlScript::ExecBegin(CXmlContext* context) {
  return BeginStep(this, context, Execute(context), "script element exec error");
}

void CXmlScript::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlScript:  " << "(scriptBody = " << m_scriptBody << ")" << std::endl;
}

int CXmlLogConfig::Execute(CXmlContext* context) {
  CMarkVm* engine = context ? context->get_Engine() : nullptr;
  if (!engine) return CYM_OK;
  CLogObject& log = engine->GetLogObject();
  // Each run overwrites all six settings, so values from an earlier configuration do not carry
  // over.
  log.set_level(m_level);
  log.set_dest(m_dest);
  log.set_maxsize(m_maxSize);
  log.set_logtime(m_logTime);
  log.set_logturnoff(m_turnOff);
  log.set_filename(m_fileName);
  return CYM_OK;
}

int CXmlLogConfig::ExecBegin(CXmlContext* context) {
  return BeginStep(this, context, Execute(context), "logconfig element exec error");
}

void CXmlLogConfig::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlLogConfig:  " << "(level = " << m_level << "  dest = " << m_dest
     << "  m_content = " << get_content() << ")" << "\n" << std::endl;
}

namespace {

struct SMethodCode {
  const char* name;
  int32_t code;
};

const SMethodCode kApplicationMethods[] = {
    {"getParam", 1},
    {"setParam", 2},
    {"LocalCallRequest", 3},
};

}  // namespace

void CXmlApplication::set_method(const CYMString& method) {
  m_method = method;
  // Cleared first, so that an unknown name leaves 0 and not the code of a previous method.
  // "setParam" gives 2; the comparison is case-sensitive.
  m_methodCode = 0;
  for (const SMethodCode& entry : kApplicationMethods) {
    if (method == entry.name) m_methodCode = entry.code;
  }
}

void CXmlApplication::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlApplication:  " << "(method = " << m_method << "  params = " << m_params
     << "  event = " << m_localEvent << ")" << std::endl;
}

// Reads the text that ExecBegin stored in this context's VM under this element. Without a context
// or a VM the result is empty.
CYMString CXmlApplicationData::GetContent(const CXmlContext* context) const {
  CXmlVM* vm = context ? context->GetVM() : nullptr;
  return vm ? vm->GetBodyContent(this) : CYMString();
}

int CXmlApplicationData::ExecBegin(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  CYMString resolved;
  CXmlVM* vm = context->GetVM();
  if (!vm || get_content().empty() || context->ResolveJavaScript(get_content(), resolved) != CYM_OK) {
    context->SetXI(nullptr, nullptr);
    return CYM_ERROR_FAILURE;
  }
  // get_content() stays the unresolved source, so every run resolves it afresh, and the result is
  // filed in the running VM with this element as the key.
  vm->SetBodyContent(this, resolved);
  return SetXIatBegin(context);
}

void CXmlApplicationData::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlApplicationData:  " << "(content = " << get_content() << ")" << std::endl;
}

void CXmlTime::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlTime" << std::endl;
}

void CXmlWait::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlWait:  " << "(event = " << m_event << " TimeOut = " << m_timeout
     << " timeoutgoto = " << m_timeoutGoto << "  src = " << m_src << ")" << std::endl;
}

}  // namespace markvm
