// The SSH and NETCONF elements. Six make an endpoint object on each run,
// start it and, when the start succeeded, store it in the object variable
// that "object" names (releasing what it held); a failed start releases the
// new object and leaves the variable as it was:
//
//   "ssh-acceptor"                CSSHServerObj, listens on "listen"
//   "ssh-connector"               CSSHServerObj, connects to "server"
//   "netconf-acceptor"            CNetconfClientObj "StartServer" on "listen"
//   "netconf-connector"           CNetconfClientObj "StartClient" to "server"
//   "netconf-callhome-connector"  CNetconfClientObj "StartClientCallHome",
//                                 calls "listen" and serves SSH there
//   "netconf-callhome-acceptor"   CNetconfClientObj "StartServerCallHome",
//                                 listens at "server" and logs in as SSH
//                                 client; runs at its begin step
//
// "netconf-send" sends one message on one session of a NETCONF object.
// Texts are kept raw and evaluated on each run as the carrier elements do
// (XmlCarrierElements.h); only the text "enable" turns "keepalive" and
// "issubsystem" on.
#pragma once

#include "markvm/XmlElementExt.h"

namespace markvm {

// "ssh-acceptor".
class CXmlSSHServer : public CXmlElementExt {
 public:
  MARKVM_ELEMENT_KIND(ELEM_SSH_SERVER, "ssh-acceptor")
 public:
  using CXmlElementExt::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;

 private:
  CYMString m_object, m_listen, m_authEvent, m_connectedEvent, m_disconnectedEvent, m_dataEvent, m_configFile;
};

// "ssh-connector".
class CXmlSSHClient : public CXmlElementExt {
 public:
  MARKVM_ELEMENT_KIND(ELEM_SSH_CLIENT, "ssh-connector")
 public:
  using CXmlElementExt::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;

 private:
  CYMString m_object, m_isSubsystem, m_command, m_userName, m_password, m_server, m_keyFile, m_keepAlive,
      m_connectedEvent, m_disconnectedEvent, m_dataEvent, m_authEvent;
};

// "netconf-acceptor".
class CXmlNetconfServer : public CXmlElementExt {
 public:
  MARKVM_ELEMENT_KIND(ELEM_NETCONF_SERVER, "netconf-acceptor")
 public:
  using CXmlElementExt::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;

 private:
  CYMString m_object, m_listen, m_authEvent, m_connectedEvent, m_disconnectedEvent, m_dataEvent;
};

// What "netconf-connector" and "netconf-callhome-acceptor" share: the
// endpoint that logs in with "username", "password" or "keyfile" at the
// address "server", read in this order after "object" and before the event
// names.
class CXmlNetconfDialElement : public CXmlElementExt {
 public:
  using CXmlElementExt::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;

 protected:
  struct SDial {
    CYMInetAddr server;
    CYMString data, auth, connected, disconnected, keepAlive, keyFile, password, userName;
  };
  // Resolves "object", makes a NETCONF object and evaluates the texts (the
  // authentication event name only `withAuth`), then runs `start` on them
  // and keeps the object when it gives 0: CYM_OK, else CYM_ERROR_FAILURE.
  template <class Start>
  int Run(CXmlContext* context, bool withAuth, Start start);

  CYMString m_object, m_userName, m_password, m_server, m_keyFile, m_keepAlive, m_connectedEvent,
      m_disconnectedEvent, m_dataEvent, m_authEvent;
};

// "netconf-connector".
class CXmlNetconfClient : public CXmlNetconfDialElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_NETCONF_CLIENT, "netconf-connector")
 public:
  using CXmlNetconfDialElement::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;
};

// "netconf-callhome-connector": "service" is evaluated and not used.
class CXmlNetconfCallHomeClient : public CXmlElementExt {
 public:
  MARKVM_ELEMENT_KIND(ELEM_NETCONF_CALL_HOME_CLIENT, "netconf-callhome-connector")
 public:
  using CXmlElementExt::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;

 private:
  CYMString m_object, m_service, m_listen, m_authEvent, m_connectedEvent, m_disconnectedEvent, m_dataEvent;
};

// "netconf-callhome-acceptor": runs at its begin step; a failure ends the
// flow there whatever "continue-on-error" says. Its object posts no
// authentication events.
class CXmlNetconfCallHomeServer : public CXmlNetconfDialElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_NETCONF_CALL_HOME_SERVER, "netconf-callhome-acceptor")
 public:
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;
  int ExecBegin(CXmlContext* context) override;
  int ExecEnd(CXmlContext* context) override;
};

// "netconf-send": the body child's content, else "content", on the session
// "transport-id".
class CXmlNetconfSend : public CXmlElementExt {
 public:
  MARKVM_ELEMENT_KIND(ELEM_NETCONF_SEND, "netconf-send")
 public:
  using CXmlElementExt::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;

 private:
  CYMString m_object, m_content, m_transportId;
};

}  // namespace markvm
