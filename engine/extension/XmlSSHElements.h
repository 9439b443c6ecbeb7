// The SSH and NETCONF elements. Six are endpoint elements (rows of the
// table in XmlSSHElements.cpp, see XmlCarrierElements.h): they make an
// endpoint object on each run, start it and, when the start succeeded,
// store it in the object variable that "object" names (releasing what it
// held); a failed start releases the new object and leaves the variable as
// it was:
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

#include "extension/XmlCarrierElements.h"
#include "markvm/XmlElementExt.h"

namespace markvm {

using CXmlSSHServer = CXmlTableElementT<ELEM_SSH_SERVER>;
using CXmlSSHClient = CXmlTableElementT<ELEM_SSH_CLIENT>;
using CXmlNetconfServer = CXmlTableElementT<ELEM_NETCONF_SERVER>;
using CXmlNetconfClient = CXmlTableElementT<ELEM_NETCONF_CLIENT>;
using CXmlNetconfCallHomeClient = CXmlTableElementT<ELEM_NETCONF_CALL_HOME_CLIENT>;

// "netconf-callhome-acceptor" runs at its begin step; a failure ends the
// flow there whatever "continue-on-error" says. Its object posts no
// authentication events.
class CXmlNetconfCallHomeServer : public CXmlTableElementT<ELEM_NETCONF_CALL_HOME_SERVER> {
 public:
  MARKVM_ELEMENT_KIND(ELEM_NETCONF_CALL_HOME_SERVER, "netconf-callhome-acceptor")
 public:
  int ExecBegin(CXmlContext* context) override;
  int ExecEnd(CXmlContext* context) override;
};

// "netconf-send": the body child's content, else "content", on the session
// "transport-id" (a row run on its texts as written).
using CXmlNetconfSend = CXmlTableElementT<ELEM_NETCONF_SEND>;

}  // namespace markvm
