#include "extension/XmlCarrierElements.h"

#include "extension/XmlElementExtManager.h"
#include "markvm/DataTypeObject.h"
#include "markvm/XmlContext.h"
#include "objects/CarrierServerObjs.h"
#include "osal/osal.h"
#include "runtime/MarkVm.h"

namespace markvm {

namespace {

const char kFour[] = "    ";

// A job or service number: the evaluated text as an unsigned 32-bit number
// (0 for an empty text).
uint32_t EvaluateNumber(CXmlContext* context, const CYMString& text) {
  return StrToU32(CXmlElementExt::StringEvaluate(context, text));
}

uint16_t Low16(uint32_t number) { return static_cast<uint16_t>(number & 0xFFFF); }

}  // namespace

CYMString ElementUsage(const char* tag, const char* separator,
                       std::initializer_list<std::pair<const char*, const char*>> attributes) {
  CYMString text = CYMString("<") + tag;
  for (const auto& attribute : attributes) {
    text += separator;
    text += attribute.first;
    text += "=\"";
    text += attribute.second;
    text += "\"";
  }
  text += " />";
  return text;
}

// ------------------------------------------------------------------ shared

void CXmlCarrierElement::OnStartElement(const XMLParams& attributes) {
  m_object = attributes.GetParam("object");
  m_connectedEvent = attributes.GetParam("connected-event");
  m_disconnectedEvent = attributes.GetParam("disconnected-event");
  m_dataEvent = attributes.GetParam("data-event");
}

CXmlCarrierElement::SEvents CXmlCarrierElement::EvaluateEvents(CXmlContext* context) const {
  SEvents events;
  events.connected = StringEvaluate(context, m_connectedEvent);
  events.disconnected = StringEvaluate(context, m_disconnectedEvent);
  events.data = StringEvaluate(context, m_dataEvent);
  return events;
}

// ------------------------------------------------------------------ TCP

void CXmlTCPServer::OnStartElement(const XMLParams& attributes) {
  CXmlCarrierElement::OnStartElement(attributes);
  m_listen = attributes.GetParam("listen");
}

CYMString CXmlTCPServer::GetHelp() const {
  return ElementUsage("tcp-acceptor", kFour,
                      {{"object", "objectparam"},
                       {"listen", "local:port"},
                       {"connected-event", "connectevent"},
                       {"disconnected-event", "disconnectevent"},
                       {"data-event", "inputevent"}});
}

int CXmlTCPServer::Execute(CXmlContext* context) { return ListenOn<CTCPServerObj>(context, m_listen); }

void CXmlTCPClient::OnStartElement(const XMLParams& attributes) {
  CXmlCarrierElement::OnStartElement(attributes);
  m_bind = attributes.GetParam("bind");
  m_server = attributes.GetParam("server");
}

CYMString CXmlTCPClient::GetHelp() const {
  return ElementUsage("tcp-connector", kFour,
                      {{"object", "objectparam"},
                       {"bind", "local:port"},
                       {"server", "peer:port"},
                       {"connected-event", "connectevent"},
                       {"disconnected-event", "disconnectevent"},
                       {"data-event", "inputevent"}});
}

int CXmlTCPClient::Execute(CXmlContext* context) {
  CDataTypeObject* holder = nullptr;
  if (String2Object(context, m_object, holder) != CYM_OK) return CYM_ERROR_FAILURE;
  const CYMString server = StringEvaluate(context, m_server);
  const SEvents events = EvaluateEvents(context);
  const CYMString bind = StringEvaluate(context, m_bind);
  if (server.empty()) return CYM_ERROR_FAILURE;
  CYMInetAddr peer;
  peer.Set(server);
  CYMInetAddr local;
  if (!bind.empty()) local.Set(bind);
  return Launch<CTCPServerObj>(context, holder, events, [&](CTCPServerObj* object) {
    return object->StartConnect(peer, static_cast<CYMTimeValue*>(nullptr), bind.empty() ? nullptr : &local);
  });
}

// ------------------------------------------------------------------ UDP

void CXmlUDPServer::OnStartElement(const XMLParams& attributes) {
  CXmlCarrierElement::OnStartElement(attributes);
  m_listen = attributes.GetParam("listen");
  m_idleTimeout = attributes.GetParam("idle-timeout");
}

CYMString CXmlUDPServer::GetHelp() const {
  return ElementUsage("udp-acceptor", kFour,
                      {{"object", "objectparam"},
                       {"listen", "local:port"},
                       {"connected-event", "connectevent"},
                       {"disconnected-event", "disconnectevent"},
                       {"data-event", "dataevent"}});
}

int CXmlUDPServer::Execute(CXmlContext* context) {
  CDataTypeObject* holder = nullptr;
  if (String2Object(context, m_object, holder) != CYM_OK) return CYM_ERROR_FAILURE;
  const CYMString listen = StringEvaluate(context, m_listen);
  const SEvents events = EvaluateEvents(context);
  if (listen.empty()) return CYM_ERROR_FAILURE;
  // Absent: the object's default; else whole seconds (a year at most), 0
  // for no limit.
  int64_t idle = -1;
  if (!m_idleTimeout.empty()) {
    uint32_t seconds = 0;
    if (String2UInt32(context, m_idleTimeout, seconds) != CYM_OK || seconds > 86400u * 366) return CYM_ERROR_FAILURE;
    idle = seconds;
  }
  const CYMInetAddr address(listen.c_str());
  return Launch<CUDPServerObj>(context, holder, events, [&](CUDPServerObj* object) {
    if (idle >= 0) object->SetIdleTimeout(idle);
    const long rv = object->StartServer(address);
    // The variable's name tells the object (no heap address is shown).
    if (rv == CYM_OK) osal_printf("CXmlUDPServer object=%s\n", holder->get_name().c_str());
    return rv;
  });
}

void CXmlUDPClient::OnStartElement(const XMLParams& attributes) {
  CXmlCarrierElement::OnStartElement(attributes);
  m_bind = attributes.GetParam("bind");
  m_server = attributes.GetParam("server");
}

CYMString CXmlUDPClient::GetHelp() const {
  return ElementUsage("udp-connector", kFour,
                      {{"object", "objectparam"},
                       {"bind", "local:port"},
                       {"server", "peer:port"},
                       {"connected-event", "connectevent"},
                       {"disconnected-event", "disconnectevent"},
                       {"data-event", "inputevent"}});
}

int CXmlUDPClient::Execute(CXmlContext* context) {
  osal_printf("CXmlUDPClient m_strobject=%s\n", m_object.c_str());
  CDataTypeObject* holder = nullptr;
  if (String2Object(context, m_object, holder) != CYM_OK) return CYM_ERROR_FAILURE;
  const CYMString server = StringEvaluate(context, m_server);
  const SEvents events = EvaluateEvents(context);
  const CYMString bind = StringEvaluate(context, m_bind);
  if (server.empty()) return CYM_ERROR_FAILURE;
  CYMInetAddr peer;
  peer.Set(server);
  CYMInetAddr local;
  if (!bind.empty()) local.Set(bind);
  return Launch<CUDPServerObj>(context, holder, events, [&](CUDPServerObj* object) {
    return object->StartConnect(peer, static_cast<CYMTimeValue*>(nullptr), bind.empty() ? nullptr : &local);
  });
}

// ------------------------------------------------------------------ TLS over TCP and UDP

void CXmlSecureCarrierElement::OnStartElement(const XMLParams& attributes) {
  CXmlCarrierElement::OnStartElement(attributes);
  m_certFile = attributes.GetParam("certfile");
  m_keyFile = attributes.GetParam("keyfile");
}

CXmlSecureCarrierElement::SFiles CXmlSecureCarrierElement::EvaluateFiles(CXmlContext* context) const {
  SFiles files;
  files.certificate = StringEvaluate(context, m_certFile);
  files.key = StringEvaluate(context, m_keyFile);
  return files;
}

void CXmlSecureServer::OnStartElement(const XMLParams& attributes) {
  m_listen = attributes.GetParam("listen");
  CXmlSecureCarrierElement::OnStartElement(attributes);
}

template <class Obj>
int CXmlSecureServer::Run(CXmlContext* context) {
  CDataTypeObject* holder = nullptr;
  if (String2Object(context, m_object, holder) != CYM_OK) return CYM_ERROR_FAILURE;
  const CYMString listen = StringEvaluate(context, m_listen);
  const SEvents events = EvaluateEvents(context);
  const SFiles files = EvaluateFiles(context);
  if (listen.empty()) return CYM_ERROR_FAILURE;
  CYMInetAddr address;
  address.Set(listen);
  return Launch<Obj>(context, holder, events,
                     [&](Obj* object) { return object->StartServer(address, files.certificate, files.key); });
}

void CXmlSecureClient::OnStartElement(const XMLParams& attributes) {
  m_bind = attributes.GetParam("bind");
  m_server = attributes.GetParam("server");
  CXmlSecureCarrierElement::OnStartElement(attributes);
}

template <class Obj>
int CXmlSecureClient::Run(CXmlContext* context, bool refuseEmptyServer) {
  CDataTypeObject* holder = nullptr;
  if (String2Object(context, m_object, holder) != CYM_OK) return CYM_ERROR_FAILURE;
  const CYMString server = StringEvaluate(context, m_server);
  const SEvents events = EvaluateEvents(context);
  const CYMString bind = StringEvaluate(context, m_bind);
  const SFiles files = EvaluateFiles(context);
  if (refuseEmptyServer && server.empty()) return CYM_ERROR_FAILURE;
  CYMInetAddr peer;
  peer.Set(server);
  CYMInetAddr local;
  if (!bind.empty()) local.Set(bind);
  return Launch<Obj>(context, holder, events, [&](Obj* object) {
    return object->StartConnect(peer, static_cast<CYMTimeValue*>(nullptr), bind.empty() ? nullptr : &local,
                                files.certificate, files.key);
  });
}

CYMString CXmlSSLTCPServer::GetHelp() const {
  return ElementUsage("ssltcp-acceptor", kFour,
                      {{"object", "objectparam"},
                       {"listen", "local:port"},
                       {"connected-event", "connectevent"},
                       {"disconnected-event", "disconnectevent"},
                       {"data-event", "inputevent"},
                       {"certfile", "certfile"},
                       {"keyfile", "keyfile"}});
}

int CXmlSSLTCPServer::Execute(CXmlContext* context) { return Run<CSSLTCPServerObj>(context); }

CYMString CXmlSSLTCPClient::GetHelp() const {
  return ElementUsage("ssltcp-connector", kFour,
                      {{"object", "objectparam"},
                       {"bind", "local:port"},
                       {"server", "peer:port"},
                       {"connected-event", "connectevent"},
                       {"disconnected-event", "disconnectevent"},
                       {"data-event", "inputevent"},
                       {"certfile", "certfile"},
                       {"keyfile", "keyfile"}});
}

int CXmlSSLTCPClient::Execute(CXmlContext* context) { return Run<CSSLTCPServerObj>(context, true); }

CYMString CXmlSSLUDPServer::GetHelp() const {
  return ElementUsage("ssludp-acceptor", kFour,
                      {{"object", "objectparam"},
                       {"listen", "local:port"},
                       {"connected-event", "connectevent"},
                       {"disconnected-event", "disconnectevent"},
                       {"data-event", "inputevent"},
                       {"certfile", "certfile"},
                       {"keyfile", "keyfile"}});
}

int CXmlSSLUDPServer::Execute(CXmlContext* context) { return Run<CSSLUDPServerObj>(context); }

CYMString CXmlSSLUDPClient::GetHelp() const {
  return ElementUsage("ssludp-connector", kFour,
                      {{"object", "objectparam"},
                       {"bind", "local:port"},
                       {"server", "peer:port"},
                       {"connected-event", "connectevent"},
                       {"disconnected-event", "disconnectevent"},
                       {"data-event", "inputevent"},
                       {"certfile", "certfile"},
                       {"keyfile", "keyfile"}});
}

int CXmlSSLUDPClient::Execute(CXmlContext* context) { return Run<CSSLUDPServerObj>(context, false); }

// ------------------------------------------------------------------ virtual TCP

void CXmlVTCPServer::OnStartElement(const XMLParams& attributes) {
  CXmlCarrierElement::OnStartElement(attributes);
  m_listen = attributes.GetParam("listen");
}

CYMString CXmlVTCPServer::GetHelp() const {
  return ElementUsage("vtcp-acceptor", kFour,
                      {{"object", "objectparam"},
                       {"listen", "local:port"},
                       {"connected-event", "connectevent"},
                       {"disconnected-event", "disconnectevent"},
                       {"data-event", "inputevent"}});
}

int CXmlVTCPServer::Execute(CXmlContext* context) {
  CDataTypeObject* holder = nullptr;
  if (String2Object(context, m_object, holder) != CYM_OK) return CYM_ERROR_FAILURE;
  const CYMString listen = StringEvaluate(context, m_listen);
  const SEvents events = EvaluateEvents(context);
  CYMInetAddr address;
  address.Set(listen);
  return Launch<CVTCPServerObj>(context, holder, events,
                                [&](CVTCPServerObj* object) { return object->StartServer(address); });
}

void CXmlVTCPClient::OnStartElement(const XMLParams& attributes) {
  CXmlCarrierElement::OnStartElement(attributes);
  m_bind = attributes.GetParam("bind");
  m_server = attributes.GetParam("server");
}

CYMString CXmlVTCPClient::GetHelp() const {
  return ElementUsage("vtcp-connector", kFour,
                      {{"object", "objectparam"},
                       {"bind", "local:port"},
                       {"server", "peer:port"},
                       {"connected-event", "connectevent"},
                       {"disconnected-event", "disconnectevent"},
                       {"data-event", "inputevent"}});
}

int CXmlVTCPClient::Execute(CXmlContext* context) {
  CDataTypeObject* holder = nullptr;
  if (String2Object(context, m_object, holder) != CYM_OK) return CYM_ERROR_FAILURE;
  const CYMString server = StringEvaluate(context, m_server);
  const SEvents events = EvaluateEvents(context);
  CYMInetAddr peer;
  peer.Set(server);
  return Launch<CVTCPServerObj>(context, holder, events,
                                [&](CVTCPServerObj* object) { return object->StartConnector(peer); });
}

// ------------------------------------------------------------------ SCTP

void CXmlSCTPServer::OnStartElement(const XMLParams& attributes) {
  CXmlCarrierElement::OnStartElement(attributes);
  m_listen = attributes.GetParam("listen");
  m_localPort = attributes.GetParam("local-port");
}

CYMString CXmlSCTPServer::GetHelp() const {
  return ElementUsage("sctp-acceptor", kFour,
                      {{"listen", "10.1.1.1:600"},
                       {"local-port", "4600"},
                       {"connected-event", "context.connect"},
                       {"disconnected-event", "context.disconnect"},
                       {"data-event", "context.dataevent"}});
}

int CXmlSCTPServer::Execute(CXmlContext* context) {
  CDataTypeObject* holder = nullptr;
  if (String2Object(context, m_object, holder) != CYM_OK) return CYM_ERROR_FAILURE;
  const CYMString listen = StringEvaluate(context, m_listen);
  const SEvents events = EvaluateEvents(context);
  const uint32_t localPort = EvaluateNumber(context, m_localPort);
  CYMInetAddr address;
  address.Set(listen);
  return Launch<CSCTPServerObj>(context, holder, events, [&](CSCTPServerObj* object) {
    return object->StartServer(address, Low16(localPort));
  });
}

void CXmlSCTPClient::OnStartElement(const XMLParams& attributes) {
  CXmlCarrierElement::OnStartElement(attributes);
  m_bind = attributes.GetParam("bind");
  m_server = attributes.GetParam("server");
  m_peerPort = attributes.GetParam("peer-port");
  m_localPort = attributes.GetParam("local-port");
}

CYMString CXmlSCTPClient::GetHelp() const {
  return ElementUsage("sctp-connector", kFour,
                      {{"server", "10.1.1.1:600"},
                       {"bind", "10.1.1.1:222"},
                       {"local-port", "4444"},
                       {"peer-port", "5555"},
                       {"connected-event", "context.connect"},
                       {"disconnected-event", "context.disconnect"},
                       {"data-event", "context.dataevent"}});
}

int CXmlSCTPClient::Execute(CXmlContext* context) {
  CDataTypeObject* holder = nullptr;
  if (String2Object(context, m_object, holder) != CYM_OK) return CYM_ERROR_FAILURE;
  const CYMString server = StringEvaluate(context, m_server);
  const SEvents events = EvaluateEvents(context);
  const uint32_t peerPort = EvaluateNumber(context, m_peerPort);
  const uint32_t localPort = EvaluateNumber(context, m_localPort);
  CYMInetAddr peer;
  peer.Set(server);
  return Launch<CSCTPServerObj>(context, holder, events, [&](CSCTPServerObj* object) {
    return object->StartClient(peer, Low16(localPort), Low16(peerPort), nullptr);
  });
}

// ------------------------------------------------------------------ local IPC

void CXmlIPCServer::OnStartElement(const XMLParams& attributes) {
  CXmlCarrierElement::OnStartElement(attributes);
  m_listen = attributes.GetParam("listen");
}

CYMString CXmlIPCServer::GetHelp() const {
  return ElementUsage("ipc-acceptor", " ",
                      {{"object", "context.contextobject"},
                       {"listen", "context.path"},
                       {"connected-event", "context.connect"},
                       {"disconnected-event", "context.disconnect"},
                       {"data-event", "context.dataevent"}});
}

int CXmlIPCServer::Execute(CXmlContext* context) {
  CDataTypeObject* holder = nullptr;
  if (String2Object(context, m_object, holder) != CYM_OK) return CYM_ERROR_FAILURE;
  const CYMString listen = StringEvaluate(context, m_listen);
  const SEvents events = EvaluateEvents(context);
  const CYMIPCAddr address(listen);
  return Launch<CIPCServerObj>(context, holder, events,
                               [&](CIPCServerObj* object) { return object->StartServer(address); });
}

void CXmlIPCClient::OnStartElement(const XMLParams& attributes) {
  CXmlCarrierElement::OnStartElement(attributes);
  m_server = attributes.GetParam("server");
}

CYMString CXmlIPCClient::GetHelp() const {
  return ElementUsage("ipc-connector", " ",
                      {{"server", "context.path"},
                       {"connected-event", "context.connect"},
                       {"disconnected-event", "context.disconnect"},
                       {"data-event", "context.dataevent"}});
}

int CXmlIPCClient::Execute(CXmlContext* context) {
  CDataTypeObject* holder = nullptr;
  if (String2Object(context, m_object, holder) != CYM_OK) return CYM_ERROR_FAILURE;
  const CYMString server = StringEvaluate(context, m_server);
  const SEvents events = EvaluateEvents(context);
  const CYMIPCAddr peer(server);
  return Launch<CIPCServerObj>(context, holder, events, [&](CIPCServerObj* object) {
    return object->StartConnect(peer, static_cast<CYMTimeValue*>(nullptr), static_cast<CYMIPCAddr*>(nullptr));
  });
}

// ------------------------------------------------------------------ shared-memory IPC

void CXmlShmIPCServer::OnStartElement(const XMLParams& attributes) {
  CXmlCarrierElement::OnStartElement(attributes);
  m_localJno = attributes.GetParam("local_jno");
  m_localServiceNo = attributes.GetParam("local_serviceno");
}

CYMString CXmlShmIPCServer::GetHelp() const {
  return ElementUsage("shmipc-acceptor", kFour,
                      {{"object", "context.object"},
                       {"local_jno", "context.jno"},
                       {"local_serviceno", "context.serviceno"},
                       {"connected-event", "context.connect"},
                       {"disconnected-event", "context.disconnect"},
                       {"data-event", "context.dataevent"}});
}

int CXmlShmIPCServer::Execute(CXmlContext* context) {
  CDataTypeObject* holder = nullptr;
  if (String2Object(context, m_object, holder) != CYM_OK) return CYM_ERROR_FAILURE;
  const uint32_t jno = EvaluateNumber(context, m_localJno);
  const uint32_t serviceNo = EvaluateNumber(context, m_localServiceNo);
  const SEvents events = EvaluateEvents(context);
  const qmemipc::CYMShmIPCAddr address(Low16(jno), Low16(serviceNo));
  return Launch<CShmIPCServerObj>(context, holder, events,
                                  [&](CShmIPCServerObj* object) { return object->StartServer(address); });
}

void CXmlShmIPCClient::OnStartElement(const XMLParams& attributes) {
  CXmlCarrierElement::OnStartElement(attributes);
  m_localJno = attributes.GetParam("local_jno");
  m_localServiceNo = attributes.GetParam("local_serviceno");
  m_peerJno = attributes.GetParam("peer_jno");
  m_peerServiceNo = attributes.GetParam("peer_serviceno");
}

CYMString CXmlShmIPCClient::GetHelp() const {
  return ElementUsage("shmipc-connector", kFour,
                      {{"object", "context.object"},
                       {"peer_jno", "context.jno"},
                       {"peer_serviceno", "context.serviceno"},
                       {"local_jno", "context.jno"},
                       {"local_serviceno", "context.serviceno"},
                       {"connected-event", "context.connect"},
                       {"disconnected-event", "context.disconnect"},
                       {"data-event", "context.dataevent"}});
}

int CXmlShmIPCClient::Execute(CXmlContext* context) {
  CDataTypeObject* holder = nullptr;
  if (String2Object(context, m_object, holder) != CYM_OK) return CYM_ERROR_FAILURE;
  const uint32_t localJno = EvaluateNumber(context, m_localJno);
  const uint32_t localServiceNo = EvaluateNumber(context, m_localServiceNo);
  const uint32_t peerJno = EvaluateNumber(context, m_peerJno);
  const uint32_t peerServiceNo = EvaluateNumber(context, m_peerServiceNo);
  const SEvents events = EvaluateEvents(context);
  const qmemipc::CYMShmIPCAddr peer(Low16(peerJno), Low16(peerServiceNo));
  // The own address counts only when both numbers are given.
  qmemipc::CYMShmIPCAddr local(Low16(localJno), Low16(localServiceNo));
  const bool withLocal = localJno != 0 && localServiceNo != 0;
  return Launch<CShmIPCServerObj>(context, holder, events, [&](CShmIPCServerObj* object) {
    return object->StartConnect(peer, static_cast<CYMTimeValue*>(nullptr), withLocal ? &local : nullptr);
  });
}

MARKVM_EXTENSION_ELEMENT("tcp-acceptor", CXmlTCPServer);
MARKVM_EXTENSION_ELEMENT("tcp-connector", CXmlTCPClient);
MARKVM_EXTENSION_ELEMENT("udp-acceptor", CXmlUDPServer);
MARKVM_EXTENSION_ELEMENT("udp-connector", CXmlUDPClient);
MARKVM_EXTENSION_ELEMENT("ssltcp-acceptor", CXmlSSLTCPServer);
MARKVM_EXTENSION_ELEMENT("ssltcp-connector", CXmlSSLTCPClient);
MARKVM_EXTENSION_ELEMENT("ssludp-acceptor", CXmlSSLUDPServer);
MARKVM_EXTENSION_ELEMENT("ssludp-connector", CXmlSSLUDPClient);
MARKVM_EXTENSION_ELEMENT("vtcp-acceptor", CXmlVTCPServer);
MARKVM_EXTENSION_ELEMENT("vtcp-connector", CXmlVTCPClient);
MARKVM_EXTENSION_ELEMENT("sctp-acceptor", CXmlSCTPServer);
MARKVM_EXTENSION_ELEMENT("sctp-connector", CXmlSCTPClient);
MARKVM_EXTENSION_ELEMENT("ipc-acceptor", CXmlIPCServer);
MARKVM_EXTENSION_ELEMENT("ipc-connector", CXmlIPCClient);
MARKVM_EXTENSION_ELEMENT("shmipc-acceptor", CXmlShmIPCServer);
MARKVM_EXTENSION_ELEMENT("shmipc-connector", CXmlShmIPCClient);

}  // namespace markvm
