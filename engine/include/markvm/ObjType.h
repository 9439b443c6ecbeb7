// Kind numbers of the engine's value objects.
#pragma once

#include <cstdint>

namespace markvm {

// Numbers 0 to 52 have a name in the kind table; 53 to 82 are the engine's
// service objects (network, database and dynamic-library objects), which pass
// their own type names. OBJ_MAX is the number of kinds and means "no kind".
enum OBJType : int32_t {
  OBJ_ERRORTYPE = 0,
  OBJ_VARIABLE = 1,
  OBJ_EVENT = 2,
  OBJ_VM = 3,
  OBJ_CONTEXT = 4,
  OBJ_MSGBLOCK = 5,
  OBJ_CLASS = 6,
  OBJ_INT8 = 7,
  OBJ_INT16 = 8,
  OBJ_INT32 = 9,
  OBJ_INT64 = 10,
  OBJ_UINT8 = 11,
  OBJ_UINT16 = 12,
  OBJ_UINT32 = 13,
  OBJ_UINT64 = 14,
  OBJ_LONG = 15,
  OBJ_STRING = 16,
  OBJ_OBJECT = 17,
  OBJ_DOUBLE = 18,
  OBJ_BOOLEAN = 19,
  OBJ_HASHMAP = 20,
  OBJ_HASHMAP_ITERATOR = 21,
  OBJ_LIST = 22,
  OBJ_LIST_ITERATOR = 23,
  OBJ_QUEUE = 24,
  OBJ_STACK = 25,
  OBJ_VECTOR = 26,
  OBJ_VECTOR_ITERATOR = 27,
  OBJ_LONGVECTOR = 28,
  OBJ_LONGVECTOR_ITERATOR = 29,
  OBJ_ARRAY = 30,
  OBJ_ARRAY_ITERATOR = 31,
  OBJ_LONGMAP = 32,
  OBJ_LONGMAP_ITERATOR = 33,
  OBJ_STRINGMAP = 34,
  OBJ_STRINGMAP_ITERATOR = 35,
  OBJ_STRINGSTRING = 36,
  OBJ_STRINGSTRING_ITERATOR = 37,
  OBJ_STRINGLONG = 38,
  OBJ_STRINGLONG_ITERATOR = 39,
  OBJ_LONGLONG = 40,
  OBJ_LONGLONG_ITERATOR = 41,
  OBJ_LONGSTRING = 42,
  OBJ_LONGSTRING_ITERATOR = 43,
  OBJ_BYTES = 44,
  OBJ_PAIR = 45,
  OBJ_PARAMS = 46,
  OBJ_POINTER = 47,
  OBJ_PYVARIABLE = 48,
  OBJ_TIMEROBJ = 49,
  OBJ_WAITTIMER = 50,
  OBJ_SESSION = 51,
  OBJ_NULL = 52,
  OBJ_FIRST_SERVICE = 53,  // first kind of the service objects
  // The service objects; 56, 58, 60, 62, 64, 66, 68, 71, 73, 77, 78 and 79
  // are given to none.
  OBJ_UDP_SERVER = 53,       // "udp"
  OBJ_DB = 54,               // "db"
  OBJ_VTCP_SERVER = 55,      // "vtcpserver"
  OBJ_SCTP_SERVER = 57,      // "sctpserver"
  OBJ_SHMIPC_SERVER = 59,    // "shmipc"
  OBJ_TCP_SERVER = 61,       // "tcpserver"
  OBJ_SSH_SERVER = 63,       // "sshserver"
  OBJ_SSLTCP_SERVER = 65,    // "ssltcpserver"
  OBJ_SSLUDP_SERVER = 67,    // "ssludpserver"
  OBJ_TRANSPORT = 69,        // "transport": every link of a server object
  OBJ_NETCONF_CLIENT = 70,   // "netconfclient"
  OBJ_HTTP2_STREAM = 72,     // "http2stream"
  OBJ_HTTP2_SERVER = 74,     // "http2server"
  OBJ_HTTP_CLIENT = 75,      // "httpclient"
  OBJ_HTTP_SERVER = 76,      // "httpserver"
  OBJ_IPC_SERVER = 80,       // "ipcserver"
  OBJ_REGISTER_OBJECT = 81,  // "registerobject": a module's object
  OBJ_DLL = 82,              // "dll"
  OBJ_MAX = 83,
};

}  // namespace markvm
