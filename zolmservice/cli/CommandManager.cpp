#include "zolmservice/cli/CommandManager.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <elf.h>
#include <link.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "ZOLMUtils.h"
#include "osal/osal.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/cli/CliWrapper.h"
#include "zolmservice/cli/OAMClient.h"
#include "zolmservice/cli/OAMServer.h"

namespace zolm {
namespace zolmservice {

namespace {

// Refused logins after which a connection is closed.
constexpr int kMaxRefusedLogins = 3;
// Longest wait for a telnet client to take more output.
constexpr int kSlowReaderMs = 10000;
// Seconds between the session's regular ticks.
constexpr int kRegularIntervalSec = 5;
// Output the telnet thread gathers before it sends without waiting for
// libcli's next wait for input.
constexpr size_t kOutputFlushBytes = 16384;

// ------------------------------------------------------------ libcli's I/O
//
// libcli reads its socket a byte at a time, each byte after a select() of
// its own, and writes each echoed character and each piece of the prompt
// with a write() of its own: three system calls per typed byte and a
// segment per piece. Its imports of read, write and select (its own
// relocations only: the rest of the process keeps the C library's) are
// pointed at the command manager, which reads the session in blocks and
// sends the whole answer once libcli waits for the next input.

#if defined(__x86_64__)
constexpr uint32_t kRelocJumpSlot = R_X86_64_JUMP_SLOT;
constexpr uint32_t kRelocGlobDat = R_X86_64_GLOB_DAT;
#elif defined(__aarch64__)
constexpr uint32_t kRelocJumpSlot = R_AARCH64_JUMP_SLOT;
constexpr uint32_t kRelocGlobDat = R_AARCH64_GLOB_DAT;
#endif

struct CImportHook {
  const char* name;
  void* function;
  std::vector<void**> slots;
};

struct CLoadedObject {
  uintptr_t address = 0;  // an address inside the object
  uintptr_t bias = 0;
  const ElfW(Dyn)* dynamic = nullptr;
  uintptr_t relroStart = 0, relroEnd = 0;
};

int FindObject(struct dl_phdr_info* info, size_t, void* data) {
  CLoadedObject* object = static_cast<CLoadedObject*>(data);
  bool inside = false;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD && object->address >= start && object->address < start + ph.p_memsz) inside = true;
  }
  if (!inside) return 0;
  object->bias = info->dlpi_addr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_DYNAMIC) object->dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr);
    if (ph.p_type == PT_GNU_RELRO) {
      object->relroStart = info->dlpi_addr + ph.p_vaddr;
      object->relroEnd = object->relroStart + ph.p_memsz;
    }
  }
  return 1;
}

// Points the imports named in `hooks` of the shared object holding
// `inObject` at the hooks' functions: all of them, or none (false).
bool HookImports(const void* inObject, std::vector<CImportHook>& hooks) {
#if defined(__x86_64__) || defined(__aarch64__)
  CLoadedObject object;
  object.address = reinterpret_cast<uintptr_t>(inObject);
  if (!dl_iterate_phdr(FindObject, &object) || !object.dynamic) return false;
  // The loader has relocated these entries in place on these systems; an
  // unrelocated one is an offset.
  const auto at = [&](ElfW(Addr) value) { return value < object.bias ? value + object.bias : value; };
  const ElfW(Sym)* symbols = nullptr;
  const char* names = nullptr;
  const ElfW(Rela)* tables[2] = {nullptr, nullptr};
  size_t sizes[2] = {0, 0};
  bool rela = true;
  for (const ElfW(Dyn)* d = object.dynamic; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB: symbols = reinterpret_cast<const ElfW(Sym)*>(at(d->d_un.d_ptr)); break;
      case DT_STRTAB: names = reinterpret_cast<const char*>(at(d->d_un.d_ptr)); break;
      case DT_JMPREL: tables[0] = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr)); break;
      case DT_PLTRELSZ: sizes[0] = d->d_un.d_val; break;
      case DT_PLTREL: rela = d->d_un.d_val == DT_RELA; break;
      case DT_RELA: tables[1] = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr)); break;
      case DT_RELASZ: sizes[1] = d->d_un.d_val; break;
      default: break;
    }
  }
  if (!symbols || !names || !rela) return false;
  for (int t = 0; t < 2; ++t) {
    if (!tables[t]) continue;
    for (size_t i = 0; i < sizes[t] / sizeof(ElfW(Rela)); ++i) {
      const ElfW(Rela)& r = tables[t][i];
      const uint32_t type = static_cast<uint32_t>(ELF64_R_TYPE(r.r_info));
      if (type != kRelocJumpSlot && type != kRelocGlobDat) continue;
      const char* name = names + symbols[ELF64_R_SYM(r.r_info)].st_name;
      for (CImportHook& hook : hooks) {
        if (strcmp(name, hook.name) == 0) hook.slots.push_back(reinterpret_cast<void**>(object.bias + r.r_offset));
      }
    }
  }
  for (const CImportHook& hook : hooks) {
    if (hook.slots.empty()) return false;
  }
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (CImportHook& hook : hooks) {
    for (void** slot : hook.slots) {
      const uintptr_t address = reinterpret_cast<uintptr_t>(slot);
      // A slot made read-only after relocation is opened for the write.
      const bool relro = address >= object.relroStart && address < object.relroEnd;
      void* start = reinterpret_cast<void*>(address & ~(page - 1));
      if (relro && mprotect(start, page, PROT_READ | PROT_WRITE) != 0) return false;
      __atomic_store_n(slot, hook.function, __ATOMIC_RELEASE);
      if (relro) mprotect(start, page, PROT_READ);
    }
  }
  return true;
#else
  (void)inObject;
  (void)hooks;
  return false;
#endif
}

// Whether the peer of the connected socket `fd` has closed or reset it.
bool PeerLeft(int fd) {
  pollfd p{fd, POLLIN, 0};
  char byte;
  return poll(&p, 1, 0) > 0 &&
         ((p.revents & (POLLERR | POLLHUP)) || recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0);
}

