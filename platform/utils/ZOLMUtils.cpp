/*
 * Gathers the library's process-wide helpers: folders under ZOLM_ROOT, local socket paths, shared
 * memory, environment text and JSON. ZOLMLibInit resolves the system folder and hands it to the
 * shared-memory manager, and a mutex keeps it apart from ZOLMLibUnInit. ZOLMCreateIPCAddr and
 * ZOLMFromIPCAddr are inverses and must agree on folder, name format and number order, because the
 * hash key of an IPC address comes from the parsed path. The JSON file functions work on whole
 * files, while the in-memory ones reuse one reader or writer per thread.
 */
#include "ZOLMUtils.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>

namespace zolm {
namespace utils {

namespace {

// Library-wide state: set by ZOLMLibInit, read by the IPC set-up.
bool g_initialised = false;
// Written under g_initMutex. It keeps its value through ZOLMLibUnInit, which clears just
// g_rootText.
CYMString g_systemPath;
CYMString g_rootText;  // the ZOLM_ROOT text g_systemPath was resolved from
std::mutex g_initMutex;

// An empty root stays empty, so callers can see that there is none. The root "/" is special so
// that "/system" comes out and not "//system".
CYMString JoinRoot(const CYMString& root, const char* sub) {
  if (root.empty()) return CYMString();
  if (root == "/") return CYMString(sub);
  return root + sub;
}

// Takes the variable as typed, with no link resolution and no trimming: "/srv/z/" with "/logs"
// gives "/srv/z//logs".
CYMString RawRootWith(const char* sub) {
  CYMString root = OSAL_GetEnv("ZOLM_ROOT");
  if (root.empty()) return CYMString();
  return root + sub;
}

}  // namespace

int ZOLMLibInit() {
  std::lock_guard<std::mutex> lock(g_initMutex);
  g_initialised = true;
  // Every attach calls this: once the system folder of the root named now
  // was resolved and handed to the shared-memory manager (and nobody moved
  // the manager elsewhere since), there is nothing to do again.
  const CYMString rootText = OSAL_GetEnv("ZOLM_ROOT");
  // The shortcut holds only while the root text, the manager's folder and the folder on disk all
  // still fit. A folder deleted since then sends the call through the full resolution again.
  if (!rootText.empty() && !g_systemPath.empty() && rootText == g_rootText &&
      qmemipc::CYMShmIPCManager::Instance()->GetShmIPCSystemDir() == g_systemPath &&
      access(g_systemPath.c_str(), F_OK) == 0)
    return CYM_OK;
  CYMString system = GetZOLMRootSystem();
  if (system.empty()) return CYM_ERROR_FAILURE;
  CYMString real = OSAL_GetRealPath(system.c_str());
  if (real.empty()) {
    CYM_TRACE(0, "ZOLMLibInit, no system folder " << system);
    return CYM_ERROR_FAILURE;
  }
  qmemipc::CYMShmIPCManager::Instance()->SetShmIPCSystemDir(real);
  // Stored after the last failure exit, so a failed attempt keeps the previous values and the next
  // call tries again.
  g_systemPath = real;
  g_rootText = rootText;
  return CYM_OK;
}

int ZOLMLibUnInit() {
  std::lock_guard<std::mutex> lock(g_initMutex);
  g_initialised = false;
  // Enough to defeat the shortcut in ZOLMLibInit, which needs a non-empty root text equal to this
  // one.
  g_rootText.clear();
  return CYM_OK;
}

// The trimming stops at one character, so "/srv/z/" becomes "/srv/z" while "/" survives for
// JoinRoot to handle.
CYMString GetZOLMRoot() {
  CYMString real = OSAL_GetRealPath(OSAL_GetEnv("ZOLM_ROOT").c_str());
  while (real.size() > 1 && real.back() == '/') real.pop_back();
  return real;
}

CYMString GetZOLMRootSystem() { return JoinRoot(GetZOLMRoot(), "/system"); }
CYMString GetZOLMRootBin() { return JoinRoot(GetZOLMRoot(), "/bin"); }
// This folder and the next two keep ZOLM_ROOT as typed, so their text can differ from the resolved
// system and bin paths when the root is a link.
CYMString GetZOLMRootlibs() { return RawRootWith("/libs"); }
CYMString GetZOLMRootLogs() { return RawRootWith("/logs"); }
CYMString GetZOLMRootConfig() { return RawRootWith("/config"); }

CYMInetAddr GetLocalIPAddr(const CYMInetAddr& remote) {
  CYMInetAddr local;
  // The socket's family must match the remote address for connect to work; whatever is not IPv6 is
  // treated as IPv4.
  int family = remote.GetType() == CYM_AF_INET6 ? AF_INET6 : AF_INET;
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return local;
  // A UDP connect only picks the route and the source address.
  if (connect(fd, remote.GetPtr(), remote.GetSize()) != 0) {
    CYM_TRACE(1, "GetLocalIPAddr, connect to " << remote.ToString() << " failed, errno=" << errno);
  }
  struct sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  // Also reached when connect failed; the socket is then unbound and reports the wildcard address.
  // If this call fails too, the default address is returned.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    local.SetFromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  }
  close(fd);
  return local;
}

int ZOLMCreateIPCAddr(uint16_t a, uint16_t b, CYMIPCAddr& addr) {
  CYMString system = GetZOLMRootSystem();
  if (system.empty()) return CYM_ERROR_FAILURE;
  char name[1024];
  // The second number comes first in the name: a=3, b=7 gives "/zolm/ipc/7_3".
  snprintf(name, sizeof(name), "/zolm/ipc/%d_%d", static_cast<int>(b), static_cast<int>(a));
  std::error_code ec;
  // A folder that exists already is no error, and the error_code form reports a file system
  // failure without throwing.
  std::filesystem::create_directories(std::string(system) + "/zolm/ipc", ec);
  // Built apart from the output, so addr keeps its old value when the path does not fit.
  CYMIPCAddr made;
  if (made.SetPath((system + name).c_str()) != CYM_OK) {
    CYM_TRACE(0, "ZOLMCreateIPCAddr, path too long for a local socket: " << system << name);
    return CYM_ERROR_FAILURE;
  }
  addr = made;
  return CYM_OK;
}

int ZOLMFromIPCAddr(uint16_t& a, uint16_t& b, const CYMIPCAddr& addr) {
  CYMString system = GetZOLMRootSystem();
  if (system.empty()) return CYM_ERROR_FAILURE;
  // The endpoint file need not exist yet: resolve what exists of its path.
  CYMString path = OSAL_GetAbsolutePath(addr.GetPath().c_str());
  // The numbers are parsed right behind this prefix, so it has to end with the slash. A path that
  // does not start with it, or has nothing after it, is refused.
  CYMString dir = OSAL_GetRealPath((system + "/zolm/ipc/").c_str());
  if (dir.empty() || path.size() <= dir.size() || path.compare(0, dir.size(), dir) != 0) {
    return CYM_ERROR_FAILURE;
  }
  int first = -1;
  int second = -1;
  char tail = 0;
  // The extra %c catches trailing text: "7_3" converts two items and passes, "7_3x" converts three
  // and "7" just one, so both are refused.
  if (sscanf(path.c_str() + dir.size(), "%d_%d%c", &first, &second, &tail) != 2) return CYM_ERROR_FAILURE;
  // Without this check the casts below would wrap: 70000 would turn into 4464.
  if (first < 0 || first > 0xFFFF || second < 0 || second > 0xFFFF) return CYM_ERROR_FAILURE;
  // The first number is b, mirroring ZOLMCreateIPCAddr.
  b = static_cast<uint16_t>(first);
  a = static_cast<uint16_t>(second);
  return CYM_OK;
}

uint32_t GetHashKey(const CYMIPCAddr& addr) {
  uint16_t a = 0;
  uint16_t b = 0;
  // An address that does not parse as an endpoint in the IPC folder gets key 0.
  if (ZOLMFromIPCAddr(a, b, addr) != CYM_OK) return 0;
  return MakeJno(b, a);
}

uint32_t GetHashKey(const CYMInetAddr&) { return 0; }

uint32_t GetHashKey(const qmemipc::CYMShmIPCAddr& addr) { return MakeJno(addr.GetJno(), addr.GetServiceNo()); }

int CreateShmIPCClient(CYMAutoPtr<qmemipc::IYMShmIPCConnector>& out) {
  return qmemipc::CYMShmIPCManager::Instance()->CreateShmIPCClient(out);
}

int CreateShmIPCServer(CYMAutoPtr<qmemipc::IYMShmIPCAcceptor>& out) {
  return qmemipc::CYMShmIPCManager::Instance()->CreateShmIPCServer(out);
}

int CreateIPCClient(CYMAutoPtr<qpipe::IYMIPCConnector>& out) {
  return qpipe::CYMIPCManager::Instance()->CreateIPCClient(1, out.ParaOut());
}

int CreateIPCServer(CYMAutoPtr<qpipe::IYMIPCAcceptor>& out) {
  return qpipe::CYMIPCManager::Instance()->CreateIPCServer(1, out.ParaOut());
}

int CreateMemory(CYMAutoPtr<CZOLMShareMemory>& out, const CYMString& name, uint32_t size) {
  if (size == 0 || name.empty()) return CYM_ERROR_FAILURE;
  CYMAutoPtr<CZOLMShareMemory> memory(new (std::nothrow) CZOLMShareMemory(name, size));
  if (!memory) return CYM_ERROR_FAILURE;
  // Zero means success here. The caller's pointer is set only after that, so a failed creation
  // leaves it as it was.
  const uint32_t rv = memory->createshm();
  if (rv != 0) {
    CYM_TRACE(0, "CreateMemory, segment \"" << name << "\" cannot be created (" << rv << ")");
    return CYM_ERROR_FAILURE;
  }
  out = memory;
  return CYM_OK;
}

// Replaces a name in braces by its environment value: with DIR=/d, "{DIR}/x" gives "/d/x". The
// name runs from the first opening to the last closing brace, so one variable per text is
// supported. Text lacking either brace comes back unchanged, and braces in the wrong order give an
// empty string.
CYMString GetEnvToString(const CYMString& text) {
  size_t open = text.find('{');
  size_t close = text.rfind('}');
  if (open == std::string::npos || close == std::string::npos) return text;
  if (close < open) return CYMString();
  CYMString name = text.substr(open + 1, close - open - 1);
  return OSAL_GetEnv(name.c_str()) + text.substr(close + 1);
}

int c_vscprintf(const char* format, va_list args) {
  if (!format) return 0;
  va_list copy;
  // vsnprintf uses up the list it gets, so it works on a copy and the caller can still format with
  // args. The result leaves out the closing NUL, so a buffer needs one byte more.
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  return n;
}

CYMString VAToString(const char* format, va_list args) {
  CYMString out;
  if (!format) return out;
  out.FormatV(format, args);
  return out;
}

int SetLDLibraryPath(const CYMString& dir) {
  CYMString current = OSAL_GetEnv("LD_LIBRARY_PATH");
  // The new folder goes last, so existing ones are searched first: "/a" plus "/b" gives "/a:/b".
  // The glibc loader reads the variable at program start, so this matters for processes started
  // later.
  CYMString value = current.empty() ? dir : CYMString(current + ":" + dir);
  OSAL_SetEnv("LD_LIBRARY_PATH", value.c_str());
  return CYM_OK;
}

int zolm_read_json(const CYMString& path, Json::Value& value) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return CYM_ERROR_FAILURE;
  std::ostringstream text;
  text << in.rdbuf();
  // Tests the input and not text, because streaming an empty file sets the fail bit of text
  // without any read error.
  if (in.bad()) return CYM_ERROR_FAILURE;
  std::string body = text.str();

  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  // Keeps the comments in the parsed value, so that they can be written out again with it.
  builder["collectComments"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value parsed;
  std::string errors;
  bool ok = false;
  try {
    // The reader throws on input nested deeper than its stack limit.
    ok = reader->parse(body.data(), body.data() + body.size(), &parsed, &errors);
  } catch (const std::exception& e) {
    errors = e.what();
  }
  if (!ok) {
    CYM_TRACE(1, "zolm_read_json, " << path << ": " << errors);
    return CYM_ERROR_FAILURE;
  }
  // Swapped in after a successful parse, so the caller's value is untouched on failure.
  value.swap(parsed);
  return CYM_OK;
}

int zolm_write_json(const CYMString& path, const Json::Value& value) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) {
    fprintf(stderr, "stdout open failed\n");
    return CYM_ERROR_FAILURE;
  }
  std::ostringstream text;
  Json::StyledStreamWriter writer;
  writer.write(text, value);
  const std::string body = text.str();
  bool ok = fwrite(body.data(), 1, body.size(), f) == body.size();
  // fclose stands first so the file is closed even after a short write. It also flushes, so a full
  // disk may show up only here.
  ok = (fclose(f) == 0) && ok;
  if (!ok) {
    CYM_TRACE(0, "zolm_write_json, writing " << path << " failed");
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

namespace {

bool HasComment(const Json::Value& value) {
  return value.hasComment(Json::commentBefore) || value.hasComment(Json::commentAfterOnSameLine) ||
         value.hasComment(Json::commentAfter);
}

// valueToQuotedString is given a C string below and would cut the text at a NUL, so such values
// are left to the general writer.
bool HasNul(const char* begin, const char* end) { return std::find(begin, end, '\0') != end; }

// The styled writer's text of an object whose members are all strings,
// without comments or NUL characters (a process's parameters), written
// directly: "{", each member on a line of its own after a tab, its quoted
// name, " : " and its quoted value, a comma between members, "}" on a line
// of its own. False, with nothing written, for any other value.
bool WriteFlatStringObject(const Json::Value& value, std::string& out) {
  if (!value.isObject() || HasComment(value)) return false;
  std::string text = "{";
  for (auto it = value.begin(); it != value.end(); ++it) {
    const Json::Value& member = *it;
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!member.isString() || HasComment(member) || !member.getString(&begin, &end) || HasNul(begin, end))
      return false;
    const std::string name = it.name();
    if (HasNul(name.data(), name.data() + name.size())) return false;
    text += it == value.begin() ? "\n\t" : ",\n\t";
    text += Json::valueToQuotedString(name.c_str());
    text += " : ";
    text += Json::valueToQuotedString(std::string(begin, end).c_str());
  }
  // An empty object has no member lines, so it becomes "{}" on a single line.
  text += value.empty() ? "}\n" : "\n}\n";
  out.swap(text);
  return true;
}

}  // namespace

std::string zolm_styled_json(const Json::Value& value) {
  std::string flat;
  if (WriteFlatStringObject(value, flat)) return flat;
  // One writer and one stream per thread save building them on each call and need no lock.
  thread_local const std::unique_ptr<Json::StreamWriter> writer(Json::StreamWriterBuilder().newStreamWriter());
  thread_local std::ostringstream text;
  // str empties the text and clear resets the error flags; neither does the work of the other.
  text.str(std::string());
  text.clear();
  // As toStyledString: a comment before the value starts a line of its own,
  // and the text ends with a newline.
  if (value.hasComment(Json::commentBefore)) text << '\n';
  writer->write(value, &text);
  text << '\n';
  return text.str();
}

// Unlike zolm_read_json, this parses straight into the caller's value, so its old content must not
// be relied on after a failure. Exceptions from the reader, such as for nesting past its stack
// limit, pass to the caller.
bool zolm_parse_json(const char* begin, const char* end, Json::Value& value, std::string* errors) {
  thread_local const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  std::string ignored;
  return reader->parse(begin, end, &value, errors ? errors : &ignored);
}

}  // namespace utils
}  // namespace zolm
