// Basic types and the result codes shared by every library of the system.
#pragma once

#include <cstddef>
#include <cstdint>

namespace moxbase {

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint64_t QWORD;

// Result codes: integers, never exceptions. One list for every library of
// the system, grouped by range; CYMResultToString names any of them.

// Success.
constexpr int CYM_OK = 0;

// 10001-10099: general.
// The operation failed for a reason the code does not name.
constexpr int CYM_ERROR_FAILURE = 10001;
// Not open, no transport, no reactor: nothing to work on (yet or any more).
constexpr int CYM_ERROR_NOT_INITIALIZED = 10002;
// Already started, listening or open.
constexpr int CYM_ERROR_ALREADY_INITIALIZED = 10003;
// This object or build does not offer the operation.
constexpr int CYM_ERROR_NOT_SUPPORTED = 10004;
// The object the operation needs is not there (an event found no target).
constexpr int CYM_ERROR_NOT_FOUND = 10005;
// A stream or file could not be read or written.
constexpr int CYM_ERROR_STREAM = 10006;
// Memory or another resource could not be allocated.
constexpr int CYM_ERROR_OUT_OF_MEMORY = 10007;
// An argument is null, out of range or otherwise unusable.
constexpr int CYM_ERROR_INVALID_ARG = 10008;
// The object or thread is stopping and takes no more work.
constexpr int CYM_ERROR_STOPPING = 10009;
// No entry carries the given name.
constexpr int CYM_ERROR_NAME_NOT_FOUND = 10011;
// Already registered: a duplicate.
constexpr int CYM_ERROR_FOUND = 10012;
// Part of the data was taken (or none): send the rest after OnSend.
constexpr int CYM_ERROR_PARTIAL_DATA = 10013;

// 20001-20099: network.
// A socket operation failed, or the reactor closed the socket.
constexpr int CYM_ERROR_NETWORK_SOCKET_ERROR = 20001;
// A connect was refused or failed.
constexpr int CYM_ERROR_NETWORK_CONNECT_ERROR = 20005;
// A connect or handshake did not complete in time.
constexpr int CYM_ERROR_NETWORK_CONNECT_TIMEOUT = 20006;

// The constant's name of a result code ("CYM_ERROR_FAILURE"), or
// "CYM_UNKNOWN_RESULT" for a number this list does not hold.
constexpr const char* CYMResultToString(long rv) {
  switch (rv) {
    case CYM_OK: return "CYM_OK";
    case CYM_ERROR_FAILURE: return "CYM_ERROR_FAILURE";
    case CYM_ERROR_NOT_INITIALIZED: return "CYM_ERROR_NOT_INITIALIZED";
    case CYM_ERROR_ALREADY_INITIALIZED: return "CYM_ERROR_ALREADY_INITIALIZED";
    case CYM_ERROR_NOT_SUPPORTED: return "CYM_ERROR_NOT_SUPPORTED";
    case CYM_ERROR_NOT_FOUND: return "CYM_ERROR_NOT_FOUND";
    case CYM_ERROR_STREAM: return "CYM_ERROR_STREAM";
    case CYM_ERROR_OUT_OF_MEMORY: return "CYM_ERROR_OUT_OF_MEMORY";
    case CYM_ERROR_INVALID_ARG: return "CYM_ERROR_INVALID_ARG";
    case CYM_ERROR_STOPPING: return "CYM_ERROR_STOPPING";
    case CYM_ERROR_NAME_NOT_FOUND: return "CYM_ERROR_NAME_NOT_FOUND";
    case CYM_ERROR_FOUND: return "CYM_ERROR_FOUND";
    case CYM_ERROR_PARTIAL_DATA: return "CYM_ERROR_PARTIAL_DATA";
    case CYM_ERROR_NETWORK_SOCKET_ERROR: return "CYM_ERROR_NETWORK_SOCKET_ERROR";
    case CYM_ERROR_NETWORK_CONNECT_ERROR: return "CYM_ERROR_NETWORK_CONNECT_ERROR";
    case CYM_ERROR_NETWORK_CONNECT_TIMEOUT: return "CYM_ERROR_NETWORK_CONNECT_TIMEOUT";
    default: return "CYM_UNKNOWN_RESULT";
  }
}

inline bool CYM_SUCCEEDED(long rv) { return rv == CYM_OK; }
inline bool CYM_FAILED(long rv) { return rv != CYM_OK; }

// Shared-library suffix used where the system builds a plug-in's file name.
#define CYM_DLL_SUFFIX ".so"

}  // namespace moxbase