std::string BuiltinBanner() {
  const std::string stars(80, '*');
  const std::string box = "*" + std::string(78, ' ') + "*";
  const std::string welcome =
      "*" + std::string(12, ' ') + "Welcome to ZOLM Networking Communication Platform" + std::string(17, ' ') + "*";
  std::string text = "\n";
  for (const std::string* row : {&stars, &box, &box, &box, &welcome, &box, &box, &box, &stars}) {
    text += "\t" + *row + "\n";
  }
  return text + "\t";
}

CCommandManager* Manager(struct cli_def* cli) {
  return cli ? static_cast<CCommandManager*>(cli_get_context(cli)) : nullptr;
}

// The node whose callback libcli is running.
struct cli_command* RunningNode(struct cli_def* cli) {
  return cli->pipeline && cli->pipeline->current_stage ? cli->pipeline->current_stage->command : nullptr;
}

// Commands of mode 0 are entered in libcli for every mode, so that a session
// in a configuration mode finds them (it drops to mode 0 to run them); in a
// process mode they are refused as libcli refuses an unknown command.
bool EnterModeOfExecCommand(struct cli_def* cli, const char* command) {
  if (cli->mode > 0) {
    cli_set_configmode(cli, MODE_EXEC, nullptr);
  } else if (cli->mode < MODE_ANY) {
    cli_error(cli, "Invalid command \"%s\"", command);
    return false;
  }
  return true;
}

}  // namespace

// ------------------------------------------------------------ command

CCommandBase::CCommandBase(CCommandManager* manager, CCommandBase* parent, const CYMString& word, uint32_t privilege,
                           int mode, const CYMString& help)
    : m_parent(parent), m_word(word), m_privilege(privilege), m_mode(mode), m_help(help), m_manager(manager) {}

CCommandBase::~CCommandBase() = default;

CYMString CCommandBase::ExecCommand(int mode, char** argv, int argc) {
  std::shared_ptr<COAMExecChannel> channel;
  if (m_manager) {
    std::lock_guard<std::mutex> lock(m_manager->TableMutex());
    channel = m_channel;
  }
  if (channel) COAMClient::SendExecPdu(channel, mode, m_registerString, argv, argc);
  return CYMString();
}

void CCommandBase::CLIPrint(const char* format, ...) {
  char* text = nullptr;
  va_list args;
  va_start(args, format);
  const int n = vasprintf(&text, format, args);
  va_end(args);
  if (n < 0) return;
  if (m_manager) m_manager->PrintToSession(text);
  free(text);
}

void CCommandBase::EndMode(int mode, const CYMString& name) {
  if (m_manager) m_manager->RequestMode(mode, name, mode <= -2);
}

// ------------------------------------------------------------ module

size_t CCommandModule::GetCommandCount() {
  std::lock_guard<std::mutex> lock(m_manager->TableMutex());
  return m_commands.size();
}

CYMAutoPtr<CCommandBase> CCommandModule::FindCommand(const CYMString& registerString) {
  std::lock_guard<std::mutex> lock(m_manager->TableMutex());
  auto it = m_commands.find(registerString);
  return it == m_commands.end() ? CYMAutoPtr<CCommandBase>() : it->second;
}

CYMAutoPtr<CCommandBase> CCommandModule::RegisterCommand(const CYMString& parent, const CYMString& word, int mode,
                                                         const CYMString& help, uint32_t privilege,
                                                         const std::shared_ptr<COAMExecChannel>& owner) {
  std::lock_guard<std::mutex> lock(m_manager->TableMutex());
  return RegisterLocked(parent, word, mode, help, privilege, owner);
}

CYMAutoPtr<CCommandBase> CCommandModule::RegisterLocked(const CYMString& parent, const CYMString& word, int mode,
                                                        const CYMString& help, uint32_t privilege,
                                                        const std::shared_ptr<COAMExecChannel>& owner) {
  CYMAutoPtr<CCommandBase> parentBase;
  if (!parent.empty()) {
    auto it = m_commands.find(parent);
    if (it != m_commands.end()) {
      parentBase = it->second;
    } else if (parent == "show" && m_manager->GetShowNode()) {
      // One "show": the built-in node is the parent of every "show ..." path.
      parentBase = new CCommandBase(m_manager, nullptr, parent, 0, MODE_ANY, "");
      parentBase->SetCommand(m_manager->GetShowNode());
      parentBase->SetRegisterString(parent);
      m_commands[parent] = parentBase;
    } else {
      parentBase = RegisterLocked(CYMString(), parent, mode, CYMString(), privilege, owner);
    }
  }
  if (!m_manager->GetCli()) return CYMAutoPtr<CCommandBase>();
  CYMAutoPtr<CCommandBase> command(new CCommandBase(m_manager, parentBase.Get(), word, privilege, mode, help));
  command->SetRegisterString(parentBase ? CYMString(parentBase->GetRegisterString() + " " + word) : word);
  command->SetOwner(owner);
  CYMAutoPtr<CCommandBase>& entry = m_commands[command->GetRegisterString()];
  if (entry) {
    // The later registration takes the entry; the earlier command leaves
    // its process's list.
    if (const auto& channel = entry->GetOAMChannel()) {
      if (channel->client) channel->client->ForgetCommand(entry.Get());
    }
  }
  entry = command;
  m_manager->QueueAdd(command, false, mode == 0 ? MODE_ANY : mode);
  return command;
}

CYMAutoPtr<CCommandBase> CCommandModule::RegisterShowCommand(const CYMString& parent, const CYMString& word,
                                                             const CYMString& help,
                                                             const std::shared_ptr<COAMExecChannel>& owner) {
  std::lock_guard<std::mutex> lock(m_manager->TableMutex());
  std::istringstream in(parent + " " + word);
  std::vector<std::string> words;
  std::string w;
  while (in >> w) words.push_back(w);
  CYMAutoPtr<CCommandBase> last;
  std::string prefix = words.empty() ? std::string() : words[0];
  for (size_t i = 1; i < words.size(); ++i) {
    last = RegisterShowCommandA(prefix, words[i], help, i + 1 == words.size(), owner);
    prefix += " " + words[i];
  }
  return last;
}

