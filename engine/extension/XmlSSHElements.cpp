/*
 * Starts and keeps SSH and NETCONF endpoints, and sends on a NETCONF object that a variable
 * already holds. Each table row pairs an element kind with its run function. The four NETCONF
 * endpoint rows also name MakeNetconfObject, whose result arrives as run.made; the SSH functions
 * build their object themselves through MakeSSH. Each start function turns its texts into an
 * address and arguments, calls the object's start and ends in Keep, which either stores the object
 * or releases it. The call-home acceptor additionally moves its run to the begin step.
 */
#include "extension/XmlSSHElements.h"

#include "extension/XmlCarrierElements.h"
#include "extension/XmlElementExtManager.h"
#include "markvm/DataTypeObject.h"
#include "markvm/XmlContext.h"
#include "objects/NetconfClientObj.h"
#include "objects/SSHServerObj.h"
#include "osal/osal.h"
#include "runtime/MarkVm.h"
#include "element/XmlSteps.h"

namespace markvm {

namespace {

const char kFour[] = "    ";

CMarkVm* EngineOf(CXmlContext* context) { return context ? context->get_Engine() : nullptr; }

// Compared exactly: "Enable" or "true" count as off.
bool Enabled(const CYMString& text) { return text == "enable"; }

// Keeps a started object in the variable, or releases one whose start
// failed; `result` is handed back.
long Keep(CDataTypeObject* holder, CDataTypeBase* object, long result) {
  // Any code but CYM_OK counts as a failed start. The caller must not touch the object after that,
  // since its release has been asked for here.
  if (result == CYM_OK) {
    holder->set_data(object);
  } else {
    object->DestroyGC();
  }
  return result;
}

// ------------------------------------------------------------------ the table

using SRun = CXmlTableElement::SRun;

// The NETCONF endpoints make their object before they evaluate their texts.
CDataTypeBase* MakeNetconfObject(CXmlContext* context) {
  CMarkVm* engine = EngineOf(context);
  if (!engine) return nullptr;
  return MakeServiceObject<CNetconfClientObj>(engine, CXmlElementExt::GetCurrentSessionId(context),
                                              CXmlElementExt::GetCurrentClassObjectId(context));
}

// The unchecked cast holds because each row whose function calls this names MakeNetconfObject as
// its maker; a row without that maker must not use it.
CNetconfClientObj* Netconf(const SRun& run) { return static_cast<CNetconfClientObj*>(run.made); }

// An SSH object with the run's event names.
CSSHServerObj* MakeSSH(const SRun& run) {
  CMarkVm* engine = EngineOf(run.context);
  if (!engine) return nullptr;
  // The four event names are all plain texts, so a swapped pair would still compile: the order
  // here is connected, disconnected, data, auth, unlike the NETCONF starts, which take data and
  // auth first.
  return MakeServiceObject<CSSHServerObj>(engine, run.Value("connected-event"), run.Value("disconnected-event"),
                                          run.Value("data-event"), run.Value("auth-event"),
                                          CXmlElementExt::GetCurrentSessionId(run.context),
                                          CXmlElementExt::GetCurrentClassObjectId(run.context));
}

// The start's own result, whatever it is.
int StartSSHServer(const SRun& run) {
  CSSHServerObj* object = MakeSSH(run);
  if (!object) return CYM_ERROR_FAILURE;
  const CYMInetAddr address(run.Value("listen").c_str());
  const CYMString& configFile = run.Value("configfile");
  // An empty "configfile" is passed as null rather than as an empty path. Keep hands the start's
  // code back, so it reaches the caller unchanged apart from the narrowing to int.
  return static_cast<int>(
      Keep(run.holder, object, object->StartServer(address, configFile.empty() ? nullptr : configFile.c_str())));
}

int StartSSHClient(const SRun& run) {
  CSSHServerObj* object = MakeSSH(run);
  if (!object) return CYM_ERROR_FAILURE;
  const CYMInetAddr address(run.Value("server").c_str());
  const long rv = object->StartConnect(address, run.Value("username"), run.Value("password"), run.Value("keyfile"),
                                       Enabled(run.Value("issubsystem")), run.Value("command"),
                                       Enabled(run.Value("keepalive")));
  // Every failure code of the start becomes CYM_ERROR_FAILURE, where StartSSHServer passes the
  // code on.
  return Keep(run.holder, object, rv) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

// Keeps the NETCONF object whose start gave `rv`; a started object says so
// with the variable's name (no heap address is shown) when `line` is given.
int KeepNetconf(const SRun& run, long rv, const char* line) {
  if (Keep(run.holder, run.made, rv) != CYM_OK) return CYM_ERROR_FAILURE;
  if (line) osal_printf("%s, %s\n", line, run.holder->get_name().c_str());
  return CYM_OK;
}

int StartNetconfServer(const SRun& run) {
  const CYMInetAddr address(run.Value("listen").c_str());
  const long rv = Netconf(run)->RealStartNetconfServer(address, run.Value("data-event"), run.Value("auth-event"),
                                                       run.Value("connected-event"),
                                                       run.Value("disconnected-event"));
  return KeepNetconf(run, rv, "CXmlNetconfServer::Execute");
}

int StartNetconfClient(const SRun& run) {
  const CYMInetAddr server(run.Value("server").c_str());
  // "keepalive" goes in as its text, while StartSSHClient turns it into a bool first.
  const long rv = Netconf(run)->RealStartNetconfClient(
      server, run.Value("keepalive"), run.Value("username"), run.Value("password"), run.Value("keyfile"),
      run.Value("data-event"), run.Value("auth-event"), run.Value("connected-event"), run.Value("disconnected-event"));
  return KeepNetconf(run, rv, "CXmlNetconfClient::Execute");
}

// "service" is evaluated and not used.
int StartNetconfCallHomeClient(const SRun& run) {
  const CYMInetAddr address(run.Value("listen").c_str());
  const long rv = Netconf(run)->RealStartNetconfClientCallHome(address, run.Value("data-event"),
                                                               run.Value("auth-event"), run.Value("connected-event"),
                                                               run.Value("disconnected-event"));
  return KeepNetconf(run, rv, nullptr);
}

// This role posts no authentication events.
int StartNetconfCallHomeServer(const SRun& run) {
  const CYMInetAddr server(run.Value("server").c_str());
  // The empty text fills the place of the auth event so that the connected and disconnected names
  // keep theirs; the element's row lists no "auth-event" either.
  const long rv = Netconf(run)->RealStartNetconfServerCallHome(
      server, run.Value("keepalive"), run.Value("username"), run.Value("password"), run.Value("keyfile"),
      run.Value("data-event"), CYMString(), run.Value("connected-event"), run.Value("disconnected-event"));
  return KeepNetconf(run, rv, nullptr);
}

const SUsage kObject{"object", "context.object"};
const SUsage kListenAt{"listen", "10.1.1.1"};
const SUsage kAuthEvent{"auth-event", "context.authevent"};
// Has to stand above kRows: objects in one source file are initialized from top to bottom, and
// WithLogin copies this vector while kRows is being built.
const std::vector<SUsage> kLogin{{"password", "context.password"}, {"username", "context.username"},
                                 {"keyfile", "context.keyfile"}, {"keepalive", "context.keepalive"},
                                 {"server", "server:port"}};
// Takes its list by value and returns it extended: WithLogin({kObject}) gives six entries,
// "object" followed by the five of kLogin.
std::vector<SUsage> WithLogin(std::vector<SUsage> usage) {
  usage.insert(usage.end(), kLogin.begin(), kLogin.end());
  return usage;
}

int RunNetconfSend(const SRun& run) {
  CXmlContext* context = run.context;
  if (!EngineOf(context)) return CYM_ERROR_FAILURE;
  CDataTypeBase* held = nullptr;
  if (CXmlElementExt::GetObjectHoldDataType(context, run.element->GetObjectText(), held) != CYM_OK || !held ||
      held->GetObjType() != OBJ_NETCONF_CLIENT) {
    return CYM_ERROR_FAILURE;
  }
  // The kind alone does not prove the class to the compiler, so the cast is checked as well.
  auto* object = dynamic_cast<CNetconfClientObj*>(held);
  if (!object) return CYM_ERROR_FAILURE;
  CYMString message = run.Evaluate("content");
  const CYMString transportId = run.Evaluate("transport-id");
  const CYMString body = run.element->GetContent(context);
  // A non-empty body replaces "content", which has been evaluated by then in any case.
  if (!body.empty()) message = body;
  // Unlike "send", an empty message is not refused here but handed to the object, whose code is
  // the result.
  return static_cast<int>(object->SendNetconfData(StrToU32(transportId), message));
}

// The texts a run function reads by name are in its row's list. A row ends in its maker where
// there is one: the four NETCONF endpoints have it, the SSH rows and "netconf-send" do not, so
// only the endpoint functions of NETCONF may rely on run.made.
const SElementRow kRows[] = {
    {ELEM_SSH_SERVER, "ssh-acceptor", kFour, {kObject, kListenAt, kAuthEvent}, kContextEvents,
     {{"configfile", "context.configfile"}},
     {"listen", "data-event", "auth-event", "connected-event", "disconnected-event", "configfile"}, kNoEvents, 0,
     StartSSHServer},
    {ELEM_SSH_CLIENT, "ssh-connector", kFour,
     {kObject, {"password", "context.password"}, {"issubsystem", "context.issubsystem"},
      {"command", "context.command"}, {"username", "context.username"}, {"keyfile", "context.keyfile"},
      {"keepalive", "context.keepalive"}, {"server", "server:port"}},
     kContextEvents, {kAuthEvent},
     {"keepalive", "auth-event", "keyfile", "password", "username", "command", "issubsystem", "server",
      "disconnected-event", "data-event", "connected-event"},
     kNoEvents, 7, StartSSHClient},
    {ELEM_NETCONF_SERVER, "netconf-acceptor", kFour, {kObject, kListenAt, kAuthEvent}, kContextEvents, {},
     {"listen", "data-event", "auth-event", "connected-event", "disconnected-event"}, kNoEvents, -1,
     StartNetconfServer, MakeNetconfObject},
    {ELEM_NETCONF_CLIENT, "netconf-connector", kFour, WithLogin({kObject}), kContextEvents, {kAuthEvent},
     {"server", "data-event", "auth-event", "connected-event", "disconnected-event", "keepalive", "keyfile",
      "password", "username"},
     kNoEvents, -1, StartNetconfClient, MakeNetconfObject},
    {ELEM_NETCONF_CALL_HOME_CLIENT, "netconf-callhome-connector", kFour,
     {kObject, kListenAt, {"service", "context.servicename"}, kAuthEvent}, kContextEvents, {},
     {"listen", "data-event", "auth-event", "connected-event", "disconnected-event", "service"}, kNoEvents, -1,
     StartNetconfCallHomeClient, MakeNetconfObject},
    {ELEM_NETCONF_CALL_HOME_SERVER, "netconf-callhome-acceptor", kFour, WithLogin({kObject}), kContextEvents, {},
     {"server", "data-event", "connected-event", "disconnected-event", "keepalive", "keyfile", "password",
      "username"},
     kNoEvents, -1, StartNetconfCallHomeServer, MakeNetconfObject},
    {ELEM_NETCONF_SEND, "netconf-send", kFour,
     {kObject, {"transport-id", "context.content"}, {"content", "context.content"}}, kNoEventNames, {},
     {"content", "transport-id"}, kAsWritten, -1, RunNetconfSend},
};

const bool s_rows = AddElementRows(kRows, sizeof kRows / sizeof kRows[0]);

}  // namespace

// ------------------------------------------------------------------ netconf-callhome-acceptor

int CXmlNetconfCallHomeServer::ExecBegin(CXmlContext* context) {
  // The whole start happens here, so the endpoint is already stored in its variable when the base
  // begin step runs. On failure the base step is skipped and the result is what ClearFailedStep
  // makes of the start's code.
  const int rv = Execute(context);
  if (rv == CYM_OK) return CXmlElementExt::ExecBegin(context);
  return ClearFailedStep(context, rv, "netconf-callhome-acceptor xml element exec error");
}

// Does not call Execute: that would start a second endpoint and replace the one the begin step
// stored.
int CXmlNetconfCallHomeServer::ExecEnd(CXmlContext* context) { return SetXIatEnd(context); }

MARKVM_EXTENSION_ELEMENT("netconf-acceptor", CXmlNetconfServer);
MARKVM_EXTENSION_ELEMENT("ssh-acceptor", CXmlSSHServer);
MARKVM_EXTENSION_ELEMENT("ssh-connector", CXmlSSHClient);
MARKVM_EXTENSION_ELEMENT("netconf-connector", CXmlNetconfClient);
MARKVM_EXTENSION_ELEMENT("netconf-callhome-connector", CXmlNetconfCallHomeClient);
// Registers the derived class, not the plain table element, since the begin and end steps are
// overridden there.
MARKVM_EXTENSION_ELEMENT("netconf-callhome-acceptor", CXmlNetconfCallHomeServer);
MARKVM_EXTENSION_ELEMENT("netconf-send", CXmlNetconfSend);

}  // namespace markvm
