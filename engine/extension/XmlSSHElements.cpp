#include "extension/XmlSSHElements.h"

#include "extension/XmlCarrierElements.h"
#include "extension/XmlElementExtManager.h"
#include "markvm/DataTypeObject.h"
#include "markvm/XmlContext.h"
#include "objects/NetconfClientObj.h"
#include "objects/SSHServerObj.h"
#include "osal/osal.h"
#include "runtime/MarkVm.h"

namespace markvm {

namespace {

const char kFour[] = "    ";

CMarkVm* EngineOf(CXmlContext* context) { return context ? context->get_Engine() : nullptr; }

bool Enabled(const CYMString& text) { return text == "enable"; }

// Keeps a started object in the variable, or releases one whose start
// failed; `result` is handed back.
long Keep(CDataTypeObject* holder, CDataTypeBase* object, long result) {
  if (result == CYM_OK) {
    holder->set_data(object);
  } else {
    object->DestroyGC();
  }
  return result;
}

CNetconfClientObj* MakeNetconf(CXmlContext* context) {
  CMarkVm* engine = EngineOf(context);
  if (!engine) return nullptr;
  return MakeServiceObject<CNetconfClientObj>(engine, CXmlElementExt::GetCurrentSessionId(context),
                                              CXmlElementExt::GetCurrentClassObjectId(context));
}

}  // namespace

// ------------------------------------------------------------------ ssh-acceptor

void CXmlSSHServer::OnStartElement(const XMLParams& attributes) {
  m_object = attributes.GetParam("object");
  m_listen = attributes.GetParam("listen");
  m_authEvent = attributes.GetParam("auth-event");
  m_connectedEvent = attributes.GetParam("connected-event");
  m_disconnectedEvent = attributes.GetParam("disconnected-event");
  m_dataEvent = attributes.GetParam("data-event");
  m_configFile = attributes.GetParam("configfile");
}

CYMString CXmlSSHServer::GetHelp() const {
  return ElementUsage("ssh-acceptor", kFour,
                      {{"object", "context.object"},
                       {"listen", "10.1.1.1"},
                       {"auth-event", "context.authevent"},
                       {"connected-event", "context.connect"},
                       {"disconnected-event", "context.disconnect"},
                       {"data-event", "context.dataevent"},
                       {"configfile", "context.configfile"}});
}

int CXmlSSHServer::Execute(CXmlContext* context) {
  CMarkVm* engine = EngineOf(context);
  CDataTypeObject* holder = nullptr;
  if (!engine || String2Object(context, m_object, holder) != CYM_OK) return CYM_ERROR_FAILURE;
  const CYMString listen = StringEvaluate(context, m_listen);
  const CYMString dataEvent = StringEvaluate(context, m_dataEvent);
  const CYMString authEvent = StringEvaluate(context, m_authEvent);
  const CYMString connectedEvent = StringEvaluate(context, m_connectedEvent);
  const CYMString disconnectedEvent = StringEvaluate(context, m_disconnectedEvent);
  const CYMString configFile = StringEvaluate(context, m_configFile);
  if (listen.empty()) return CYM_ERROR_FAILURE;
  CYMInetAddr address;
  address.Set(listen);
  auto* object = MakeServiceObject<CSSHServerObj>(engine, connectedEvent, disconnectedEvent, dataEvent, authEvent,
                                                  GetCurrentSessionId(context), GetCurrentClassObjectId(context));
  if (!object) return CYM_ERROR_FAILURE;
  return static_cast<int>(
      Keep(holder, object, object->StartServer(address, configFile.empty() ? nullptr : configFile.c_str())));
}

// ------------------------------------------------------------------ ssh-connector

void CXmlSSHClient::OnStartElement(const XMLParams& attributes) {
  m_object = attributes.GetParam("object");
  m_isSubsystem = attributes.GetParam("issubsystem");
  m_command = attributes.GetParam("command");
  m_userName = attributes.GetParam("username");
  m_password = attributes.GetParam("password");
  m_server = attributes.GetParam("server");
  m_keyFile = attributes.GetParam("keyfile");
  m_keepAlive = attributes.GetParam("keepalive");
  m_connectedEvent = attributes.GetParam("connected-event");
  m_disconnectedEvent = attributes.GetParam("disconnected-event");
  m_dataEvent = attributes.GetParam("data-event");
  m_authEvent = attributes.GetParam("auth-event");
}

CYMString CXmlSSHClient::GetHelp() const {
  return ElementUsage("ssh-connector", kFour,
                      {{"object", "context.object"},
                       {"password", "context.password"},
                       {"issubsystem", "context.issubsystem"},
                       {"command", "context.command"},
                       {"username", "context.username"},
                       {"keyfile", "context.keyfile"},
                       {"keepalive", "context.keepalive"},
                       {"server", "server:port"},
                       {"connected-event", "context.connect"},
                       {"disconnected-event", "context.disconnect"},
                       {"data-event", "context.dataevent"},
                       {"auth-event", "context.authevent"}});
}

int CXmlSSHClient::Execute(CXmlContext* context) {
  CMarkVm* engine = EngineOf(context);
  CDataTypeObject* holder = nullptr;
  if (!engine || String2Object(context, m_object, holder) != CYM_OK) return CYM_ERROR_FAILURE;
  const CYMString keepAlive = StringEvaluate(context, m_keepAlive);
  const CYMString authEvent = StringEvaluate(context, m_authEvent);
  const CYMString keyFile = StringEvaluate(context, m_keyFile);
  const CYMString password = StringEvaluate(context, m_password);
  const CYMString userName = StringEvaluate(context, m_userName);
  const CYMString command = StringEvaluate(context, m_command);
  const CYMString isSubsystem = StringEvaluate(context, m_isSubsystem);
  const CYMString server = StringEvaluate(context, m_server);
  const CYMString disconnectedEvent = StringEvaluate(context, m_disconnectedEvent);
  const CYMString dataEvent = StringEvaluate(context, m_dataEvent);
  const CYMString connectedEvent = StringEvaluate(context, m_connectedEvent);
  if (server.empty()) return CYM_ERROR_FAILURE;
  CYMInetAddr address;
  address.Set(server);
  auto* object = MakeServiceObject<CSSHServerObj>(engine, connectedEvent, disconnectedEvent, dataEvent, authEvent,
                                                  GetCurrentSessionId(context), GetCurrentClassObjectId(context));
  if (!object) return CYM_ERROR_FAILURE;
  const long rv = object->StartConnect(address, userName, password, keyFile, Enabled(isSubsystem), command,
                                       Enabled(keepAlive));
  return Keep(holder, object, rv) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

// ------------------------------------------------------------------ netconf-acceptor

void CXmlNetconfServer::OnStartElement(const XMLParams& attributes) {
  m_object = attributes.GetParam("object");
  m_listen = attributes.GetParam("listen");
  m_authEvent = attributes.GetParam("auth-event");
  m_connectedEvent = attributes.GetParam("connected-event");
  m_disconnectedEvent = attributes.GetParam("disconnected-event");
  m_dataEvent = attributes.GetParam("data-event");
}

CYMString CXmlNetconfServer::GetHelp() const {
  return ElementUsage("netconf-acceptor", kFour,
                      {{"object", "context.object"},
                       {"listen", "10.1.1.1"},
                       {"auth-event", "context.authevent"},
                       {"connected-event", "context.connect"},
                       {"disconnected-event", "context.disconnect"},
                       {"data-event", "context.dataevent"}});
}

int CXmlNetconfServer::Execute(CXmlContext* context) {
  CDataTypeObject* holder = nullptr;
  if (String2Object(context, m_object, holder) != CYM_OK) return CYM_ERROR_FAILURE;
  CNetconfClientObj* object = MakeNetconf(context);
  if (!object) return CYM_ERROR_FAILURE;
  const CYMString listen = StringEvaluate(context, m_listen);
  const CYMString dataEvent = StringEvaluate(context, m_dataEvent);
  const CYMString authEvent = StringEvaluate(context, m_authEvent);
  const CYMString connectedEvent = StringEvaluate(context, m_connectedEvent);
  const CYMString disconnectedEvent = StringEvaluate(context, m_disconnectedEvent);
  CYMInetAddr address;
  address.Set(listen);
  const long rv =
      object->RealStartNetconfServer(address, dataEvent, authEvent, connectedEvent, disconnectedEvent);
  if (Keep(holder, object, rv) != CYM_OK) return CYM_ERROR_FAILURE;
  // The variable's name tells the object (no heap address is shown).
  osal_printf("CXmlNetconfServer::Execute, %s\n", holder->get_name().c_str());
  return CYM_OK;
}

// ------------------------------------------------------------------ netconf-connector

void CXmlNetconfDialElement::OnStartElement(const XMLParams& attributes) {
  m_object = attributes.GetParam("object");
  m_userName = attributes.GetParam("username");
  m_password = attributes.GetParam("password");
  m_server = attributes.GetParam("server");
  m_keyFile = attributes.GetParam("keyfile");
  m_keepAlive = attributes.GetParam("keepalive");
  m_connectedEvent = attributes.GetParam("connected-event");
  m_disconnectedEvent = attributes.GetParam("disconnected-event");
  m_dataEvent = attributes.GetParam("data-event");
}

template <class Start>
int CXmlNetconfDialElement::Run(CXmlContext* context, bool withAuth, Start start) {
  CDataTypeObject* holder = nullptr;
  if (String2Object(context, m_object, holder) != CYM_OK) return CYM_ERROR_FAILURE;
  CNetconfClientObj* object = MakeNetconf(context);
  if (!object) return CYM_ERROR_FAILURE;
  SDial dial;
  const CYMString server = StringEvaluate(context, m_server);
  dial.data = StringEvaluate(context, m_dataEvent);
  if (withAuth) dial.auth = StringEvaluate(context, m_authEvent);
  dial.connected = StringEvaluate(context, m_connectedEvent);
  dial.disconnected = StringEvaluate(context, m_disconnectedEvent);
  dial.keepAlive = StringEvaluate(context, m_keepAlive);
  dial.keyFile = StringEvaluate(context, m_keyFile);
  dial.password = StringEvaluate(context, m_password);
  dial.userName = StringEvaluate(context, m_userName);
  dial.server.Set(server);
  if (Keep(holder, object, start(object, dial)) != CYM_OK) return CYM_ERROR_FAILURE;
  // The connector (the one role with authentication events) says it has
  // started, with the variable's name (no heap address is shown).
  if (withAuth) osal_printf("CXmlNetconfClient::Execute, %s\n", holder->get_name().c_str());
  return CYM_OK;
}

void CXmlNetconfClient::OnStartElement(const XMLParams& attributes) {
  CXmlNetconfDialElement::OnStartElement(attributes);
  m_authEvent = attributes.GetParam("auth-event");
}

CYMString CXmlNetconfClient::GetHelp() const {
  return ElementUsage("netconf-connector", kFour,
                      {{"object", "context.object"},
                       {"password", "context.password"},
                       {"username", "context.username"},
                       {"keyfile", "context.keyfile"},
                       {"keepalive", "context.keepalive"},
                       {"server", "server:port"},
                       {"connected-event", "context.connect"},
                       {"disconnected-event", "context.disconnect"},
                       {"data-event", "context.dataevent"},
                       {"auth-event", "context.authevent"}});
}

int CXmlNetconfClient::Execute(CXmlContext* context) {
  return Run(context, true, [](CNetconfClientObj* object, const SDial& dial) {
    const long rv = object->RealStartNetconfClient(dial.server, dial.keepAlive, dial.userName, dial.password,
                                                   dial.keyFile, dial.data, dial.auth, dial.connected,
                                                   dial.disconnected);
    return rv;
  });
}

// ------------------------------------------------------------------ netconf-callhome-connector

void CXmlNetconfCallHomeClient::OnStartElement(const XMLParams& attributes) {
  m_object = attributes.GetParam("object");
  m_service = attributes.GetParam("service");
  m_listen = attributes.GetParam("listen");
  m_authEvent = attributes.GetParam("auth-event");
  m_connectedEvent = attributes.GetParam("connected-event");
  m_disconnectedEvent = attributes.GetParam("disconnected-event");
  m_dataEvent = attributes.GetParam("data-event");
}

CYMString CXmlNetconfCallHomeClient::GetHelp() const {
  return ElementUsage("netconf-callhome-connector", kFour,
                      {{"object", "context.object"},
                       {"listen", "10.1.1.1"},
                       {"service", "context.servicename"},
                       {"auth-event", "context.authevent"},
                       {"connected-event", "context.connect"},
                       {"disconnected-event", "context.disconnect"},
                       {"data-event", "context.dataevent"}});
}

int CXmlNetconfCallHomeClient::Execute(CXmlContext* context) {
  CDataTypeObject* holder = nullptr;
  if (String2Object(context, m_object, holder) != CYM_OK) return CYM_ERROR_FAILURE;
  CNetconfClientObj* object = MakeNetconf(context);
  if (!object) return CYM_ERROR_FAILURE;
  const CYMString listen = StringEvaluate(context, m_listen);
  const CYMString dataEvent = StringEvaluate(context, m_dataEvent);
  const CYMString authEvent = StringEvaluate(context, m_authEvent);
  const CYMString connectedEvent = StringEvaluate(context, m_connectedEvent);
  const CYMString disconnectedEvent = StringEvaluate(context, m_disconnectedEvent);
  StringEvaluate(context, m_service);
  CYMInetAddr address;
  address.Set(listen);
  const long rv =
      object->RealStartNetconfClientCallHome(address, dataEvent, authEvent, connectedEvent, disconnectedEvent);
  return Keep(holder, object, rv) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

// ------------------------------------------------------------------ netconf-callhome-acceptor

CYMString CXmlNetconfCallHomeServer::GetHelp() const {
  return ElementUsage("netconf-callhome-acceptor", kFour,
                      {{"object", "context.object"},
                       {"password", "context.password"},
                       {"username", "context.username"},
                       {"keyfile", "context.keyfile"},
                       {"keepalive", "context.keepalive"},
                       {"server", "server:port"},
                       {"connected-event", "context.connect"},
                       {"disconnected-event", "context.disconnect"},
                       {"data-event", "context.dataevent"}});
}

int CXmlNetconfCallHomeServer::Execute(CXmlContext* context) {
  // This role posts no authentication events.
  return Run(context, false, [](CNetconfClientObj* object, const SDial& dial) {
    return object->RealStartNetconfServerCallHome(dial.server, dial.keepAlive, dial.userName, dial.password,
                                                  dial.keyFile, dial.data, CYMString(), dial.connected,
                                                  dial.disconnected);
  });
}

int CXmlNetconfCallHomeServer::ExecBegin(CXmlContext* context) {
  const int rv = Execute(context);
  if (rv == CYM_OK) return CXmlElementExt::ExecBegin(context);
  CYM_TRACE(0, "netconf-callhome-acceptor xml element exec error");
  if (context) context->SetXI(nullptr, nullptr);
  return rv;
}

int CXmlNetconfCallHomeServer::ExecEnd(CXmlContext* context) { return SetXIatEnd(context); }

// ------------------------------------------------------------------ netconf-send

void CXmlNetconfSend::OnStartElement(const XMLParams& attributes) {
  m_object = attributes.GetParam("object");
  m_content = attributes.GetParam("content");
  m_transportId = attributes.GetParam("transport-id");
}

CYMString CXmlNetconfSend::GetHelp() const {
  return ElementUsage("netconf-send", kFour,
                      {{"object", "context.object"},
                       {"transport-id", "context.content"},
                       {"content", "context.content"}});
}

int CXmlNetconfSend::Execute(CXmlContext* context) {
  if (!EngineOf(context)) return CYM_ERROR_FAILURE;
  CDataTypeBase* held = nullptr;
  if (GetObjectHoldDataType(context, m_object, held) != CYM_OK || !held ||
      held->GetObjType() != OBJ_NETCONF_CLIENT) {
    return CYM_ERROR_FAILURE;
  }
  auto* object = dynamic_cast<CNetconfClientObj*>(held);
  if (!object) return CYM_ERROR_FAILURE;
  CYMString message = StringEvaluate(context, m_content);
  const CYMString transportId = StringEvaluate(context, m_transportId);
  const CYMString body = GetContent(context);
  if (!body.empty()) message = body;
  return static_cast<int>(object->SendNetconfData(StrToU32(transportId), message));
}

MARKVM_EXTENSION_ELEMENT("netconf-acceptor", CXmlNetconfServer);
MARKVM_EXTENSION_ELEMENT("ssh-acceptor", CXmlSSHServer);
MARKVM_EXTENSION_ELEMENT("ssh-connector", CXmlSSHClient);
MARKVM_EXTENSION_ELEMENT("netconf-connector", CXmlNetconfClient);
MARKVM_EXTENSION_ELEMENT("netconf-callhome-connector", CXmlNetconfCallHomeClient);
MARKVM_EXTENSION_ELEMENT("netconf-callhome-acceptor", CXmlNetconfCallHomeServer);
MARKVM_EXTENSION_ELEMENT("netconf-send", CXmlNetconfSend);

}  // namespace markvm
