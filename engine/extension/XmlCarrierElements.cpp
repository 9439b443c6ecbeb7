/*
 * Starts the listeners and connectors of the network and local carriers from script elements. A
 * single class, CXmlTableElement, serves them through table rows that give the tag, the usage, the
 * attributes to read and a start function. The start tag stores raw texts; Execute evaluates them
 * in a fixed order into an SRun and passes that to the row's start function, which builds the
 * addresses and launches the object. Rows are registered while the library loads, and an element
 * looks its row up when it is constructed, so registration has to come first.
 */
#include "extension/XmlCarrierElements.h"

#include <cstring>

#include "extension/XmlElementExtManager.h"
#include "markvm/DataTypeObject.h"
#include "markvm/XmlContext.h"
#include "objects/CarrierServerObjs.h"
#include "osal/osal.h"
#include "runtime/MarkVm.h"

namespace markvm {

// The separator goes before each attribute and not between them, so the first one also parts the
// tag from its attributes. Values are put between the quotes as they are, with no escaping.
CYMString ElementUsage(const char* tag, const char* separator,
                       const std::vector<std::pair<const char*, const char*>>& attributes) {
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
  // The texts are kept unevaluated, so an element that runs several times sees the variables'
  // values of the moment at each run.
  m_object = attributes.GetParam("object");
  m_connectedEvent = attributes.GetParam("connected-event");
  m_disconnectedEvent = attributes.GetParam("disconnected-event");
  m_dataEvent = attributes.GetParam("data-event");
}

// The expressions are evaluated in this order, and the caller decides at what point among the
// other attributes that happens.
CXmlCarrierElement::SEvents CXmlCarrierElement::EvaluateEvents(CXmlContext* context) const {
  SEvents events;
  events.connected = StringEvaluate(context, m_connectedEvent);
  events.disconnected = StringEvaluate(context, m_disconnectedEvent);
  events.data = StringEvaluate(context, m_dataEvent);
  return events;
}

// ------------------------------------------------------------------ the carrier table

namespace {

using SRun = CXmlTableElement::SRun;

const char kFour[] = "    ";
// These are sample values for the help text; what an element reads is listed separately in its
// row.
const SUsage kBind{"bind", "local:port"};
const SUsage kServer{"server", "peer:port"};

CYMInetAddr InetAddr(const CYMString& text) {
  CYMInetAddr address;
  address.Set(text);
  return address;
}

// A port, job or service number: the evaluated text as an unsigned 32-bit
// number (0 for an empty text), its low 16 bits.
uint16_t Low16(const CYMString& text) { return static_cast<uint16_t>(StrToU32(text) & 0xFFFF); }

// StartConnect(peer of the first text, no time-out, the second text's
// address or none when it is empty, the texts at Extra...).
template <class Obj, size_t... Extra>
int Connect(const SRun& run) {
  // The indexes follow the row's list of texts, "server" first and "bind" second. The lambda
  // refers to these locals, so Launch has to call it before returning.
  const CYMInetAddr peer = InetAddr(run.values[0]);
  CYMInetAddr local = InetAddr(run.values[1]);
  CYMInetAddr* from = run.values[1].empty() ? nullptr : &local;
  return run.Launch<Obj>([&](Obj* object) {
    // Extra expands to further arguments: with 2, 3 the call also passes values[2] and values[3],
    // the certificate and key files of the TLS rows; with none, it ends at the local address.
    return object->StartConnect(peer, static_cast<CYMTimeValue*>(nullptr), from, run.values[Extra]...);
  });
}

// "idle-timeout" absent: the object's default; else whole seconds (a year
// at most), 0 for no limit.
int ListenUDP(const SRun& run) {
  // The value -1 marks an absent attribute, which keeps it apart from a written "0", meaning no
  // limit.
  int64_t idle = -1;
  if (!run.raw.empty()) {
    uint32_t seconds = 0;
    // The bound is 86400 * 366 = 31622400 seconds, itself still accepted. A bad number or a larger
    // one fails here, before Launch is called.
    if (CXmlElementExt::String2UInt32(run.context, run.raw, seconds) != CYM_OK || seconds > 86400u * 366) {
      return CYM_ERROR_FAILURE;
    }
    idle = seconds;
  }
  const CYMInetAddr address(run.values[0].c_str());
  return run.Launch<CUDPServerObj>([&](CUDPServerObj* object) {
    // The limit is set ahead of StartServer, so the server already has it when it begins to
    // listen.
    if (idle >= 0) object->SetIdleTimeout(idle);
    const long rv = object->StartServer(address);
    // The variable's name tells the object (no heap address is shown).
    if (rv == CYM_OK) osal_printf("CXmlUDPServer object=%s\n", run.holder->get_name().c_str());
    return rv;
  });
}

int ConnectVTCP(const SRun& run) {
  const CYMInetAddr peer = InetAddr(run.values[0]);
  return run.Launch<CVTCPServerObj>([&](CVTCPServerObj* object) { return object->StartConnector(peer); });
}

int ListenSCTP(const SRun& run) {
  const CYMInetAddr address = InetAddr(run.values[0]);
  // Only the low 16 bits of the port survive: "70000" becomes 70000 - 65536 = 4464, and an empty
  // text becomes 0.
  return run.Launch<CSCTPServerObj>(
      [&](CSCTPServerObj* object) { return object->StartServer(address, Low16(run.values[1])); });
}

// The texts: server, peer port, local port.
int ConnectSCTP(const SRun& run) {
  const CYMInetAddr peer = InetAddr(run.values[0]);
  return run.Launch<CSCTPServerObj>([&](CSCTPServerObj* object) {
    // The local port is passed ahead of the peer port, while the row lists them the other way
    // round; hence index 2 before index 1.
    return object->StartClient(peer, Low16(run.values[2]), Low16(run.values[1]), nullptr);
  });
}

int ListenIPC(const SRun& run) {
  const CYMIPCAddr address(run.values[0]);
  return run.Launch<CIPCServerObj>([&](CIPCServerObj* object) { return object->StartServer(address); });
}

int ConnectIPC(const SRun& run) {
  const CYMIPCAddr peer(run.values[0]);
  return run.Launch<CIPCServerObj>([&](CIPCServerObj* object) {
    // The call passes neither a time-out nor an address of its own; the casts give the null
    // arguments their pointer types.
    return object->StartConnect(peer, static_cast<CYMTimeValue*>(nullptr), static_cast<CYMIPCAddr*>(nullptr));
  });
}

int ListenShmIPC(const SRun& run) {
  const qmemipc::CYMShmIPCAddr address(Low16(run.values[0]), Low16(run.values[1]));
  return run.Launch<CShmIPCServerObj>([&](CShmIPCServerObj* object) { return object->StartServer(address); });
}

// The texts: local job and service number, peer job and service number.
// The own address counts only when both its numbers are non-zero.
int ConnectShmIPC(const SRun& run) {
  const qmemipc::CYMShmIPCAddr peer(Low16(run.values[2]), Low16(run.values[3]));
  qmemipc::CYMShmIPCAddr local(Low16(run.values[0]), Low16(run.values[1]));
  // With job "7" and an empty service number the second test sees 0, so no local address is passed
  // at all, not even a half-filled one.
  const bool withLocal = StrToU32(run.values[0]) != 0 && StrToU32(run.values[1]) != 0;
  return run.Launch<CShmIPCServerObj>([&](CShmIPCServerObj* object) {
    return object->StartConnect(peer, static_cast<CYMTimeValue*>(nullptr), withLocal ? &local : nullptr);
  });
}

// The columns are type, tag, help separator, usage before the events, event samples, usage after
// them, attributes to read, the text index at which events are evaluated, the index of a text that
// must not be empty (-1 for none) and the start function; the optional ones follow. Start
// functions address the texts by position, so reordering a list means changing them too: "listen",
// "certfile", "keyfile" goes with ListenAtFirstText at 1 and 2. The usage columns affect only the
// help.
const SElementRow kRows[] = {
    {ELEM_TCP_SERVER, "tcp-acceptor", kFour, {kObjectParam, kListenAddress}, kInputEvents, {}, {"listen"}, 1, 0,
     ListenAtFirstText<CTCPServerObj>},
    {ELEM_TCP_CLIENT, "tcp-connector", kFour, {kObjectParam, kBind, kServer}, kInputEvents, {}, {"server", "bind"}, 1,
     0, Connect<CTCPServerObj>},
    {ELEM_UDP_SERVER, "udp-acceptor", kFour, {kObjectParam, kListenAddress},
     {"connectevent", "disconnectevent", "dataevent"}, {}, {"listen"}, 1, 0, ListenUDP, nullptr, "idle-timeout"},
    {ELEM_UDP_CLIENT, "udp-connector", kFour, {kObjectParam, kBind, kServer}, kInputEvents, {}, {"server", "bind"}, 1,
     0, Connect<CUDPServerObj>, nullptr, nullptr, "CXmlUDPClient m_strobject="},
    {ELEM_SSLTCP_SERVER, "ssltcp-acceptor", kFour, {kObjectParam, kListenAddress}, kInputEvents, kTLSFiles,
     {"listen", "certfile", "keyfile"}, 1, 0, ListenAtFirstText<CSSLTCPServerObj, 1, 2>},
    {ELEM_SSLTCP_CLIENT, "ssltcp-connector", kFour, {kObjectParam, kBind, kServer}, kInputEvents, kTLSFiles,
     {"server", "bind", "certfile", "keyfile"}, 1, 0, Connect<CSSLTCPServerObj, 2, 3>},
    {ELEM_SSLUDP_SERVER, "ssludp-acceptor", kFour, {kObjectParam, kListenAddress}, kInputEvents, kTLSFiles,
     {"listen", "certfile", "keyfile"}, 1, 0, ListenAtFirstText<CSSLUDPServerObj, 1, 2>},
    {ELEM_SSLUDP_CLIENT, "ssludp-connector", kFour, {kObjectParam, kBind, kServer}, kInputEvents, kTLSFiles,
     {"server", "bind", "certfile", "keyfile"}, 1, -1, Connect<CSSLUDPServerObj, 2, 3>},
    {ELEM_VTCP_SERVER, "vtcp-acceptor", kFour, {kObjectParam, kListenAddress}, kInputEvents, {}, {"listen"}, 1, -1,
     ListenAtFirstText<CVTCPServerObj>},
    {ELEM_VTCP_CLIENT, "vtcp-connector", kFour, {kObjectParam, kBind, kServer}, kInputEvents, {}, {"server"}, 1,
     -1, ConnectVTCP},
    {ELEM_SCTP_SERVER, "sctp-acceptor", kFour, {{"listen", "10.1.1.1:600"}, {"local-port", "4600"}},
     kContextEvents, {}, {"listen", "local-port"}, 1, -1, ListenSCTP},
    {ELEM_SCTP_CLIENT, "sctp-connector", kFour,
     {{"server", "10.1.1.1:600"}, {"bind", "10.1.1.1:222"}, {"local-port", "4444"}, {"peer-port", "5555"}},
     kContextEvents, {}, {"server", "peer-port", "local-port"}, 1, -1, ConnectSCTP},
    {ELEM_IPC_SERVER, "ipc-acceptor", " ", {{"object", "context.contextobject"}, {"listen", "context.path"}},
     kContextEvents, {}, {"listen"}, 1, -1, ListenIPC},
    {ELEM_IPC_CLIENT, "ipc-connector", " ", {{"server", "context.path"}}, kContextEvents, {}, {"server"}, 1, -1,
     ConnectIPC},
    {ELEM_SHM_IPC_SERVER, "shmipc-acceptor", kFour,
     {{"object", "context.object"}, {"local_jno", "context.jno"}, {"local_serviceno", "context.serviceno"}},
     kContextEvents, {}, {"local_jno", "local_serviceno"}, 2, -1, ListenShmIPC},
    {ELEM_SHM_IPC_CLIENT, "shmipc-connector", kFour,
     {{"object", "context.object"}, {"peer_jno", "context.jno"}, {"peer_serviceno", "context.serviceno"},
      {"local_jno", "context.jno"}, {"local_serviceno", "context.serviceno"}},
     kContextEvents, {}, {"local_jno", "local_serviceno", "peer_jno", "peer_serviceno"}, 4, -1, ConnectShmIPC},
};

// The variable exists for its initializer, which registers the rows during loading. It stands
// after kRows because objects in one file are initialized in the order they are written.
const bool s_carrierRows = AddElementRows(kRows, sizeof kRows / sizeof kRows[0]);

}  // namespace

// ------------------------------------------------------------------ the element made from a row

namespace {

// The rows are borrowed, not copied, so an array given here has to live as long as elements use
// it.
struct STable {
  const SElementRow* rows;
  size_t count;
};

// The list is a local static so that it is constructed on first use, even if another file's
// initializer registers rows before this file's statics are set up.
std::vector<STable>& Tables() {
  static std::vector<STable> tables;
  return tables;
}

// Gives the placeholder row a callable start, so Execute can call it without testing for null.
int Refuse(const CXmlTableElement::SRun&) { return CYM_ERROR_FAILURE; }

// The search follows the order of registration, so the first row with the type wins. The reference
// points into the registered array and not into the vector, and stays valid when more tables are
// added.
const SElementRow& RowOf(ELEM_TYPE type) {
  for (const STable& table : Tables()) {
    for (size_t i = 0; i < table.count; ++i) {
      if (table.rows[i].type == type) return table.rows[i];
    }
  }
  // An element's type has a row once the library is loaded; before, an
  // element reads nothing and its runs fail.
  static const SElementRow kNone{type, "", "", {}, {}, {}, {}, kNoEvents, -1, Refuse};
  return kNone;
}

}  // namespace

// The result carries no information; it lets a static variable's initializer make the call.
bool AddElementRows(const SElementRow* rows, size_t count) {
  Tables().push_back({rows, count});
  return true;
}

// Names and values run in parallel, and the size test covers a list of values that is still being
// filled. The reference points into that list, so it must not be kept across a later push_back.
const CYMString& CXmlTableElement::SRun::Value(const char* name) const {
  for (size_t i = 0; i < names->size(); ++i) {
    if (i < values.size() && std::strcmp((*names)[i], name) == 0) return values[i];
  }
  static const CYMString kNone;
  return kNone;  // not reached: a start reads only its row's texts
}

// The size of m_texts is taken from m_row, so m_row must be declared first in the class. Sizing it
// here also means that an element run without a start tag has an empty text for each attribute,
// and Execute's indexing stays within range.
CXmlTableElement::CXmlTableElement(ELEM_TYPE type) : m_row(&RowOf(type)), m_texts(m_row->texts.size()) {}

// For a type without a registered row this is the placeholder's empty tag.
const char* CXmlTableElement::TagOf(ELEM_TYPE type) { return RowOf(type).tag; }

// The base class reads the object and the three events; the loop adds what the row lists. The raw
// attribute is kept apart because the start function evaluates it itself and can tell whether it
// was written.
void CXmlTableElement::OnStartElement(const XMLParams& attributes) {
  CXmlCarrierElement::OnStartElement(attributes);
  for (size_t i = 0; i < m_texts.size(); ++i) m_texts[i] = attributes.GetParam(m_row->texts[i]);
  if (m_row->raw) m_raw = attributes.GetParam(m_row->raw);
}

CYMString CXmlTableElement::GetHelp() const {
  std::vector<SUsage> usage = m_row->before;
  // A row without a connected sample shows none of the three events in its usage.
  if (m_row->events.connected) {
    usage.push_back({"connected-event", m_row->events.connected});
    usage.push_back({"disconnected-event", m_row->events.disconnected});
    usage.push_back({"data-event", m_row->events.data});
  }
  usage.insert(usage.end(), m_row->after.begin(), m_row->after.end());
  return ElementUsage(m_row->usageTag ? m_row->usageTag : m_row->tag, m_row->separator, usage);
}

// Comparing row pointers also compares the types, since RowOf gives the same row for the same
// type.
bool CXmlTableElement::operator==(const CXmlTableElement& other) const {
  return m_row == other.m_row && m_texts == other.m_texts && m_raw == other.m_raw && m_object == other.m_object &&
         m_connectedEvent == other.m_connectedEvent && m_disconnectedEvent == other.m_disconnectedEvent &&
         m_dataEvent == other.m_dataEvent;
}

int CXmlTableElement::Execute(CXmlContext* context) {
  // This prints the attribute as written and comes before the checks, so the line appears even
  // when the run then fails.
  if (m_row->announce) osal_printf("%s%s\n", m_row->announce, m_object.c_str());
  SRun run{this, context, nullptr, nullptr, {}, {}, m_raw, &m_row->texts};
  // Such a row gets its texts unevaluated, with no holder and no check of the context, so its
  // start function has to do both the checking and the evaluating.
  if (m_row->eventsAt == kAsWritten) {
    run.values = m_texts;
    return m_row->start(run);
  }
  if (!context || !context->get_Engine()) return CYM_ERROR_FAILURE;
  if (String2Object(context, m_object, run.holder) != CYM_OK) return CYM_ERROR_FAILURE;
  // The object is made before the texts are evaluated, and from here on a failure in this method
  // has to release it.
  if (m_row->make && !(run.made = m_row->make(context))) return CYM_ERROR_FAILURE;
  // The loop goes one step past the last text so that events can also come after all of them. With
  // one text and events at 1, step 0 evaluates the text and step 1 the events; with three texts,
  // the events fall between the first and the second.
  for (size_t i = 0; i <= m_texts.size(); ++i) {
    if (i == m_row->eventsAt) run.events = EvaluateEvents(context);
    if (i < m_texts.size()) run.values.push_back(StringEvaluate(context, m_texts[i]));
  }
  // Here the row lists the events among its own texts, so they were evaluated in the loop and are
  // now picked out by name.
  if (m_row->eventsAt == kNoEvents) {
    run.events.connected = run.Value("connected-event");
    run.events.disconnected = run.Value("disconnected-event");
    run.events.data = run.Value("data-event");
  }
  // The evaluated value is tested, not the written one: a "server" naming a variable that holds an
  // empty text is refused as well.
  if (m_row->refusedEmpty >= 0 && run.values[static_cast<size_t>(m_row->refusedEmpty)].empty()) {
    // The start function, which would have received the made object, is not reached on this path,
    // so the object is released here.
    if (run.made) run.made->DestroyGC();
    return CYM_ERROR_FAILURE;
  }
  return m_row->start(run);
}

// Each tag repeats the one in its row, so the two have to change together. A new carrier needs a
// row as well as a line here: without the row, RowOf gives the placeholder and the element's runs
// fail.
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
