// Basic types and the result codes shared by every library of the system.
#pragma once

#include <cstddef>
#include <cstdint>

namespace moxbase {

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint64_t QWORD;

// Result codes: integers, never exceptions.
constexpr int CYM_OK = 0;
constexpr int CYM_ERROR_FAILURE = 10001;
constexpr int CYM_ERROR_NOT_INITIALIZED = 10002;   // not open, no transport, no reactor
constexpr int CYM_ERROR_ALREADY_INITIALIZED = 10003;
constexpr int CYM_ERROR_NOT_SUPPORTED = 10004;
constexpr int CYM_ERROR_NOT_FOUND = 10005;
constexpr int CYM_ERROR_STREAM = 10006;
constexpr int CYM_ERROR_OUT_OF_MEMORY = 10007;
constexpr int CYM_ERROR_INVALID_ARG = 10008;
constexpr int CYM_ERROR_STOPPING = 10009;
constexpr int CYM_ERROR_NAME_NOT_FOUND = 10011;
constexpr int CYM_ERROR_FOUND = 10012;             // already registered / duplicate
constexpr int CYM_ERROR_PARTIAL_DATA = 10013;      // part taken: wait for OnSend
constexpr int CYM_ERROR_NETWORK_SOCKET_ERROR = 20001;
constexpr int CYM_ERROR_NETWORK_CONNECT_ERROR = 20005;
constexpr int CYM_ERROR_NETWORK_CONNECT_TIMEOUT = 20006;

inline bool CYM_SUCCEEDED(long rv) { return rv == CYM_OK; }
inline bool CYM_FAILED(long rv) { return rv != CYM_OK; }

// Shared-library suffix used where the system builds a plug-in's file name.
#define CYM_DLL_SUFFIX ".so"

}  // namespace moxbase