CYMAutoPtr<CCommandBase> CCommandModule::RegisterShowCommandA(const CYMString& prefix, const CYMString& word,
                                                              const CYMString& help, bool last,
                                                              const std::shared_ptr<COAMExecChannel>& owner) {
  if (prefix.empty()) return CYMAutoPtr<CCommandBase>();
  if (!last) {
    // A word on the way that stands already stays as it is, handler and all.
    auto it = m_commands.find(prefix + " " + word);
    if (it != m_commands.end()) return it->second;
  }
  CYMAutoPtr<CCommandBase> prefixBase;
  auto it = m_commands.find(prefix);
  if (it != m_commands.end()) {
    prefixBase = it->second;
  } else {
    const bool show = prefix == "show" && m_manager->GetShowNode();
    prefixBase = new CCommandBase(m_manager, nullptr, prefix, 0, MODE_ANY, show ? help : CYMString(" "));
    prefixBase->SetRegisterString(prefix);
    if (show) {
      prefixBase->SetCommand(m_manager->GetShowNode());
    } else {
      prefixBase->SetOwner(owner);
      m_manager->QueueAdd(prefixBase, false, MODE_ANY);
    }
    m_commands[prefix] = prefixBase;
  }
  if (!m_manager->GetCli()) return CYMAutoPtr<CCommandBase>();
  CYMAutoPtr<CCommandBase> command(new CCommandBase(m_manager, prefixBase.Get(), word, 0, MODE_ANY, help));
  command->SetRegisterString(prefixBase->GetRegisterString() + " " + word);
  command->SetOwner(owner);
  CYMAutoPtr<CCommandBase>& entry = m_commands[command->GetRegisterString()];
  if (entry) {
    if (const auto& channel = entry->GetOAMChannel()) {
      if (channel->client) channel->client->ForgetCommand(entry.Get());
    }
  }
  entry = command;
  m_manager->QueueAdd(command, false, MODE_ANY);
  return command;
}

void CCommandModule::UnRegisterCommand(CCommandBase* command) {
  if (!command) return;
  std::lock_guard<std::mutex> lock(m_manager->TableMutex());
  auto it = m_commands.find(command->GetRegisterString());
  if (it != m_commands.end() && it->second.Get() == command) m_commands.erase(it);
  m_manager->QueueRemove(command);
}

void CCommandModule::UnRegisterOwnedBy(const std::shared_ptr<COAMExecChannel>& owner) {
  if (!owner) return;
  std::lock_guard<std::mutex> lock(m_manager->TableMutex());
  std::vector<CYMAutoPtr<CCommandBase>> owned;
  for (const auto& entry : m_commands) {
    if (entry.second->GetOwner() == owner) owned.push_back(entry.second);
  }
  auto depth = [](const CYMAutoPtr<CCommandBase>& c) {
    const CYMString& text = c->GetRegisterString();
    return std::count(text.begin(), text.end(), ' ');
  };
  typedef CYMAutoPtr<CCommandBase> Entry;
  std::stable_sort(owned.begin(), owned.end(), [&](const Entry& a, const Entry& b) { return depth(a) > depth(b); });
  for (const CYMAutoPtr<CCommandBase>& command : owned) {
    m_commands.erase(command->GetRegisterString());
    m_manager->QueueRemove(command);
  }
}

// ------------------------------------------------------------ manager

CCommandManager* CCommandManager::Instance() {
  // Endpoints (and their commands) may go after the exit handlers ran, so
  // the tables stay; at exit the telnet thread ends and libcli is freed.
  static CCommandManager* instance = [] {
    CCommandManager* manager = new CCommandManager();
    atexit([] { CCommandManager::Instance()->FreeCLI(); });
    return manager;
  }();
  return instance;
}

CCommandManager::~CCommandManager() { FreeCLI(); }

void CCommandManager::FreeCLI() {
  StopCLI();
  std::lock_guard<std::mutex> lock(m_tableMutex);
  m_pending.clear();
  m_applyDirectly = false;
  if (m_cli) cli_done(m_cli);
  m_cli = nullptr;
  m_showNode = nullptr;
}

void CCommandManager::StopCLI() {
  m_stopping = true;
  {
    std::lock_guard<std::mutex> lock(m_sessionMutex);
    if (m_sessionFd >= 0) shutdown(m_sessionFd, SHUT_RDWR);
  }
  if (m_thread) {
    m_thread->Join();
    m_thread.reset();
  }
}

CCommandModule* CCommandManager::CreateModule(int mode) {
  std::lock_guard<std::mutex> lock(m_tableMutex);
  std::unique_ptr<CCommandModule>& module = m_modules[mode];
  if (!module) module.reset(new CCommandModule(mode, this));
  return module.get();
}

void CCommandManager::UnRegisterOwnedBy(const std::shared_ptr<COAMExecChannel>& owner) {
  std::vector<CCommandModule*> modules;
  {
    std::lock_guard<std::mutex> lock(m_tableMutex);
    for (const auto& entry : m_modules) modules.push_back(entry.second.get());
  }
  for (CCommandModule* module : modules) module->UnRegisterOwnedBy(owner);
}

CCommandModule* CCommandManager::FindModule(int mode) {
  std::lock_guard<std::mutex> lock(m_tableMutex);
  auto it = m_modules.find(mode);
  return it == m_modules.end() ? nullptr : it->second.get();
}

void CCommandManager::SetIdleTimeout(uint32_t seconds) {
  m_idleTimeout = seconds;
  if (m_cli) cli_set_idle_timeout_callback(m_cli, seconds, idle_timeout);
  SetLoginTimeout(m_loginTimeoutS);
}

void CCommandManager::SetLoginTimeout(uint32_t seconds) {
  m_loginTimeoutS = seconds;
  uint32_t limit = seconds;
  if (m_idleTimeout && (!limit || m_idleTimeout < limit)) limit = m_idleTimeout;
  m_loginLimitS = limit;
}

void CCommandManager::SetBanner(const CYMString& banner) {
  m_banner = banner;
  if (m_cli) cli_set_banner(m_cli, banner.c_str());
}

