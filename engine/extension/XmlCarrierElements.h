// The acceptor and connector elements of the TCP, UDP, TLS over TCP and
// UDP, virtual TCP, SCTP, local IPC and shared-memory IPC carriers: one
// element template over a table with a row for each. Each run makes a new
// carrier object bound to the running bundle and class object, starts it
// listening or connecting, and on success stores it in the object variable
// that "object" names (releasing what the variable held); a failed start
// destroys the new object and leaves the variable as it was.
//
// The attribute texts are kept raw and evaluated on each run: "object"
// must name an object variable (resolved first; nothing else is evaluated
// when it does not), every other text is a variable's value or a
// JavaScript expression, so a literal address is written as a string
// literal ("'127.0.0.1:8000'").
#pragma once

#include <utility>
#include <vector>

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

  CYMString m_object;
  CYMString m_connectedEvent;
  CYMString m_disconnectedEvent;
  CYMString m_dataEvent;
};

// An element made from the row of its type in a table (SElementRow): the
// texts it reads, its usage line and its run. Most rows are endpoint
// elements, which make an endpoint object on each run, start it and keep
// it as described above: the acceptors and connectors of the carriers (the
// table of XmlCarrierElements.cpp), of SSH and NETCONF (XmlSSHElements.cpp),
// HTTP (XmlHttpElements.cpp) and HTTP/2 (XmlHttp2Elements.cpp). The other
// rows of those files (the elements that work on a network object, an
// HTTP, HTTP/2, SSH or NETCONF object) run on the texts as written.
//
// The carrier elements:
//
//   "tcp-acceptor"       listens on "listen"
//   "tcp-connector"      connects to "server", from "bind" when it gives an
//                        address
//   "udp-acceptor"       one link per remote address that sends to "listen";
//                        "idle-timeout": seconds a link may stay silent, 0
//                        for ever
//   "udp-connector"      one link to "server", from "bind" when it gives an
//                        address
//   "ssltcp-acceptor"    TLS over TCP on "listen" (an empty text is refused)
//   "ssltcp-connector"   TLS over TCP to "server" (an empty text is refused),
//                        from "bind" when it gives an address
//   "ssludp-acceptor"    DTLS over UDP on "listen" (an empty text is refused)
//   "ssludp-connector"   DTLS over UDP to "server", whatever the text gives
//   "vtcp-acceptor"      virtual TCP on "listen", whatever the text gives
//   "vtcp-connector"     virtual TCP to "server", whatever the text gives
//                        (the connect takes no local address)
//   "sctp-acceptor"      listens on the UDP tunnel address "listen" for SCTP
//                        port "local-port" (its low 16 bits)
//   "sctp-connector"     from SCTP port "local-port" to "peer-port" of the
//                        tunnel address "server"
//   "ipc-acceptor"       listens on the local socket path "listen"
//   "ipc-connector"      connects to the local socket path "server"
//   "shmipc-acceptor"    listens on (local_jno, local_serviceno)
//   "shmipc-connector"   connects to (peer_jno, peer_serviceno), as
//                        (local_jno, local_serviceno) when both numbers are
//                        non-zero
//
// The TLS elements also take "certfile" and "keyfile". Where no empty text
// is refused, an empty one still makes and starts the object.
struct SElementRow;

class CXmlTableElement : public CXmlCarrierElement {
 public:
  using CXmlCarrierElement::OnStartElement;
  void OnStartElement(const XMLParams& attributes) override;
  CYMString GetHelp() const override;
  int Execute(CXmlContext* context) override;
  // The same row and the same texts, "object" and the event names too.
  bool operator==(const CXmlTableElement& other) const;

  // One run, for the row's start: the resolved variable, the object the
  // row's make gave, and the texts evaluated in the row's order (or as
  // written, kAsWritten).
  struct SRun {
    const CXmlTableElement* element;
    CXmlContext* context;
    CDataTypeObject* holder;
    CDataTypeBase* made;
    SEvents events;
    std::vector<CYMString> values;
    CYMString raw;  // the row's text that its start reads itself
    const std::vector<const char*>* names;
    // The text of the attribute `name` (one of the row's texts), evaluated
    // or as written as the row says.
    const CYMString& Value(const char* name) const;
    // Value(name) evaluated now (for a row run on its texts as written).
    CYMString Evaluate(const char* name) const { return StringEvaluate(context, Value(name)); }
    // Launch (CXmlCarrierElement) with this run's variable and events.
    template <class Obj, class Start>
    int Launch(Start start) const {
      return CXmlCarrierElement::Launch<Obj>(context, holder, events, start);
    }
  };

 protected:
  explicit CXmlTableElement(ELEM_TYPE type);
  static const char* TagOf(ELEM_TYPE type);

 private:
  const SElementRow* m_row;
  std::vector<CYMString> m_texts;  // the row's texts as written
  CYMString m_raw;
};

