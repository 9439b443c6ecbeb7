// The built-in extension tags. A row names the tag, the type its element
// answers and the name it gives in diagnostics; the element's class takes
// the row over with MARKVM_EXTENSION_ELEMENT in its own source file (see
// XmlElementExtManager.h), so this table does not change when it does.
#include "extension/XmlElementExtManager.h"

namespace markvm {

namespace {

const CXmlElementExtManager::SRow kRows[] = {
    // Thread elements. "active-thread" is offered twice: the second is
    // refused as a duplicate.
    {"active-thread", ELEM_ACTIVE_THREAD, "active-thread"},
    {"active-thread", ELEM_ACTIVE_THREAD, "active-thread"},
    {"deactive-thread", ELEM_DEACTIVE_THREAD, "deactive-thread"},
    {"new-thread", ELEM_SPAWN_LANE, "new-thread"},
    {"delete-thread", ELEM_DELETE_THREAD, "delete-thread"},
    // Command, event, file and assignment elements.
    {"post-event", ELEM_POST_EVENT, "post-event"},
    {"copy-file", ELEM_COPY_FILE, "copy-file"},
    {"copy-folder", ELEM_COPY_FOLDER, "copy-folder"},
    {"exec", ELEM_COMMAND, "exec"},
    {"assign", ELEM_ASSIGN, "assign"},
    // HTTP and WebSocket elements.
    {"http-get", ELEM_HTTP_GET, "http-get"},
    {"http-client", ELEM_HTTP_CLIENT, "http-client"},
    {"http-server", ELEM_HTTP_SERVER, "http-server"},
    {"http-request", ELEM_HTTP_REQUEST, "http-request"},
    {"http-response", ELEM_HTTP_RESPONSE, "http-response"},
    {"http-disconnect", ELEM_HTTP_DISCONNECT, "http-disconnect"},
    {"websocket-request", ELEM_WEBSOCKET_REQUEST, "websocket-request"},
    {"websocket-accept", ELEM_WEBSOCKET_ACCEPT, "websocket-accept"},
    {"websocket-sendtext", ELEM_WEBSOCKET_SEND_TEXT, "websocket-sendtext"},
    {"https-server", ELEM_HTTPS_SERVER, "https-server"},
    {"https-client", ELEM_HTTPS_CLIENT, "https-connector"},
    // HTTP/2 elements.
    {"http2-client", ELEM_HTTP2_CLIENT, "http2-client"},
    {"http2-server", ELEM_HTTP2_SERVER, "http2-server"},
    {"http2-request", ELEM_HTTP2_REQUEST, "http2-request"},
    {"http2-response", ELEM_HTTP2_RESPONSE, "http2-response"},
    {"http2-get-stream", ELEM_HTTP2_GET_STREAM, "http2-get-stream"},
    {"http2-create-stream", ELEM_HTTP2_CREATE_STREAM, "http2-create-stream"},
    {"http2-destroy-stream", ELEM_HTTP2_DESTROY_STREAM, "http2-destroy-stream"},
    // NETCONF endpoints.
    {"netconf-callhome-connector", ELEM_NETCONF_CALL_HOME_CLIENT, "netconf-callhome-connector"},
    {"netconf-callhome-acceptor", ELEM_NETCONF_CALL_HOME_SERVER, "netconf-callhome-acceptor"},
    {"netconf-connector", ELEM_NETCONF_CLIENT, "netconf-connector"},
    {"netconf-acceptor", ELEM_NETCONF_SERVER, "netconf-acceptor"},
    // Connectors and acceptors of every carrier (the SSH ones with the
    // NETCONF elements).
    {"tcp-connector", ELEM_TCP_CLIENT, "tcp-connector"},
    {"udp-connector", ELEM_UDP_CLIENT, "udp-connector"},
    {"ssh-connector", ELEM_SSH_CLIENT, "ssh-connector"},
    {"sctp-connector", ELEM_SCTP_CLIENT, "sctp-connector"},
    {"ssltcp-connector", ELEM_SSLTCP_CLIENT, "ssltcp-connector"},
    {"ssludp-connector", ELEM_SSLUDP_CLIENT, "ssludp-connector"},
    {"vtcp-connector", ELEM_VTCP_CLIENT, "vtcp-connector"},
    {"ipc-connector", ELEM_IPC_CLIENT, "ipc-connector"},
    {"shmipc-connector", ELEM_SHM_IPC_CLIENT, "shmipc-connector"},
    {"shmipc-acceptor", ELEM_SHM_IPC_SERVER, "shmipc-acceptor"},
    {"tcp-acceptor", ELEM_TCP_SERVER, "tcp-acceptor"},
    {"udp-acceptor", ELEM_UDP_SERVER, "udp-acceptor"},
    {"ssh-acceptor", ELEM_SSH_SERVER, "ssh-acceptor"},
    {"sctp-acceptor", ELEM_SCTP_SERVER, "sctp-acceptor"},
    {"ssltcp-acceptor", ELEM_SSLTCP_SERVER, "ssltcp-acceptor"},
    {"ssludp-acceptor", ELEM_SSLUDP_SERVER, "ssludp-acceptor"},
    {"vtcp-acceptor", ELEM_VTCP_SERVER, "vtcp-acceptor"},
    {"ipc-acceptor", ELEM_IPC_SERVER, "ipc-acceptor"},
    // Generic network elements.
    {"send", ELEM_DELIVERY, "send"},
    {"disconnect", ELEM_DISCONNECT, "disconnect"},
    {"release-object", ELEM_RELEASE_OBJECT, "release-object"},
    // Database elements.
    {"sqlite-open", ELEM_SQLITE_OPEN, "db-open"},
    {"sqlite-close", ELEM_SQLITE_CLOSE, "db-close"},
    {"sqlite-exec-sql", ELEM_SQLITE_EXEC_SQL, "db-exec-sql"},
    {"netconf-send", ELEM_NETCONF_SEND, "netconf-send"},
    // Python and dynamic libraries.
    {"python-enable", ELEM_PYTHON_ENABLE, "python-enable"},
    {"python-disable", ELEM_PYTHON_DISABLE, "python-disable"},
    {"freelibrary", ELEM_FREE_LIBRARY, "freelibrary"},
    {"loadlibrary", ELEM_LOAD_LIBRAY, "loadlibrary"},
};
static_assert(sizeof(kRows) / sizeof(kRows[0]) == 61, "sixty built-in tags, \"active-thread\" twice");

// The elements written against the module interface, registered in the
// process-wide register in this order.
const char* const kBuiltins[] = {
    "netconf-auth-response", "netconf-disconnect", "ssh-auth-response", "ssh-disconnect", "ssh-send",
};

}  // namespace

const CXmlElementExtManager::SRow* CXmlElementExtManager::Rows(size_t& count) {
  count = sizeof(kRows) / sizeof(kRows[0]);
  return kRows;
}

const char* const* CXmlElementExtManager::BuiltinTags(size_t& count) {
  count = sizeof(kBuiltins) / sizeof(kBuiltins[0]);
  return kBuiltins;
}

}  // namespace markvm