int CCommandManager::StartCLI(COAMServer* server) {
  if (m_cli) return CYM_OK;
  CYMString banner;
  char* content = nullptr;
  size_t size = 0;
  if (TLFileGetFileContent(utils::GetZOLMRoot() + "/conf/banner.txt", content, size) == 0) {
    banner = CYMString(content, size);
    TLFileFreeFileContent(content);
  } else {
    banner = BuiltinBanner();
  }
  m_server = server;
  const CYMString address = server ? server->GetTelnetIp() : CYMString("127.0.0.1");
  const uint16_t port = static_cast<uint16_t>(server ? atoi(server->GetTelnetPort().c_str()) : 8802);
  const uint32_t idle = static_cast<uint16_t>(server ? atoi(server->GetIdleSecond().c_str()) : 60);
  const uint32_t login = static_cast<uint16_t>(server ? atoi(server->GetLoginSecond().c_str()) : 15);

  m_cli = cli_init();
  if (!m_cli) return CYM_ERROR_FAILURE;
  static const bool routed = [] {
    std::vector<CImportHook> hooks = {
        {"read", reinterpret_cast<void*>(&CCommandManager::SessionRead), {}},
        {"write", reinterpret_cast<void*>(&CCommandManager::SessionWrite), {}},
        {"select", reinterpret_cast<void*>(&CCommandManager::SessionSelect), {}},
        {"fdopen", reinterpret_cast<void*>(&CCommandManager::SessionFdopen), {}},
    };
    const bool done = HookImports(reinterpret_cast<const void*>(&cli_loop), hooks);
    if (!done) CYM_TRACE(1, "CCommandManager, libcli's session I/O stays unbuffered");
    return done;
  }();
  m_ioRouted = routed;
  if (m_ioRouted && m_lowFd < 0) {
    // Taken while the service holds few descriptors; kept for good.
    m_lowFd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (m_lowFd >= FD_SETSIZE) {
      close(m_lowFd);
      m_lowFd = -1;
    }
    if (m_lowFd < 0) CYM_TRACE(0, "CCommandManager, no low descriptor for the sessions");
  }
  cli_set_hostname(m_cli, "zolm");
  cli_telnet_protocol(m_cli, 1);
  cli_regular(m_cli, regular_callback);
  cli_regular_interval(m_cli, kRegularIntervalSec);
  cli_set_idle_timeout_callback(m_cli, idle, idle_timeout);
  m_loginTimeoutS = login;
  cli_set_context(m_cli, this);
  cli_set_auth_callback(m_cli, check_auth);
  cli_print_callback(m_cli, PrintCallback);
  ZOLMCliSetBuiltins(m_cli);
  // "help" shows the tree with every queued change in it.
  cli_unregister_command(m_cli, "help");
  cli_register_command(m_cli, nullptr, "help", CmdHelp, PRIVILEGE_UNPRIVILEGED, MODE_ANY, "Show available commands");
  SetBanner(banner);
  SetIdleTimeout(idle);

  cli_register_command(m_cli, nullptr, "startprocess", CmdNothing, PRIVILEGE_PRIVILEGED, MODE_ANY, "Start A Process");
  cli_register_command(m_cli, nullptr, "killprocess", CmdNothing, PRIVILEGE_PRIVILEGED, MODE_ANY, "Kill A Process");
  cli_register_command(m_cli, nullptr, "restartprocess", CmdNothing, PRIVILEGE_PRIVILEGED, MODE_ANY,
                       "Restart A Process");
  cli_register_command(m_cli, nullptr, "commit", CmdCommit, PRIVILEGE_PRIVILEGED, MODE_ANY, "Commit config");
  cli_register_command(m_cli, nullptr, "write", CmdWrite, PRIVILEGE_PRIVILEGED, MODE_ANY, "Write config to disk");
  struct cli_command* ip = cli_register_command(m_cli, nullptr, "ip", CmdIp, PRIVILEGE_PRIVILEGED, MODE_ANY, "IP config");
  cli_register_command(m_cli, ip, "port", CmdPort, PRIVILEGE_PRIVILEGED, MODE_ANY, "Port Config");
  m_showNode = cli_register_command(m_cli, nullptr, "show", nullptr, PRIVILEGE_UNPRIVILEGED, MODE_ANY, "Show something");
  cli_register_command(m_cli, m_showNode, "process", CmdNothing, PRIVILEGE_PRIVILEGED, MODE_ANY,
                       "Show the how many account");
  cli_register_command(m_cli, m_showNode, "config", CmdShowConfig, PRIVILEGE_PRIVILEGED, MODE_ANY,
                       "Show configuration");
  cli_register_command(m_cli, m_showNode, "nodeid", CmdNothing, PRIVILEGE_PRIVILEGED, MODE_ANY, "Show Nodeid");

  CreateModule(MODE_ANY);
  CreateModule(MODE_EXEC);

  m_thread.reset(new CCommandThread(this));
  m_thread->SetCliPort(port, address);
  const long type = CYMThreadManager::Instance()->AllocThreadType();
  if (type < 0 || m_thread->Create(type) != CYM_OK) {
    m_thread.reset();
    std::lock_guard<std::mutex> lock(m_tableMutex);
    m_applyDirectly = true;
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

// ------------------------------------------------------------ the tree queue

void CCommandManager::QueueAdd(const CYMAutoPtr<CCommandBase>& command, bool /*underShow*/, int cliMode) {
  m_pending.push_back(PendingOp{true, command, false, cliMode});
  if (m_applyDirectly) {
    // No telnet thread reads the tree: change it here (table mutex held).
    std::vector<PendingOp> ops;
    ops.swap(m_pending);
    for (PendingOp& op : ops) {
      CCommandBase* base = op.command.Get();
      struct cli_command* parent = base->GetParent() ? base->GetParent()->GetCommand() : nullptr;
      if (base->GetParent() && !parent) continue;
      base->SetCommand(cli_register_command(m_cli, parent, base->GetWord().c_str(), cmdexec,
                                            static_cast<int>(base->GetPrivilege()), op.cliMode,
                                            base->GetHelp().c_str()));
    }
  }
}

void CCommandManager::QueueRemove(const CYMAutoPtr<CCommandBase>& command) {
  m_pending.push_back(PendingOp{false, command, false, 0});
  if (m_applyDirectly) {
    std::vector<PendingOp> ops;
    ops.swap(m_pending);
    for (PendingOp& op : ops) {
      struct cli_command* node = op.command->GetCommand();
      if (node && node != m_showNode && !node->children) cli_unregister_command2(m_cli, node);
      if (!node || !node->children) op.command->SetCommand(nullptr);
    }
  }
}

void CCommandManager::ApplyPending(struct cli_command* executing) {
  std::lock_guard<std::mutex> lock(m_tableMutex);
  if (!m_cli) return;
  size_t done = 0;
  bool added = false;
  for (; done < m_pending.size(); ++done) {
    PendingOp& op = m_pending[done];
    CCommandBase* base = op.command.Get();
    if (op.add) {
      struct cli_command* parent = base->GetParent() ? base->GetParent()->GetCommand() : nullptr;
      // A parent removed meanwhile takes its children with it.
      if (base->GetParent() && !parent) continue;
      base->SetCommand(cli_register_command(m_cli, parent, base->GetWord().c_str(), cmdexec,
                                            static_cast<int>(base->GetPrivilege()), op.cliMode,
                                            base->GetHelp().c_str()));
      added = true;
      continue;
    }
    struct cli_command* node = base->GetCommand();
    // libcli still reads the node it runs: that removal (and what follows
    // it) waits for the next pass.
    if (node && node == executing) break;
    // A node that has children stays as their group.
    if (node && node != m_showNode && !node->children) {
      cli_unregister_command2(m_cli, node);
      base->SetCommand(nullptr);
    }
  }
  m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(done));
  // The shortest unique prefixes of the words are rebuilt only by a change
  // of mode: without that, a word added during a session ("python" beside
  // "pythonpath") could be taken for a longer one. The session's mode and
  // its text stay.
  if (added) {
    const int mode = m_cli->mode;
    const std::string text = m_cli->modestring ? m_cli->modestring : "";
    cli_set_configmode(m_cli, mode == MODE_EXEC ? MODE_CONFIG : MODE_EXEC, nullptr);
    cli_set_configmode(m_cli, mode, nullptr);
    cli_set_modestring(m_cli, text.empty() ? nullptr : text.c_str());
  }
}

// ------------------------------------------------------------ session output

void CCommandManager::WriteLine(const char* data, size_t length) {
  m_output.append(data, length);
  m_output += "\r\n";
}

bool CCommandManager::OnSessionThread() const {
  return m_ioFd.load() >= 0 && pthread_equal(m_ioThread.load(), pthread_self());
}

void CCommandManager::EmitLocked() {
  if (!OnSessionThread() || m_output.size() >= kOutputFlushBytes) FlushLocked();
}

void CCommandManager::FlushSession() {
  std::lock_guard<std::mutex> lock(m_sessionMutex);
  FlushLocked();
}

void CCommandManager::FlushLocked() {
  std::string out;
  out.swap(m_output);
  if (m_sessionFd < 0) return;
  size_t sent = 0;
  while (sent < out.size()) {
    const ssize_t n = send(m_sessionFd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The main thread writes here too: a client that stops reading ends
      // its session rather than stalling the service.
      pollfd p{m_sessionFd, POLLOUT, 0};
      if (poll(&p, 1, kSlowReaderMs) > 0) continue;
      CYM_TRACE(0, "CCommandManager, the telnet client reads no output: session ended");
      shutdown(m_sessionFd, SHUT_RDWR);
    }
    return;
  }
}

void CCommandManager::PrintCallback(struct cli_def* cli, const char* text) {
  CCommandManager* manager = Manager(cli);
  if (!manager || !text) return;
  std::lock_guard<std::mutex> lock(manager->m_sessionMutex);
  if (manager->m_sessionFd < 0) return;
  manager->WriteLine(text, strlen(text));
  manager->EmitLocked();
}

ssize_t CCommandManager::SessionRead(int fd, void* buffer, size_t length) {
  CCommandManager* manager = Instance();
  if (fd != manager->m_ioFd.load() || length == 0) return read(fd, buffer, length);
  std::string& input = manager->m_input;
  if (manager->SessionEnding()) {
    // A connection refused its last login, or the service stops: what it
    // sent beyond that is not read as further logins, each a second long.
    input.clear();
    manager->m_inputAt = 0;
    return 0;
  }
  if (manager->m_inputAt == input.size()) {
    char block[4096];
    const ssize_t n = read(manager->m_ioSocket.load(), block, sizeof(block));
    if (n <= 0) return n;
    input.assign(block, static_cast<size_t>(n));
    manager->m_inputAt = 0;
    // The lines in this input see every command queued so far (no command
    // runs while libcli reads).
    manager->ApplyPending(nullptr);
  }
  const size_t n = std::min(length, input.size() - manager->m_inputAt);
  memcpy(buffer, input.data() + manager->m_inputAt, n);
  manager->m_inputAt += n;
  return static_cast<ssize_t>(n);
}

ssize_t CCommandManager::SessionWrite(int fd, const void* data, size_t length) {
  CCommandManager* manager = Instance();
  if (fd != manager->m_ioFd.load()) return write(fd, data, length);
  std::lock_guard<std::mutex> lock(manager->m_sessionMutex);
  manager->m_output.append(static_cast<const char*>(data), length);
  manager->EmitLocked();
  return static_cast<ssize_t>(length);
}

int CCommandManager::SessionSelect(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
                                   struct timeval* timeout) {
  CCommandManager* manager = Instance();
  const int fd = manager->m_ioFd.load();
  if (fd < 0 || fd >= nfds || !readfds || !FD_ISSET(fd, readfds)) {
    return select(nfds, readfds, writefds, exceptfds, timeout);
  }
  if (manager->m_inputAt < manager->m_input.size()) {
    // The next byte is read already.
    FD_ZERO(readfds);
    FD_SET(fd, readfds);
    if (writefds) FD_ZERO(writefds);
    if (exceptfds) FD_ZERO(exceptfds);
    return 1;
  }
  // libcli waits for input: its answer so far leaves now.
  manager->FlushSession();
  // The session's socket, whatever its number, and the listener, whose
  // connections join the queue while the session runs.
  const auto end = timeout ? std::chrono::steady_clock::now() + std::chrono::seconds(timeout->tv_sec) +
                                 std::chrono::microseconds(timeout->tv_usec)
                           : std::chrono::steady_clock::time_point::max();
  for (;;) {
    pollfd p[2] = {{manager->m_ioSocket.load(), POLLIN, 0}, {manager->m_listenFd, POLLIN, 0}};
    if (manager->AcceptPaused()) p[1].fd = -1;
    int waitMs = 200;
    if (timeout) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      waitMs = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(waitMs, left.count())));
    }
    const int ready = poll(p, 2, waitMs);
    if (ready < 0 && errno != EINTR) return -1;
    if (p[1].revents & POLLIN) manager->AcceptWaiting();
    if (ready > 0 && p[0].revents) {
      FD_ZERO(readfds);
      FD_SET(fd, readfds);
      if (writefds) FD_ZERO(writefds);
      if (exceptfds) FD_ZERO(exceptfds);
      return 1;
    }
    if (timeout && std::chrono::steady_clock::now() >= end) {
      FD_ZERO(readfds);
      if (writefds) FD_ZERO(writefds);
      if (exceptfds) FD_ZERO(exceptfds);
      return 0;
    }
  }
}

