// The acceptor and connector elements of the TCP, UDP, TLS over TCP and
// UDP, virtual TCP, SCTP, local IPC and shared-memory IPC carriers. Each run makes a new carrier object bound to
// the running bundle and class object, starts it listening or connecting,
// and on success stores it in the object variable that "object" names
// (releasing what the variable held); a failed start destroys the new
// object and leaves the variable as it was.
//
// The attribute texts are kept raw and evaluated on each run: "object"
// must name an object variable (resolved first; nothing else is evaluated
// when it does not), every other text is a variable's value or a
// JavaScript expression, so a literal address is written as a string
// literal ("'127.0.0.1:8000'").
#pragma once

#include <initializer_list>
#include <utility>

#include "markvm/DataTypeObject.h"
#include "markvm/XmlContext.h"
#include "markvm/XmlElementExt.h"
#include "objects/NetworkDataType.h"
#include "runtime/MarkVm.h"

namespace markvm {

// What the carrier elements share: the object variable and the three event
// names ("connected-event", "disconnected-event", "data-event"), handed to
// the carrier object in that order.
class CXmlCarrierElement : public CXmlElementExt {
 public:
  using CXmlElementExt::OnCharacterData;
  using CXmlElementExt::OnEndElement;
  using CXmlElementExt::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;

  const CYMString& GetObjectText() const { return m_object; }

 protected:
  struct SEvents {
    CYMString connected;
    CYMString disconnected;
    CYMString data;
  };
  SEvents EvaluateEvents(CXmlContext* context) const;
  // Makes a carrier object of class Obj with the events, the bundle and
  // the class object of the context, runs `start` on it and keeps it in
  // `holder` when that gives CYM_OK; else destroys it. CYM_OK or
  // CYM_ERROR_FAILURE.
  template <class Obj, class Start>
  static int Launch(CXmlContext* context, CDataTypeObject* holder, const SEvents& events, Start start);
  // A listener of one address: "object", then `listen` and the events are
  // evaluated; an empty address fails before anything is made; else an Obj
  // started with StartServer(address) is launched.
  template <class Obj>
  int ListenOn(CXmlContext* context, const CYMString& listen);

  CYMString m_object;
  CYMString m_connectedEvent;
  CYMString m_disconnectedEvent;
  CYMString m_dataEvent;
};

// "tcp-acceptor": listens on "listen".
class CXmlTCPServer : public CXmlCarrierElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_TCP_SERVER, "tcp-acceptor")
 public:
  using CXmlCarrierElement::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;

 private:
  CYMString m_listen;
};

// "tcp-connector": connects to "server", from "bind" when it gives an
// address.
class CXmlTCPClient : public CXmlCarrierElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_TCP_CLIENT, "tcp-connector")
 public:
  using CXmlCarrierElement::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;

 private:
  CYMString m_bind;
  CYMString m_server;
};

// "udp-acceptor": one link per remote address that sends to "listen".
class CXmlUDPServer : public CXmlCarrierElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_UDP_SERVER, "udp-acceptor")
 public:
  using CXmlCarrierElement::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;

 private:
  CYMString m_listen;
  CYMString m_idleTimeout;  // "idle-timeout": seconds a link may stay silent, 0 for ever
};

// "udp-connector": one link to "server", from "bind" when it gives an
// address.
class CXmlUDPClient : public CXmlCarrierElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_UDP_CLIENT, "udp-connector")
 public:
  using CXmlCarrierElement::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;

 private:
  CYMString m_bind;
  CYMString m_server;
};

// What the TLS members add: "certfile" and "keyfile", read after the event
// attributes and handed to the object in that order.
class CXmlSecureCarrierElement : public CXmlCarrierElement {
 public:
  using CXmlCarrierElement::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;

 protected:
  struct SFiles {
    CYMString certificate;
    CYMString key;
  };
  SFiles EvaluateFiles(CXmlContext* context) const;

  CYMString m_certFile;
  CYMString m_keyFile;
};

// A TLS acceptor: listens on "listen" (an empty text is refused).
class CXmlSecureServer : public CXmlSecureCarrierElement {
 public:
  using CXmlSecureCarrierElement::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;

 protected:
  template <class Obj>
  int Run(CXmlContext* context);

  CYMString m_listen;
};

// A TLS connector: connects to "server", from "bind" when it gives an
// address.
class CXmlSecureClient : public CXmlSecureCarrierElement {
 public:
  using CXmlSecureCarrierElement::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;

 protected:
  template <class Obj>
  int Run(CXmlContext* context, bool refuseEmptyServer);

  CYMString m_bind;
  CYMString m_server;
};

// "ssltcp-acceptor": TLS over TCP on "listen".
class CXmlSSLTCPServer : public CXmlSecureServer {
 public:
  MARKVM_ELEMENT_KIND(ELEM_SSLTCP_SERVER, "ssltcp-acceptor")
 public:
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;
};

// "ssltcp-connector": TLS over TCP to "server" (an empty text is refused).
class CXmlSSLTCPClient : public CXmlSecureClient {
 public:
  MARKVM_ELEMENT_KIND(ELEM_SSLTCP_CLIENT, "ssltcp-connector")
 public:
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;
};