template <ELEM_TYPE Type>
class CXmlTableElementT : public CXmlTableElement {
 public:
  MARKVM_ELEMENT_KIND(Type, TagOf(Type))
 public:
  CXmlTableElementT() : CXmlTableElement(Type) {}
};

using CXmlTCPServer = CXmlTableElementT<ELEM_TCP_SERVER>;
using CXmlTCPClient = CXmlTableElementT<ELEM_TCP_CLIENT>;
using CXmlUDPServer = CXmlTableElementT<ELEM_UDP_SERVER>;
using CXmlUDPClient = CXmlTableElementT<ELEM_UDP_CLIENT>;
using CXmlSSLTCPServer = CXmlTableElementT<ELEM_SSLTCP_SERVER>;
using CXmlSSLTCPClient = CXmlTableElementT<ELEM_SSLTCP_CLIENT>;
using CXmlSSLUDPServer = CXmlTableElementT<ELEM_SSLUDP_SERVER>;
using CXmlSSLUDPClient = CXmlTableElementT<ELEM_SSLUDP_CLIENT>;
using CXmlVTCPServer = CXmlTableElementT<ELEM_VTCP_SERVER>;
using CXmlVTCPClient = CXmlTableElementT<ELEM_VTCP_CLIENT>;
using CXmlSCTPServer = CXmlTableElementT<ELEM_SCTP_SERVER>;
using CXmlSCTPClient = CXmlTableElementT<ELEM_SCTP_CLIENT>;
using CXmlIPCServer = CXmlTableElementT<ELEM_IPC_SERVER>;
using CXmlIPCClient = CXmlTableElementT<ELEM_IPC_CLIENT>;
using CXmlShmIPCServer = CXmlTableElementT<ELEM_SHM_IPC_SERVER>;
using CXmlShmIPCClient = CXmlTableElementT<ELEM_SHM_IPC_CLIENT>;

// An attribute of a usage line and the example it shows.
using SUsage = std::pair<const char*, const char*>;

// The examples a usage line gives the three event names.
struct SEventExamples {
  const char* connected;
  const char* disconnected;
  const char* data;
};

// The examples the usage lines share.
constexpr SEventExamples kContextEvents{"context.connect", "context.disconnect", "context.dataevent"};
constexpr SEventExamples kInputEvents{"connectevent", "disconnectevent", "inputevent"};
constexpr SEventExamples kNoEventNames{nullptr, nullptr, nullptr};
constexpr SUsage kObjectParam{"object", "objectparam"};
constexpr SUsage kListenAddress{"listen", "local:port"};
inline const std::vector<SUsage> kTLSFiles{{"certfile", "certfile"}, {"keyfile", "keyfile"}};

// What one element made from a table differs in.
struct SElementRow {
  ELEM_TYPE type;
  const char* tag;
  const char* separator;  // between the attributes of the usage line
  // The usage line: `before`, the three event names (unless their examples
  // are null), then `after`.
  std::vector<SUsage> before;
  SEventExamples events;
  std::vector<SUsage> after;
  // The texts besides "object", in the order a run evaluates them (a run
  // without an engine fails before it evaluates any). Where
  // eventsAt is one of their places or their end, the three event names
  // are evaluated there, into SRun::events; with kNoEvents SRun::events
  // takes them from the texts of their names. With eventsAt kAsWritten the
  // start gets the texts as written ("object" as GetObjectText): nothing
  // is resolved, made or evaluated before it.
  std::vector<const char*> texts;
  size_t eventsAt;
  int refusedEmpty;  // the text whose empty value fails the run before its start, or -1
  int (*start)(const CXmlTableElement::SRun& run);
  CDataTypeBase* (*make)(CXmlContext* context) = nullptr;  // makes the object before the texts are evaluated
  const char* raw = nullptr;                               // a text kept as written for the start to read
  const char* announce = nullptr;                          // printed with the "object" text when a run begins
  const char* usageTag = nullptr;                          // the usage line's tag where it is not `tag`
};

// Adds a table of rows (of static storage) in which the elements find the
// row of their type; each table's source file adds its own when loaded.
bool AddElementRows(const SElementRow* rows, size_t count);

// SElementRow::eventsAt: no evaluation of the event names as one; the
// texts as written.
constexpr size_t kNoEvents = static_cast<size_t>(-1);
constexpr size_t kAsWritten = static_cast<size_t>(-2);

// A start: StartServer(the address of the first text, the texts at
// Extra...).
template <class Obj, size_t... Extra>
int ListenAtFirstText(const CXmlTableElement::SRun& run) {
  CYMInetAddr address;
  address.Set(run.values[0]);
  return run.Launch<Obj>([&](Obj* object) { return object->StartServer(address, run.values[Extra]...); });
}

// The usage line of an element: "<" + tag, then per attribute the
// separator, name="example", then " />".
CYMString ElementUsage(const char* tag, const char* separator,
                       const std::vector<std::pair<const char*, const char*>>& attributes);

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

}  // namespace markvm