FILE* CCommandManager::SessionFdopen(int fd, const char* mode) {
  CCommandManager* manager = Instance();
  if (fd < 0 || fd != manager->m_ioFd.load() || fd != manager->m_lowFd) return fdopen(fd, mode);
  // libcli closes its stream at the end of the session: a copy of the
  // socket, never the reserved descriptor.
  const int copy = fcntl(manager->m_ioSocket.load(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  FILE* stream = fdopen(copy, mode);
  if (!stream) close(copy);
  return stream;
}

bool CCommandManager::PrintToSession(const CYMString& text) { return PrintToSession(text, CurrentSession()); }

uint64_t CCommandManager::CurrentSession() {
  std::lock_guard<std::mutex> lock(m_sessionMutex);
  return m_session;
}

bool CCommandManager::PrintToSession(const CYMString& text, uint64_t session) {
  std::lock_guard<std::mutex> lock(m_sessionMutex);
  if (m_sessionFd < 0 || session == 0 || session != m_session) return false;
  size_t from = 0;
  while (true) {
    const size_t end = text.find('\n', from);
    if (end == std::string::npos) {
      WriteLine(text.data() + from, text.size() - from);
      break;
    }
    WriteLine(text.data() + from, end - from);
    from = end + 1;
  }
  EmitLocked();
  return true;
}

bool CCommandManager::HasSession() {
  std::lock_guard<std::mutex> lock(m_sessionMutex);
  return m_sessionFd >= 0;
}

void CCommandManager::RequestMode(int mode, const CYMString& name, bool processMode) {
  std::lock_guard<std::mutex> lock(m_sessionMutex);
  if (m_sessionFd < 0) return;
  m_modePending = true;
  m_pendingMode = mode;
  m_pendingModeName = name;
  m_pendingProcessMode = processMode;
}

void CCommandManager::ApplyPendingMode() {
  int mode;
  CYMString name;
  bool process;
  {
    std::lock_guard<std::mutex> lock(m_sessionMutex);
    if (!m_modePending) return;
    m_modePending = false;
    mode = m_pendingMode;
    name = m_pendingModeName;
    process = m_pendingProcessMode;
  }
  if (process) {
    cli_set_processmode(m_cli, mode, name.c_str());
  } else {
    cli_set_configmode(m_cli, mode, name.c_str());
  }
}

// ------------------------------------------------------------ session

void CCommandManager::ProcessSocket(int socket) {
  if (!m_cli) return;
  ApplyPending(nullptr);
  // libcli runs on the reserved low descriptor (its I/O routed to the
  // socket), or else on a copy of the socket that it closes itself.
  const bool onLow = m_ioRouted && m_lowFd >= 0;
  const int loopFd = onLow ? m_lowFd : fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (loopFd < 0) return;
  if (loopFd >= FD_SETSIZE) {
    static const char kBusy[] = "The command line cannot take more connections now\r\n";
    (void)!send(socket, kBusy, sizeof(kBusy) - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    close(loopFd);
    return;
  }
  std::string source;
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof(peer);
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0) {
    char text[INET6_ADDRSTRLEN] = "";
    const void* at = peer.ss_family == AF_INET6
                         ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr)
                         : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&peer)->sin_addr);
    if (inet_ntop(peer.ss_family, at, text, sizeof(text))) source = text;
  }
  {
    std::lock_guard<std::mutex> lock(m_sessionMutex);
    m_sessionFd = socket;
    m_sessionSource = source;
    m_session = ++m_lastSession;
    m_modePending = false;
  }
  m_refusedLogins = 0;
  ++m_sessions;
  {
    std::lock_guard<std::mutex> lock(m_loginMutex);
    m_loggedIn = false;
    m_sessionEnded = false;
    m_loginAttempts = 0;
    m_inAttempt = false;
  }
  // One session at a time: one that does not log in in time is ended, or
  // a connection trickling bytes would hold the command line for good.
  std::thread guard;
  if (m_loginLimitS) {
    guard = std::thread([this, limit = m_loginLimitS] {
      std::unique_lock<std::mutex> lock(m_loginMutex);
      // Each login attempt gives the next one the full time again; the
      // refusals a connection may have are few.
      for (;;) {
        m_loginChanged.wait(lock, [this] { return !m_inAttempt || m_loggedIn || m_sessionEnded; });
        if (m_loggedIn || m_sessionEnded) return;
        const uint32_t attempts = m_loginAttempts;
        if (m_loginChanged.wait_for(lock, std::chrono::seconds(limit), [&] {
              return m_loggedIn || m_sessionEnded || m_inAttempt || m_loginAttempts != attempts;
            })) {
          if (m_loggedIn || m_sessionEnded) return;
          continue;
        }
        break;
      }
      lock.unlock();
      std::lock_guard<std::mutex> session(m_sessionMutex);
      if (m_sessionFd >= 0) shutdown(m_sessionFd, SHUT_RDWR);
    });
  }
  if (m_ioRouted) {
    m_input.clear();
    m_inputAt = 0;
    m_ioThread.store(pthread_self());
    m_ioSocket.store(onLow ? socket : loopFd);
    m_ioFd.store(loopFd);
  }
  cli_loop(m_cli, loopFd);
  // libcli has closed its stream (and with it a copy of the socket); the
  // reserved descriptor stays.
  m_ioFd.store(-1);
  m_ioSocket.store(-1);
  FlushSession();
  {
    std::lock_guard<std::mutex> lock(m_loginMutex);
    m_sessionEnded = true;
  }
  m_loginChanged.notify_all();
  if (guard.joinable()) guard.join();
  {
    std::lock_guard<std::mutex> lock(m_sessionMutex);
    m_sessionFd = -1;
    m_output.clear();
    m_session = 0;
    m_modePending = false;
  }
  cli_free_history(m_cli);
  cli_set_privilege(m_cli, PRIVILEGE_UNPRIVILEGED);
  cli_set_configmode(m_cli, MODE_EXEC, nullptr);
}