// "ssludp-acceptor": DTLS over UDP on "listen".
class CXmlSSLUDPServer : public CXmlSecureServer {
 public:
  MARKVM_ELEMENT_KIND(ELEM_SSLUDP_SERVER, "ssludp-acceptor")
 public:
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;
};

// "ssludp-connector": DTLS over UDP to "server", whatever the text gives.
class CXmlSSLUDPClient : public CXmlSecureClient {
 public:
  MARKVM_ELEMENT_KIND(ELEM_SSLUDP_CLIENT, "ssludp-connector")
 public:
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;
};

// "vtcp-acceptor": virtual TCP on "listen", whatever the text gives.
class CXmlVTCPServer : public CXmlCarrierElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_VTCP_SERVER, "vtcp-acceptor")
 public:
  using CXmlCarrierElement::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;

 private:
  CYMString m_listen;
};

// "vtcp-connector": virtual TCP to "server", whatever the text gives;
// "bind" is kept but not used (the connect takes no local address).
class CXmlVTCPClient : public CXmlCarrierElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_VTCP_CLIENT, "vtcp-connector")
 public:
  using CXmlCarrierElement::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;

 private:
  CYMString m_bind;
  CYMString m_server;
};

// "sctp-acceptor": listens on the UDP tunnel address "listen" for SCTP
// port "local-port" (its low 16 bits).
class CXmlSCTPServer : public CXmlCarrierElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_SCTP_SERVER, "sctp-acceptor")
 public:
  using CXmlCarrierElement::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;

 private:
  CYMString m_listen;
  CYMString m_localPort;
};

// "sctp-connector": from SCTP port "local-port" to "peer-port" of the
// tunnel address "server"; "bind" is kept but not used.
class CXmlSCTPClient : public CXmlCarrierElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_SCTP_CLIENT, "sctp-connector")
 public:
  using CXmlCarrierElement::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;

 private:
  CYMString m_bind;
  CYMString m_server;
  CYMString m_peerPort;
  CYMString m_localPort;
};

// "ipc-acceptor": listens on the local socket path "listen".
class CXmlIPCServer : public CXmlCarrierElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_IPC_SERVER, "ipc-acceptor")
 public:
  using CXmlCarrierElement::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;

 private:
  CYMString m_listen;
};

// "ipc-connector": connects to the local socket path "server".
class CXmlIPCClient : public CXmlCarrierElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_IPC_CLIENT, "ipc-connector")
 public:
  using CXmlCarrierElement::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;

 private:
  CYMString m_server;
};

// "shmipc-acceptor": listens on (local_jno, local_serviceno).
class CXmlShmIPCServer : public CXmlCarrierElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_SHM_IPC_SERVER, "shmipc-acceptor")
 public:
  using CXmlCarrierElement::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;

 private:
  CYMString m_localJno;
  CYMString m_localServiceNo;
};

// "shmipc-connector": connects to (peer_jno, peer_serviceno), as
// (local_jno, local_serviceno) when both numbers are non-zero.
class CXmlShmIPCClient : public CXmlCarrierElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_SHM_IPC_CLIENT, "shmipc-connector")
 public:
  using CXmlCarrierElement::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;

 private:
  CYMString m_localJno;
  CYMString m_localServiceNo;
  CYMString m_peerJno;
  CYMString m_peerServiceNo;
};

// The usage line of an element: "<" + tag, then per attribute the
// separator, name="example", then " />".
CYMString ElementUsage(const char* tag, const char* separator,
                       std::initializer_list<std::pair<const char*, const char*>> attributes);

template <class Obj, class Start>
int CXmlCarrierElement::Launch(CXmlContext* context, CDataTypeObject* holder, const SEvents& events, Start start) {
  CMarkVm* engine = context ? context->get_Engine() : nullptr;
  if (!engine || !holder) return CYM_ERROR_FAILURE;
  Obj* object = MakeServiceObject<Obj>(engine, events.connected, events.disconnected, events.data,
                                       GetCurrentSessionId(context), GetCurrentClassObjectId(context));
  if (!object) return CYM_ERROR_FAILURE;
  if (start(object) != CYM_OK) {
    object->DestroyGC();
    return CYM_ERROR_FAILURE;
  }
  holder->set_data(object);
  return CYM_OK;
}

template <class Obj>
int CXmlCarrierElement::ListenOn(CXmlContext* context, const CYMString& listen) {
  CDataTypeObject* holder = nullptr;
  if (String2Object(context, m_object, holder) != CYM_OK) return CYM_ERROR_FAILURE;
  const CYMString text = StringEvaluate(context, listen);
  const SEvents events = EvaluateEvents(context);
  if (text.empty()) return CYM_ERROR_FAILURE;
  CYMInetAddr address;
  address.Set(text);
  return Launch<Obj>(context, holder, events, [&](Obj* object) { return object->StartServer(address); });
}

}  // namespace markvm
