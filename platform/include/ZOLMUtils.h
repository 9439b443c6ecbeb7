// Library start-up, the installation root and the folders below it, local
// link addresses, job numbers, environment references, text formatting,
// the library search path and JSON files.
//
// Every deliverable finds its files below one installation root named by the
// environment variable ZOLM_ROOT. Results are CYM_OK for success and
// CYM_ERROR_FAILURE for failure unless said otherwise; a failure changes no
// output argument.
#pragma once

#include <json/json.h>

#include <cstdarg>
#include <cstdint>

#include "ZOLMShareMemory.h"
#include "moxbase/moxbase.h"
#include "qmemipc/qmemipc.h"
#include "qpipe/qpipe.h"

namespace zolm {
namespace utils {

// Initialises the library from the installation root and hands the real
// "system" folder to the shared-memory IPC manager: CYM_ERROR_FAILURE without a
// root or when that folder does not exist. May be called again.
int ZOLMLibInit();
int ZOLMLibUnInit();

// Real path of ZOLM_ROOT without a trailing "/"; "" when unset or missing.
CYMString GetZOLMRoot();
// GetZOLMRoot() followed by "/system" or "/bin"; "" without a root.
CYMString GetZOLMRootSystem();
CYMString GetZOLMRootBin();
// ZOLM_ROOT as written (not resolved) followed by "/libs", "/logs" or
// "/config"; "" when unset or empty.
CYMString GetZOLMRootlibs();
CYMString GetZOLMRootLogs();
CYMString GetZOLMRootConfig();

// The local address the host would use to reach `remote` (nothing is sent).
CYMInetAddr GetLocalIPAddr(const CYMInetAddr& remote);

// Job numbers: low + high * 65536.
inline uint32_t MakeJno(uint16_t low, uint16_t high) {
  return static_cast<uint32_t>(low) | (static_cast<uint32_t>(high) << 16);
}
inline void FromJno(uint32_t value, uint16_t& low, uint16_t& high) {
  low = static_cast<uint16_t>(value & 0xFFFF);
  high = static_cast<uint16_t>(value >> 16);
}

// The fast-local-IPC endpoint of the pair (a, b): <system>/zolm/ipc/<b>_<a>.
// The folders are created on the way.
int ZOLMCreateIPCAddr(uint16_t a, uint16_t b, CYMIPCAddr& addr);
// The inverse; CYM_ERROR_FAILURE when the path is not an endpoint file of that
// folder.
int ZOLMFromIPCAddr(uint16_t& a, uint16_t& b, const CYMIPCAddr& addr);

// 32-bit keys of link addresses. A local-socket endpoint gives its second
// number (b) in the low and its first (a) in the high 16 bits, 0 when the
// path is no endpoint file; an inet address always gives 0.
uint32_t GetHashKey(const CYMIPCAddr& addr);
uint32_t GetHashKey(const CYMInetAddr& addr);
// A shared-memory IPC address: job number low, service number high.
uint32_t GetHashKey(const qmemipc::CYMShmIPCAddr& addr);

// The process-wide IPC managers' factories, their results unchanged. The
// fast-IPC ones release what `out` held and make stream (type 1) objects.
int CreateShmIPCClient(CYMAutoPtr<qmemipc::IYMShmIPCConnector>& out);
int CreateShmIPCServer(CYMAutoPtr<qmemipc::IYMShmIPCAcceptor>& out);
int CreateIPCClient(CYMAutoPtr<qpipe::IYMIPCConnector>& out);
int CreateIPCServer(CYMAutoPtr<qpipe::IYMIPCAcceptor>& out);

// A named shared-memory segment of `size` bytes, created or attached: CYM_OK
// and `out` holding the only reference; CYM_ERROR_FAILURE when the size is 0,
// the name is empty or the segment cannot be made (the object is then destroyed
// and `out` is left as it was).
int CreateMemory(CYMAutoPtr<CZOLMShareMemory>& out, const CYMString& name, uint32_t size);

// Expands one reference: ${NAME}rest becomes the value of NAME followed by
// rest (whatever stands before the "{" is dropped). A text without both
// braces is returned unchanged; a "}" before the first "{" gives "".
CYMString GetEnvToString(const CYMString& text);

// Number of characters the format would produce.
int c_vscprintf(const char* format, va_list args);
// The formatted text; "" when it would be empty or cannot be made.
CYMString VAToString(const char* format, va_list args);

// Appends ":" and `dir` to LD_LIBRARY_PATH, or sets it to `dir` when it is
// unset or empty. Always 0.
int SetLDLibraryPath(const CYMString& dir);

// Reads and parses a JSON file (comments allowed and kept).
int zolm_read_json(const CYMString& path, Json::Value& value);
// Creates or truncates the file and writes the value in styled form.
int zolm_write_json(const CYMString& path, const Json::Value& value);

// The text Json::Value::toStyledString gives, from a writer this thread
// made once (the library's default writer settings): building the writer's
// settings costs more than writing a small value. An object of plain
// strings (a process's parameters) is written without the writer.
std::string zolm_styled_json(const Json::Value& value);
// Parses [begin, end) with the library's default reader settings, with a
// reader this thread made once; false with the reader's messages in
// `errors` (when given) on bad text. Like the reader, it throws on text
// nested deeper than its stack limit.
bool zolm_parse_json(const char* begin, const char* end, Json::Value& value, std::string* errors = nullptr);

}  // namespace utils
}  // namespace zolm