bool CCommandManager::SessionEnding() const { return m_stopping.load() || m_refusedLogins >= kMaxRefusedLogins; }

int CCommandManager::check_auth(const char* user, const char* password) {
  CCommandManager* manager = Instance();
  if (!manager->m_cli || !manager->m_server || !user || !password) return CLI_ERROR;
  CZOLM* zolm = manager->m_server->GetOwner();
  // The login guard waits while an attempt is judged, and gives the next
  // one its full time.
  const auto attempt = [manager](bool running, bool loggedIn) {
    {
      std::lock_guard<std::mutex> lock(manager->m_loginMutex);
      manager->m_inAttempt = running;
      manager->m_loggedIn = manager->m_loggedIn || loggedIn;
      if (!running) ++manager->m_loginAttempts;
    }
    manager->m_loginChanged.notify_all();
  };
  // Lines sent after the last refusal end the connection unjudged.
  if (manager->SessionEnding()) return CLI_ERROR;
  attempt(true, false);
  std::string source;
  {
    std::lock_guard<std::mutex> lock(manager->m_sessionMutex);
    source = manager->m_sessionSource;
  }
  // A source in back-off after failed logins is refused unjudged.
  moxbase::CYMLoginBook& book = moxbase::CYMLoginBook::Instance();
  const bool judged = book.MayTry(source);
  CYMString secret;
  if (judged && zolm && zolm->GetUserManager().SignIn(user, secret, ZOLM_ROLE_COMMAND_LINE) == CYM_OK &&
      secret == password) {
    cli_set_privilege(manager->m_cli, PRIVILEGE_PRIVILEGED);
    manager->m_refusedLogins = 0;
    attempt(false, true);
    return CLI_OK;
  }
  if (judged) book.Failed(source);
  // A refused login costs a second; the third one on a connection ends it.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  attempt(false, false);
  if (++manager->m_refusedLogins >= kMaxRefusedLogins) {
    std::lock_guard<std::mutex> lock(manager->m_sessionMutex);
    if (manager->m_sessionFd >= 0) shutdown(manager->m_sessionFd, SHUT_RD);
  }
  return CLI_ERROR;
}

int CCommandManager::regular_callback(struct cli_def* cli) {
  CCommandManager* manager = Manager(cli);
  if (!manager) return CLI_OK;
  ++manager->m_regularTicks;
  manager->AcceptWaiting();
  manager->ApplyPending(nullptr);
  manager->ApplyPendingMode();
  const bool stopping = manager->IsStopping() || (manager->m_thread && manager->m_thread->IsStopped());
  return stopping ? CLI_QUIT : CLI_OK;
}

int CCommandManager::idle_timeout(struct cli_def* cli) {
  cli_print(cli, "Custom idle timeout, you can telnet to zolm again");
  return CLI_QUIT;
}

int CCommandManager::cmdexec(struct cli_def* cli, const char* command, char** argv, int argc) {
  CCommandManager* manager = Manager(cli);
  if (!manager) {
    cli_print(cli, "can not find the command manager");
    return CLI_ERROR;
  }
  manager->ApplyPending(RunningNode(cli));
  CCommandModule* module = manager->FindModule(cli->mode);
  CYMAutoPtr<CCommandBase> base = module ? module->FindCommand(command) : CYMAutoPtr<CCommandBase>();
  if (!base && cli->mode != MODE_EXEC) {
    // A command of mode 0 typed in another mode (libcli offers them in all).
    CCommandModule* exec = manager->FindModule(MODE_EXEC);
    CYMAutoPtr<CCommandBase> fallback = exec ? exec->FindCommand(command) : CYMAutoPtr<CCommandBase>();
    if (fallback && fallback->GetMode() == MODE_EXEC) {
      if (!EnterModeOfExecCommand(cli, command)) return CLI_ERROR;
      base = fallback;
      module = exec;
    }
  }
  if (!module) {
    cli_print(cli, "can not find the module");
    return CLI_ERROR;
  }
  if (!base) {
    cli_print(cli, "Can not find Command. %s\n", command);
    return CLI_ERROR;
  }
  // A password typed in the line stays out of the history.
  ZOLMCliForgetSecretLine(cli, command);
  // The echo of the line shows while the process answers.
  manager->FlushSession();
  base->ExecCommand(cli->mode, argv, argc);
  manager->ApplyPendingMode();
  cli_print(cli, "End");
  return CLI_OK;
}

// ------------------------------------------------------------ built-ins

int CCommandManager::CmdHelp(struct cli_def* cli, const char* command, char** argv, int argc) {
  if (CCommandManager* manager = Manager(cli)) manager->ApplyPending(RunningNode(cli));
  return cli_help(cli, command, argv, argc);
}

int CCommandManager::CmdNothing(struct cli_def* cli, const char* command, char** /*argv*/, int /*argc*/) {
  // The "show" built-ins run in any mode.
  if (strncmp(command, "show ", 5) != 0 && !EnterModeOfExecCommand(cli, command)) return CLI_ERROR;
  return CLI_OK;
}

int CCommandManager::CmdCommit(struct cli_def* cli, const char* command, char** /*argv*/, int /*argc*/) {
  if (!EnterModeOfExecCommand(cli, command)) return CLI_ERROR;
  CCommandManager* manager = Manager(cli);
  if (!manager) return CLI_ERROR;
  manager->CommitCmd();
  cli_print(cli, "!Success");
  return CLI_OK;
}

int CCommandManager::CmdWrite(struct cli_def* cli, const char* command, char** /*argv*/, int /*argc*/) {
  if (!EnterModeOfExecCommand(cli, command)) return CLI_ERROR;
  CCommandManager* manager = Manager(cli);
  if (!manager) return CLI_ERROR;
  manager->WriteCmd();
  cli_print(cli, "!Success");
  return CLI_OK;
}

int CCommandManager::CmdIp(struct cli_def* cli, const char* command, char** argv, int argc) {
  if (!EnterModeOfExecCommand(cli, command)) return CLI_ERROR;
  if (argc == 0 || strcmp(argv[0], "?") == 0) {
    cli_print(cli, "Specify a Ip to start");
    return CLI_OK;
  }
  return CLI_OK;
}

int CCommandManager::CmdPort(struct cli_def* cli, const char* command, char** argv, int argc) {
  if (!EnterModeOfExecCommand(cli, command)) return CLI_ERROR;
  if (argc == 0 || strcmp(argv[0], "?") == 0) {
    cli_print(cli, "Specify a Port to start");
    return CLI_OK;
  }
  return CLI_OK;
}

int CCommandManager::CmdShowConfig(struct cli_def* cli, const char* /*command*/, char** /*argv*/, int /*argc*/) {
  cli_print(cli, "Building configuration...");
  CCommandManager* manager = Manager(cli);
  if (!manager) return CLI_ERROR;
  CYMString text;
  manager->GetProcessRunningConfig(text);
  cli_print(cli, "Current configuration : %d bytes", static_cast<int>(text.size()));
  cli_print(cli, "!");
  cli_print(cli, "%s", text.c_str());
  cli_print(cli, "end");
  return CLI_OK;
}

// The endpoints live on the service's main thread: the built-ins reach them
// there. A write or commit is queued in order behind what the main thread
// has to send already, as the processes' answers are not waited for.
void CCommandManager::WriteCmd() {
  if (m_server) m_server->PostToMainThread([](COAMServer* server) { server->WriteCmd(); });
}

void CCommandManager::CommitCmd() {
  if (m_server) m_server->PostToMainThread([](COAMServer* server) { server->CommitCmd(); });
}

void CCommandManager::GetProcessRunningConfig(CYMString& text) {
  if (!m_server) return;
  FlushSession();
  auto result = std::make_shared<CYMString>();
  if (m_server->RunOnMainThread([result](COAMServer* server) { server->GetProcessRunningConfig(*result); })) {
    text += *result;
  }
}

// ------------------------------------------------------------ listener

int CCommandThread::OnThreadRun() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    fprintf(stderr, "socket: %s\n", strerror(errno));
    return CYM_ERROR_FAILURE;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(m_port);
  errno = 0;
  if (inet_pton(AF_INET, m_address.c_str(), &address.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 50) != 0) {
    osal_printf("[ERR] zolmservice: the telnet port %s:%u cannot be bound (setting [CLI] telnetip, telnetport): %s\n",
                m_address.c_str(), static_cast<unsigned>(m_port), strerror(errno ? errno : EINVAL));
    m_bindFailed.store(true);
    close(fd);
    return CYM_ERROR_FAILURE;
  }
  m_manager->SetListenSocket(fd);
  while (!m_manager->IsStopping() && !IsStopped()) {
    const int client = m_manager->NextWaiting();
    if (client >= 0) {
      m_manager->ProcessSocket(client);
      close(client);
      continue;
    }
    // Waits in short steps, so that queued tree changes and a stop are
    // seen between sessions.
    pollfd p{m_manager->AcceptPaused() ? -1 : fd, POLLIN, 0};
    const int ready = poll(&p, 1, 200);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) {
      m_manager->ApplyPending(nullptr);
      continue;
    }
    m_manager->AcceptWaiting();
  }
  m_manager->SetListenSocket(-1);
  close(fd);
  return CYM_OK;
}

void CCommandManager::SetListenSocket(int fd) {
  m_listenFd = fd;
  if (fd >= 0) return;
  for (const CWaiting& waiting : m_waiting) close(waiting.fd);
  m_waiting.clear();
  m_waitingCount.store(0);
}

bool CCommandManager::AcceptPaused() const { return std::chrono::steady_clock::now() < m_acceptPausedUntil; }

void CCommandManager::AcceptWaiting() {
  while (m_listenFd >= 0 && !AcceptPaused()) {
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    const int client = accept4(m_listenFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: the connection stays queued and
        // the listener rests a moment instead of spinning or giving up.
        CYM_TRACE(0, "CCommandManager, accept: " << strerror(errno) << ", pausing");
        m_acceptPausedUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        return;
      }
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == EPERM) continue;
      return;  // EAGAIN: none left
    }
    char text[INET6_ADDRSTRLEN] = {0};
    if (peer.ss_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof(text));
    } else if (peer.ss_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, text, sizeof(text));
    }
    const CYMString source(text);
    // Those whose peers left hold no place.
    m_waiting.erase(std::remove_if(m_waiting.begin(), m_waiting.end(),
                                   [](const CWaiting& waiting) {
                                     if (!PeerLeft(waiting.fd)) return false;
                                     close(waiting.fd);
                                     return true;
                                   }),
                    m_waiting.end());
    const size_t fromSource = static_cast<size_t>(std::count_if(
        m_waiting.begin(), m_waiting.end(), [&](const CWaiting& waiting) { return waiting.source == source; }));
    if (m_waiting.size() >= kMaxWaiting || fromSource >= kMaxWaitingPerSource) {
      static const char kFull[] = "Too many connections wait for the command line; try again later\r\n";
      (void)!send(client, kFull, sizeof(kFull) - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      close(client);
      const uint64_t refused = ++m_refusedWaiting;
      if ((refused & (refused - 1)) == 0) {
        CYM_TRACE(0, "CCommandManager, " << m_waiting.size() << " connections (" << fromSource << " from "
                                         << source.c_str() << ") wait for the command line: " << refused
                                         << " closed at once so far");
      }
      continue;
    }
    // The session writes its echo and prompt in small pieces: without
    // this each answer waits for the client's delayed acknowledgement.
    const int nodelay = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof(nodelay));
    m_waiting.push_back(CWaiting{client, source});
    m_waitingCount.store(m_waiting.size());
  }
}

int CCommandManager::NextWaiting() {
  while (!m_waiting.empty()) {
    const CWaiting next = m_waiting.front();
    m_waiting.pop_front();
    m_waitingCount.store(m_waiting.size());
    // One that its peer has closed meanwhile takes no session.
    if (PeerLeft(next.fd)) {
      close(next.fd);
      continue;
    }
    return next.fd;
  }
  return -1;
}

}  // namespace zolmservice
}  // namespace zolm
