// The SSH layer: one SSH thread runs every libssh session in non-blocking
// mode on its own poll loop; the endpoints and transports that users hold
// post their calls to it, and it posts every callback to the user's thread.
#include "moxssh2/moxssh2.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace moxssh2 {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultTimeoutS = 30;
constexpr int kLoginGraceS = 30;
// Connections of a server listener that have not logged in yet: in all
// and from one source address. Further ones are closed at once.
constexpr int kMaxStartups = 64;
constexpr int kMaxStartupsPerSource = 8;
// Accepting pauses this long when descriptors or memory ran out.
constexpr int kAcceptPauseMs = 100;
constexpr int kKeepAliveS = 30;
constexpr int kCloseFlushS = 5;
constexpr size_t kReadChunk = 65536;

CYMString PrivateFolder() { return GetBinHomePath() + "/system/privatefile"; }

void EnsureFolder(const CYMString& path) {
  if (!CYMFile::IsDir(path)) CYMFile::Mkdir(path, 0700);
}

Clock::time_point After(CYMTimeValue* timeout, int defaultS) {
  const int64_t ms = timeout && timeout->GetTotalInMsec() > 0 ? timeout->GetTotalInMsec() : defaultS * 1000LL;
  return Clock::now() + std::chrono::milliseconds(ms);
}

// "key=value" lines; unknown keys and blank or '#' lines are skipped.
std::string ReadSetting(const char* file, const std::string& key) {
  if (!file || !*file) return "";
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos || line[0] == '#') continue;
    std::string k = line.substr(0, eq);
    std::string v = line.substr(eq + 1);
    auto trim = [](std::string& s) {
      const size_t b = s.find_first_not_of(" \t\r");
      const size_t e = s.find_last_not_of(" \t\r");
      s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
    };
    trim(k);
    trim(v);
    if (k == key) return v;
  }
  return "";
}

CYMInetAddr PeerOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  CYMInetAddr addr;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) addr.SetFromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  return addr;
}

void SetNonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// The host key of a server: the configured file, else the installation's
// own key, made (mode 0600) the first time it is needed.
ssh_key LoadHostKey(const char* configFile) {
  std::string path = ReadSetting(configFile, "hostkey");
  if (path.empty()) {
    EnsureFolder(GetBinHomePath() + "/system");
    EnsureFolder(PrivateFolder());
    path = PrivateFolder() + "/ssh_host_ed25519_key";
    if (!CYMFile::IsFile(path.c_str())) {
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        close(fd);
        ssh_key key = nullptr;
        if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK ||
            ssh_pki_export_privkey_file(key, nullptr, nullptr, nullptr, path.c_str()) != SSH_OK) {
          CYM_TRACE(0, "moxssh2: cannot make the host key " << path.c_str());
          unlink(path.c_str());
        } else {
          CYM_TRACE(2, "moxssh2: made the host key " << path.c_str());
        }
        chmod(path.c_str(), 0600);
        ssh_key_free(key);
      }
    }
  }
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_file(path.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
    CYM_TRACE(0, "moxssh2: cannot read the host key " << path.c_str());
    return nullptr;
  }
  return key;
}

ssh_bind MakeBind(const char* configFile) {
  ssh_key key = LoadHostKey(configFile);
  if (!key) return nullptr;
  ssh_bind bind = ssh_bind_new();
  if (!bind) {
    ssh_key_free(key);
    return nullptr;
  }
  bool no = false;
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no);
  if (ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK) {
    ssh_key_free(key);
    ssh_bind_free(bind);
    return nullptr;
  }
  return bind;  // owns the key
}

// ---------------------------------------------------------------- user side

// What the user thread knows of an endpoint; `stopped` is read and written
// there only, so a callback checked against it never follows a stop.
struct EndpointState {
  CYMThread* thread = nullptr;
  IYMSSHAcceptorConnectorSink* sink = nullptr;
  IYMSSHAcceptorConnectorId* id = nullptr;
  bool stopped = false;
};

struct Session;

// What the user thread knows of a transport.
struct TransportState {
  CYMThread* thread = nullptr;
  IYMSSHTransport* owner = nullptr;
  IYMSSHTransportSink* sink = nullptr;
  bool closed = false;    // Disconnect or last release
  bool peerGone = false;  // OnSSHPeerDisconnect given
  std::vector<std::string> early;
  CYMInetAddr peer;

  void Flush() {
    while (!early.empty() && sink && !closed) {
      std::string data = std::move(early.front());
      early.erase(early.begin());
      CYMMessageBlock block(data.size(), data.data(), CYMMessageBlock::DONT_DELETE, data.size());
      sink->OnSSHDataReceive(block, owner);
    }
  }
  void Deliver(std::string data) {
    if (closed) return;
    early.push_back(std::move(data));
    Flush();
  }
  void PeerGone(long reason) {
    if (closed || peerGone) return;
    Flush();
    if (closed) return;
    peerGone = true;
    if (sink) sink->OnSSHPeerDisconnect(reason, owner);
  }
};

void PostUser(CYMThread* thread, std::function<void()> fn) {
  PostCall(thread, [fn]() {
    fn();
    return 0;
  });
}

// ---------------------------------------------------------------- SSH thread

struct Listener;

struct Session : std::enable_shared_from_this<Session> {
  enum Role { kServer, kClient };
  // kFlushing: the last words (exit status, EOF, close) wait for the socket
  // before the session is released; a server's session also waits for the
  // client to end the connection.
  enum State { kTcpConnecting, kHandshake, kLogin, kChannelOpen, kChannelRequest, kServerSetup, kOpen, kClosing,
               kFlushing, kDone };

  Role role = kServer;
  State state = kHandshake;
  int fd = -1;  // ours until libssh takes it
  // A client session's socket, handed over with SSH_OPTIONS_FD: libssh
  // never closes such a socket, so Release does. A server session's socket
  // goes to libssh whole (ssh_bind_accept_fd), which closes it.
  int clientFd = -1;
  ssh_session s = nullptr;
  ssh_channel ch = nullptr;
  std::shared_ptr<EndpointState> ep;
  std::shared_ptr<TransportState> ts;
  CYMInetAddr peer;
  std::string peerText;
  Clock::time_point deadline;
  std::string out;

  // client
  std::string user, password, keyFile, name;
  bool useSubsystem = true;
  bool keepAlive = false;
  bool callHome = false;
  ssh_key clientKey = nullptr;
  Clock::time_point nextKeepAlive;

  // server
  ssh_bind bind = nullptr;  // not owned
  int authTimeoutS = kDefaultTimeoutS;
  bool authenticated = false;
  ssh_message authMsg = nullptr;
  std::string authUser, authPassword;
  Clock::time_point authDeadline;
  int exitStatus = 0;     // sent when the session ends
  bool refusing = false;  // a refusal waits out its second
  bool unjudged = false;  // the attempt was refused unjudged (the source waits)
  Clock::time_point refuseAt;
  int refusals = 0;

  ~Session() { Release(); }

  void Release() {
    if (authMsg) ssh_message_free(authMsg);
    authMsg = nullptr;
    if (ch) ssh_channel_free(ch);
    ch = nullptr;
    if (s) {
      ssh_disconnect(s);
      ssh_free(s);
    }
    s = nullptr;
    if (clientFd >= 0) close(clientFd);
    clientFd = -1;
    if (fd >= 0) close(fd);
    fd = -1;
    if (clientKey) ssh_key_free(clientKey);
    clientKey = nullptr;
  }

  short Events() const {
    if (state == kTcpConnecting) return POLLOUT;
    if (!s) return 0;
    short ev = POLLIN;
    if (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) ev |= POLLOUT;
    return ev;
  }
  int PollFd() const { return s ? ssh_get_fd(s) : fd; }

  void Step(short revents);
  void Fail(long result);
  void Done();
  void Indicate();
  void Close();
  void Write(std::string data);
  void AnswerAuth(long result);
  void Refuse();
  void RefuseExec();

  bool StartSsh();

 private:
  bool CheckHostKey();
  void ServerMessages();
  void HandleMessage(ssh_message msg);
  void Pump();
  void Finish();
  void PeerLost(long reason);
};

struct Listener {
  enum Kind { kServer, kCallHomeClient };
  Kind kind = kServer;
  int fd = -1;
  ssh_bind bind = nullptr;
  std::shared_ptr<EndpointState> ep;
  std::vector<std::weak_ptr<Session>> sessions;
  int authTimeoutS = kDefaultTimeoutS;
  int graceS = kLoginGraceS;
  int maxStartups = kMaxStartups;
  int maxStartupsPerSource = kMaxStartupsPerSource;
  // Not polled until then: accept failed for want of descriptors or memory.
  Clock::time_point pausedUntil{};
  uint64_t refusedStartups = 0;
  // call home: the client's settings for every accepted connection
  std::string user, password, keyFile, name;
  bool useSubsystem = true, keepAlive = false;
  int timeoutS = kDefaultTimeoutS;

  ~Listener() {
    if (fd >= 0) close(fd);
    if (bind) ssh_bind_free(bind);
  }
};

class CSSHThread : public CYMThread {
 public:
  static CSSHThread* Get();
  void Post(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_tasks.push_back(std::move(fn));
    }
    const uint64_t one = 1;
    (void)!write(m_wake, &one, sizeof(one));
  }
  void Add(std::shared_ptr<Session> session) { m_sessions.push_back(std::move(session)); }
  void Add(std::shared_ptr<Listener> listener) { m_listeners.push_back(std::move(listener)); }
  void Remove(const std::shared_ptr<Listener>& listener) {
    for (auto it = m_listeners.begin(); it != m_listeners.end(); ++it) {
      if (*it == listener) {
        m_listeners.erase(it);
        return;
      }
    }
  }
  int OnThreadRun() override;

 private:
  CSSHThread() { m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }
  void Accept(const std::shared_ptr<Listener>& listener);

  int m_wake = -1;
  std::mutex m_mutex;
  std::vector<std::function<void()>> m_tasks;
  std::vector<std::shared_ptr<Session>> m_sessions;
  std::vector<std::shared_ptr<Listener>> m_listeners;
};

CSSHThread* CSSHThread::Get() {
  static CSSHThread* thread = [] {
    ssh_init();
    CSSHThread* t = new CSSHThread();
    const long type = CYMThreadManager::Instance()->AllocThreadType();
    if (t->Create(type) != CYM_OK) {
      CYM_TRACE(0, "moxssh2: the SSH thread cannot start");
      return static_cast<CSSHThread*>(nullptr);
    }
    return t;
  }();
  return thread;
}

int CSSHThread::OnThreadRun() {
  std::vector<pollfd> fds;
  while (!IsStopped()) {
    fds.clear();
    fds.push_back({m_wake, POLLIN, 0});
    const Clock::time_point started = Clock::now();
    for (auto& l : m_listeners) fds.push_back({started < l->pausedUntil ? -1 : l->fd, POLLIN, 0});
    for (auto& s : m_sessions) fds.push_back({s->PollFd(), s->Events(), 0});
    const int ready = poll(fds.data(), fds.size(), 200);
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      uint64_t n;
      while (read(m_wake, &n, sizeof(n)) > 0) {
      }
    }
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      tasks.swap(m_tasks);
    }
    for (auto& task : tasks) task();
    // Listener and session lists may have changed in the tasks: match the
    // poll results by position only for what was there before them.
    size_t at = 1;
    std::vector<std::shared_ptr<Listener>> listeners = m_listeners;
    for (auto& l : listeners) {
      if (at < fds.size() && fds[at].fd == l->fd && (fds[at].revents & POLLIN)) Accept(l);
      ++at;
    }
    std::vector<std::shared_ptr<Session>> sessions = m_sessions;
    for (auto& s : sessions) {
      short revents = 0;
      if (at < fds.size() && fds[at].fd == s->PollFd()) revents = fds[at].revents;
      ++at;
      s->Step(revents);
    }
    std::vector<std::shared_ptr<Session>> kept;
    for (auto& s : m_sessions) {
      if (s->state != Session::kDone) kept.push_back(s);
    }
    m_sessions.swap(kept);
  }
  return CYM_OK;
}

void CSSHThread::Accept(const std::shared_ptr<Listener>& l) {
  for (;;) {
    const int fd = accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The connection stays queued; the listener rests instead of
        // spinning on a readiness it cannot serve.
        CYM_TRACE(0, "moxssh2: accept failed (" << strerror(errno) << "), pausing " << kAcceptPauseMs << " ms");
        l->pausedUntil = Clock::now() + std::chrono::milliseconds(kAcceptPauseMs);
      }
      return;
    }
    SetNonBlocking(fd);
    auto s = std::make_shared<Session>();
    s->fd = fd;
    s->ep = l->ep;
    s->peer = PeerOf(fd);
    s->peerText = s->peer.ToString();
    // Sessions that ended leave the listener's list here.
    l->sessions.erase(std::remove_if(l->sessions.begin(), l->sessions.end(),
                                     [](const std::weak_ptr<Session>& w) {
                                       const auto held = w.lock();
                                       return !held || held->state == Session::kDone;
                                     }),
                      l->sessions.end());
    if (l->kind == Listener::kServer) {
      int waiting = 0, fromSource = 0;
      for (const auto& w : l->sessions) {
        const auto other = w.lock();
        if (!other || other->authenticated) continue;
        ++waiting;
        if (other->peer.GetIpDisplayName() == s->peer.GetIpDisplayName()) ++fromSource;
      }
      if (waiting >= l->maxStartups && fromSource < l->maxStartupsPerSource) {
        // Full, but not with this source's: the source holding the most
        // gives up its oldest, so that sources of their own cap cannot
        // fill every place.
        std::map<std::string, int> bySource;
        for (const auto& w : l->sessions) {
          const auto other = w.lock();
          if (other && !other->authenticated && other->state != Session::kDone) ++bySource[other->peer.GetIpDisplayName()];
        }
        auto most = bySource.begin();
        for (auto it = bySource.begin(); it != bySource.end(); ++it) {
          if (it->second > most->second) most = it;
        }
        if (most != bySource.end() && most->second > fromSource + 1) {
          for (const auto& w : l->sessions) {
            const auto other = w.lock();
            if (!other || other->authenticated || other->state == Session::kDone ||
                other->peer.GetIpDisplayName() != most->first) {
              continue;
            }
            CYM_TRACE(1, "moxssh2: " << most->second << " connections of " << most->first.c_str()
                                     << " have not logged in yet, the oldest is closed for " << s->peerText.c_str());
            other->Close();
            break;
          }
          --waiting;
        }
      }
      if (waiting >= l->maxStartups || fromSource >= l->maxStartupsPerSource) {
        CYM_TRACE(1, "moxssh2: " << waiting << " connections (" << fromSource << " from " << s->peerText.c_str()
                                 << ") have not logged in yet, the new one is closed");
        ++l->refusedStartups;
        close(fd);
        s->fd = -1;
        continue;
      }
    }
    if (l->kind == Listener::kServer) {
      s->role = Session::kServer;
      s->bind = l->bind;
      s->authTimeoutS = l->authTimeoutS;
      s->deadline = Clock::now() + std::chrono::seconds(l->graceS);
    } else {
      s->role = Session::kClient;
      s->callHome = true;
      s->user = l->user;
      s->password = l->password;
      s->keyFile = l->keyFile;
      s->name = l->name;
      s->useSubsystem = l->useSubsystem;
      s->keepAlive = l->keepAlive;
      s->deadline = Clock::now() + std::chrono::seconds(l->timeoutS);
    }
    if (s->StartSsh()) {
      l->sessions.push_back(s);
      Add(s);
    }
  }
}

bool Session::StartSsh() {
  s = ssh_new();
  if (!s) {
    Finish();
    return false;
  }
  if (role == kServer) {
    if (ssh_bind_accept_fd(bind, s, fd) != SSH_OK) {
      CYM_TRACE(1, "moxssh2: cannot take the connection of " << peerText.c_str() << ": " << ssh_get_error(bind));
      Finish();
      return false;
    }
    fd = -1;  // the session's now
    ssh_set_blocking(s, 0);
    ssh_set_auth_methods(s, SSH_AUTH_METHOD_PASSWORD);
    if (ssh_handle_key_exchange(s) == SSH_ERROR) {
      Finish();
      return false;
    }
    state = kServerSetup;
    return true;
  }
  bool no = false;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  const std::string host = peer.GetIpDisplayName();
  const unsigned int port = callHome ? 22 : peer.GetPort();
  ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
  EnsureFolder(GetBinHomePath() + "/system");
  EnsureFolder(PrivateFolder());
  const CYMString known = PrivateFolder() + "/ssh_known_hosts";
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, known.c_str());
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, known.c_str());
  ssh_options_set(s, SSH_OPTIONS_FD, &fd);
  clientFd = fd;
  fd = -1;
  ssh_set_blocking(s, 0);
  if (!keyFile.empty() && ssh_pki_import_privkey_file(keyFile.c_str(), nullptr, nullptr, nullptr, &clientKey) != SSH_OK) {
    CYM_TRACE(0, "moxssh2: cannot read the key file " << keyFile.c_str());
    Fail(CYM_ERROR_FAILURE);
    return false;
  }
  state = kHandshake;
  return true;
}

bool Session::CheckHostKey() {
  switch (ssh_session_is_known_server(s)) {
    case SSH_KNOWN_HOSTS_OK:
      return true;
    case SSH_KNOWN_HOSTS_NOT_FOUND:
    case SSH_KNOWN_HOSTS_UNKNOWN:
      if (ssh_session_update_known_hosts(s) != SSH_OK) {
        CYM_TRACE(0, "moxssh2: cannot record the host key of " << peerText.c_str());
        return false;
      }
      CYM_TRACE(2, "moxssh2: recorded the host key of " << peerText.c_str());
      return true;
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      CYM_TRACE(0, "moxssh2: the host key of " << peerText.c_str() << " has changed: connection refused");
      return false;
    default:
      CYM_TRACE(0, "moxssh2: cannot check the host key of " << peerText.c_str());
      return false;
  }
}

void Session::Step(short revents) {
  if (state == kDone) return;
  const Clock::time_point now = Clock::now();
  if (state == kFlushing) {
    // Writes what is queued and reads what the peer still sends, without
    // waiting. A client is done once the queue is out. A server waits for
    // the client to end the connection: closed earlier, it would reset the
    // connection under the client's answer to the close (and its own
    // disconnect message), and the client would end with an error instead
    // of the exit status.
    const bool flushed = ssh_blocking_flush(s, 0) != SSH_AGAIN;
    if (role == kServer) {
      while (ssh_message msg = ssh_message_get(s)) {
        ssh_message_reply_default(msg);
        ssh_message_free(msg);
      }
    }
    if ((flushed && role == kClient) || now >= deadline || !ssh_is_connected(s)) Done();
    return;
  }
  if (state == kTcpConnecting) {
    if (revents & (POLLOUT | POLLERR | POLLHUP)) {
      int err = 0;
      socklen_t len = sizeof(err);
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        Fail(CYM_ERROR_NETWORK_CONNECT_ERROR);
        return;
      }
      peer = PeerOf(fd);
      peerText = peer.ToString();
      if (role == kServer) deadline = now + std::chrono::seconds(kLoginGraceS);
      if (!StartSsh()) return;
    } else {
      if (now >= deadline) Fail(CYM_ERROR_NETWORK_CONNECT_TIMEOUT);
      return;
    }
  }
  if (state == kClosing) {
    Pump();
    if (state != kClosing) return;
    const bool flushed = out.empty() && !(ssh_get_poll_flags(s) & SSH_WRITE_PENDING);
    if (flushed || now >= deadline || !ssh_is_connected(s)) Finish();
    return;
  }
  if (role == kServer) {
    ServerMessages();
    if (state == kDone) return;
    // A banner or key exchange libssh refused, or the peer's end of file:
    // the session is over (polled on, its descriptor would report ready
    // at once, again and again, until the login grace ran out).
    if (state != kOpen && state != kClosing && s && (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
      CYM_TRACE(1, "moxssh2: the connection of " << peerText.c_str() << " ended before login: " << ssh_get_error(s));
      Finish();
      return;
    }
    if (authMsg && refusing && now >= refuseAt) {
      Refuse();
      if (state == kDone) return;
    } else if (authMsg && !refusing && now >= authDeadline) {
      CYM_TRACE(1, "moxssh2: no answer to the login of " << peerText.c_str() << ": refused");
      AnswerAuth(CYM_ERROR_FAILURE);
    }
    if (state == kServerSetup && now >= deadline) {
      CYM_TRACE(1, "moxssh2: " << peerText.c_str() << " did not log in in time");
      Finish();
      return;
    }
    if (state == kOpen) Pump();
  } else {
    if (state != kOpen && now >= deadline) {
      Fail(CYM_ERROR_NETWORK_CONNECT_TIMEOUT);
      return;
    }
    if (state == kHandshake) {
      const int rc = ssh_connect(s);
      if (rc == SSH_AGAIN) return;
      if (rc != SSH_OK) {
        CYM_TRACE(1, "moxssh2: handshake with " << peerText.c_str() << " failed: " << ssh_get_error(s));
        Fail(CYM_ERROR_NETWORK_SOCKET_ERROR);
        return;
      }
      if (!CheckHostKey()) {
        Fail(CYM_ERROR_FAILURE);
        return;
      }
      state = kLogin;
    }
    if (state == kLogin) {
      const int rc = clientKey ? ssh_userauth_publickey(s, nullptr, clientKey)
                               : ssh_userauth_password(s, nullptr, password.c_str());
      if (rc == SSH_AUTH_AGAIN) return;
      if (rc != SSH_AUTH_SUCCESS) {
        const int methods = ssh_userauth_list(s, nullptr);
        CYMString list = (methods & SSH_AUTH_METHOD_PASSWORD) ? "password" : "";
        if (methods & SSH_AUTH_METHOD_PUBLICKEY) list += list.empty() ? "publickey" : ",publickey";
        auto ep_ = ep;
        const CYMString u = user, pw = password;
        const CYMInetAddr p = peer;
        PostUser(ep->thread, [ep_, list, u, pw, p] {
          if (!ep_->stopped && ep_->sink) ep_->sink->OnAuthFailure(list, u, pw, p);
        });
        Fail(CYM_ERROR_FAILURE);
        return;
      }
      state = kChannelOpen;
    }
    if (state == kChannelOpen) {
      if (!ch) ch = ssh_channel_new(s);
      const int rc = ch ? ssh_channel_open_session(ch) : SSH_ERROR;
      if (rc == SSH_AGAIN) return;
      if (rc != SSH_OK) {
        Fail(CYM_ERROR_FAILURE);
        return;
      }
      state = kChannelRequest;
    }
    if (state == kChannelRequest) {
      // Without a command the channel asks for a shell: servers refuse an
      // empty command, and this library's server runs none at all.
      int rc = SSH_ERROR;
      if (useSubsystem) {
        rc = ssh_channel_request_subsystem(ch, name.c_str());
      } else if (name.empty()) {
        rc = ssh_channel_request_shell(ch);
      } else {
        rc = ssh_channel_request_exec(ch, name.c_str());
      }
      if (rc == SSH_AGAIN) return;
      if (rc != SSH_OK) {
        CYM_TRACE(1, "moxssh2: " << peerText.c_str() << " refused " << name.c_str());
        Fail(CYM_ERROR_FAILURE);
        return;
      }
      nextKeepAlive = now + std::chrono::seconds(kKeepAliveS);
      state = kOpen;
      Indicate();
    }
    if (state == kOpen) {
      while (ssh_message msg = ssh_message_get(s)) {
        ssh_message_reply_default(msg);
        ssh_message_free(msg);
      }
      if (keepAlive && now >= nextKeepAlive) {
        ssh_send_ignore(s, "");
        nextKeepAlive = now + std::chrono::seconds(kKeepAliveS);
      }
      Pump();
    }
  }
}

void Session::ServerMessages() {
  while (state != kDone && s) {
    ssh_message msg = ssh_message_get(s);
    if (!msg) break;
    HandleMessage(msg);
  }
  if (state != kDone && s && !ssh_is_connected(s)) PeerLost(CYM_ERROR_NETWORK_SOCKET_ERROR);
}

void Session::HandleMessage(ssh_message msg) {
  const int type = ssh_message_type(msg);
  const int subtype = ssh_message_subtype(msg);
  if (type == SSH_REQUEST_AUTH && subtype == SSH_AUTH_METHOD_PASSWORD && !authenticated && !authMsg) {
    authMsg = msg;
    authDeadline = Clock::now() + std::chrono::seconds(authTimeoutS);
    authUser = ssh_message_auth_user(msg) ? ssh_message_auth_user(msg) : "";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    authPassword = ssh_message_auth_password(msg) ? ssh_message_auth_password(msg) : "";
#pragma GCC diagnostic pop
    // A source in back-off after failed logins is refused unjudged.
    if (!moxbase::CYMLoginBook::Instance().MayTry(peer.GetIpDisplayName())) {
      CYM_TRACE(1, "moxssh2: " << peerText.c_str() << " waits after failed logins, refused unjudged");
      unjudged = true;
      AnswerAuth(CYM_ERROR_FAILURE);
      return;
    }
    unjudged = false;
    auto ep_ = ep;
    const CYMString u = authUser, pw = authPassword;
    const CYMInetAddr p = peer;
    std::weak_ptr<Session> self = shared_from_this();
    PostUser(ep->thread, [ep_, u, pw, p, self] {
      if (!ep_->stopped && ep_->sink) {
        ep_->sink->OnSSHAuthenticateRequest(u, pw, "password", "", p);
        return;
      }
      // Nobody decides: refuse.
      if (auto s = self.lock()) CSSHThread::Get()->Post([s] { s->AnswerAuth(CYM_ERROR_FAILURE); });
    });
    return;
  }
  bool ok = false;
  bool indicate = false;
  if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_SESSION && authenticated && !ch) {
    ch = ssh_message_channel_request_open_reply_accept(msg);
    ssh_message_free(msg);
    return;
  }
  if (type == SSH_REQUEST_CHANNEL && ch && ssh_message_channel_request_channel(msg) == ch) {
    switch (subtype) {
      case SSH_CHANNEL_REQUEST_PTY:
      case SSH_CHANNEL_REQUEST_WINDOW_CHANGE:
        ok = true;
        break;
      case SSH_CHANNEL_REQUEST_SHELL:
        ok = indicate = state == kServerSetup;
        break;
      case SSH_CHANNEL_REQUEST_EXEC:
        // The server's sessions are interactive: a command is answered on
        // the channel's standard error and with exit status 1, then closed.
        if (state == kServerSetup) {
          ssh_message_channel_request_reply_success(msg);
          ssh_message_free(msg);
          RefuseExec();
          return;
        }
        break;
      case SSH_CHANNEL_REQUEST_SUBSYSTEM: {
        const char* name = ssh_message_channel_request_subsystem(msg);
        ok = indicate = state == kServerSetup && name && std::string(name) == "netconf";
        break;
      }
      default:
        break;
    }
  }
  if (ok) {
    ssh_message_channel_request_reply_success(msg);
  } else {
    if (type == SSH_REQUEST_AUTH) ssh_message_auth_set_methods(msg, SSH_AUTH_METHOD_PASSWORD);
    ssh_message_reply_default(msg);
  }
  ssh_message_free(msg);
  if (indicate) {
    state = kOpen;
    Indicate();
  }
}

// A refused login is answered a second later, and the third refusal ends
// the connection, as on the telnet command line.
void Session::AnswerAuth(long result) {
  if (!authMsg || refusing) return;
  if (result != CYM_OK) {
    if (!unjudged) moxbase::CYMLoginBook::Instance().Failed(peer.GetIpDisplayName());
    refusing = true;
    refuseAt = Clock::now() + std::chrono::seconds(1);
    return;
  }
  ssh_message_auth_reply_success(authMsg, 0);
  authenticated = true;
  ssh_message_free(authMsg);
  authMsg = nullptr;
  authPassword.clear();
}

void Session::Refuse() {
  refusing = false;
  ssh_message_auth_set_methods(authMsg, SSH_AUTH_METHOD_PASSWORD);
  ssh_message_reply_default(authMsg);
  ssh_message_free(authMsg);
  authMsg = nullptr;
  auto ep_ = ep;
  const CYMString u = authUser, pw = authPassword;
  const CYMInetAddr p = peer;
  authPassword.clear();
  PostUser(ep->thread, [ep_, u, pw, p] {
    if (!ep_->stopped && ep_->sink) ep_->sink->OnAuthFailure("password", u, pw, p);
  });
  if (++refusals >= 3) {
    CYM_TRACE(1, "moxssh2: three refused logins from " << peerText.c_str() << ": closed");
    Finish();
  }
}

void Session::RefuseExec() {
  static const char kText[] = "This server runs no commands: log in without one for its interactive command line.\r\n";
  ssh_channel_write_stderr(ch, kText, static_cast<uint32_t>(sizeof(kText) - 1));
  exitStatus = 1;
  CYM_TRACE(1, "moxssh2: refused a command from " << peerText.c_str());
  state = kClosing;
  deadline = Clock::now() + std::chrono::seconds(kCloseFlushS);
}

void Session::Pump() {
  char buf[kReadChunk];
  bool progress = true;
  while (progress && (state == kOpen || state == kClosing) && ch) {
    progress = false;
    if (!out.empty()) {
      const int n = ssh_channel_write(ch, out.data(), static_cast<uint32_t>(out.size()));
      if (n == SSH_ERROR) {
        PeerLost(CYM_ERROR_NETWORK_SOCKET_ERROR);
        return;
      }
      if (n > 0) {
        out.erase(0, static_cast<size_t>(n));
        progress = true;
      }
    }
    const int n = ssh_channel_read_nonblocking(ch, buf, sizeof(buf), 0);
    if (n > 0) {
      if (state == kOpen && ts) {
        auto ts_ = ts;
        std::string data(buf, static_cast<size_t>(n));
        PostUser(ts->thread, [ts_, data]() mutable { ts_->Deliver(std::move(data)); });
      }
      progress = true;
    } else if (n == SSH_ERROR || n == SSH_EOF || ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch)) {
      PeerLost(CYM_ERROR_NETWORK_SOCKET_ERROR);
      return;
    }
    // Drain stderr; it is not passed on.
    while (ssh_channel_read_nonblocking(ch, buf, sizeof(buf), 1) > 0) {
    }
  }
  if (s && !ssh_is_connected(s)) PeerLost(CYM_ERROR_NETWORK_SOCKET_ERROR);
}

void Session::PeerLost(long reason) {
  if (state == kDone || state == kFlushing) return;
  if (state == kOpen && ts) {
    auto ts_ = ts;
    PostUser(ts->thread, [ts_, reason] { ts_->PeerGone(reason); });
  } else if (role == kClient && state != kOpen && state != kClosing) {
    Fail(reason);
    return;
  }
  Finish();
}

void Session::Fail(long result) {
  if (state == kDone || state == kFlushing) return;
  if (role == kClient && ep) {
    auto ep_ = ep;
    PostUser(ep->thread, [ep_, result] {
      if (!ep_->stopped && ep_->sink) ep_->sink->OnSSHConnectIndication(result, nullptr, ep_->id);
    });
  }
  Finish();
}

void Session::Finish() {
  if (state == kDone || state == kFlushing) return;
  if (ch && s && ssh_is_connected(s)) {
    if (role == kServer && (state == kOpen || state == kClosing)) ssh_channel_request_send_exit_status(ch, exitStatus);
    ssh_channel_send_eof(ch);
    ssh_channel_close(ch);
    // Released at once, the session would drop its last words with the
    // connection, and the client would see the connection lost.
    if (ssh_blocking_flush(s, 0) == SSH_AGAIN || role == kServer) {
      state = kFlushing;
      deadline = Clock::now() + std::chrono::seconds(kCloseFlushS);
      return;
    }
  }
  Done();
}

void Session::Done() {
  state = kDone;
  Release();
  CYM_TRACE(2, "moxssh2: session with " << peerText.c_str() << " closed");
}

void Session::Close() {
  if (state == kDone) return;
  if (state == kOpen && ch) {
    state = kClosing;
    deadline = Clock::now() + std::chrono::seconds(kCloseFlushS);
    Step(0);
    return;
  }
  Finish();
}

void Session::Write(std::string data) {
  if (state != kOpen) return;
  out += data;
  Pump();
}

// ---------------------------------------------------------------- transport

class CSSHTransport : public IYMSSHTransport, public CYMReferenceControlT<CYMMutexThread> {
 public:
  CSSHTransport(std::shared_ptr<TransportState> ts, std::shared_ptr<Session> session)
      : m_ts(std::move(ts)), m_session(std::move(session)) {
    m_ts->owner = this;
  }
  ~CSSHTransport() override {
    Disconnect(0);
    m_ts->owner = nullptr;
  }
  DWORD AddReference() override { return CYMReferenceControlT<CYMMutexThread>::AddReference(); }
  DWORD ReleaseReference() override { return CYMReferenceControlT<CYMMutexThread>::ReleaseReference(); }

  int OpenWithSink(IYMSSHTransportSink* sink) override {
    if (!sink) return CYM_ERROR_INVALID_ARG;
    if (m_ts->closed) return CYM_ERROR_NOT_INITIALIZED;
    m_ts->sink = sink;
    if (!m_ts->early.empty()) {
      auto ts = m_ts;
      PostUser(m_ts->thread, [ts] { ts->Flush(); });
    }
    return CYM_OK;
  }
  int SendData(CYMMessageBlock& block) override {
    if (m_ts->closed || m_ts->peerGone) return CYM_ERROR_NOT_INITIALIZED;
    std::string data = block.FlattenChained();
    auto session = m_session;
    CSSHThread::Get()->Post([session, data]() mutable { session->Write(std::move(data)); });
    return CYM_OK;
  }
  int Disconnect(long /*reason*/) override {
    if (m_ts->closed) return CYM_OK;
    m_ts->closed = true;
    m_ts->sink = nullptr;
    m_ts->early.clear();
    auto session = m_session;
    CSSHThread::Get()->Post([session] { session->Close(); });
    return CYM_OK;
  }
  CYMInetAddr GetPeerAddr() const override { return m_ts->peer; }

 private:
  std::shared_ptr<TransportState> m_ts;
  std::shared_ptr<Session> m_session;
};

void Session::Indicate() {
  ts = std::make_shared<TransportState>();
  ts->thread = ep->thread;
  ts->peer = peer;
  auto ep_ = ep;
  auto ts_ = ts;
  auto self = shared_from_this();
  PostUser(ep->thread, [ep_, ts_, self] {
    if (ep_->stopped || !ep_->sink) {
      ts_->closed = true;
      CSSHThread::Get()->Post([self] { self->Close(); });
      return;
    }
    CSSHTransport* t = new CSSHTransport(ts_, self);
    t->AddReference();
    ep_->sink->OnSSHConnectIndication(CYM_OK, t, ep_->id);
    t->ReleaseReference();
  });
}

// ---------------------------------------------------------------- endpoints

std::shared_ptr<EndpointState> NewEndpoint(IYMSSHAcceptorConnectorId* id) {
  auto ep = std::make_shared<EndpointState>();
  ep->thread = CYMThreadManager::Instance()->GetThread(CYM_THREAD_CURRENT);
  ep->id = id;
  return ep;
}

// A listening TCP socket on `local`: the fd, or -1 with the result.
int ListenOn(const CYMInetAddr& local, int& result) {
  const int fd = socket(local.GetPtr()->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    result = CYM_ERROR_NETWORK_SOCKET_ERROR;
    return -1;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (bind(fd, local.GetPtr(), local.GetSize()) != 0 || listen(fd, 128) != 0) {
    CYM_TRACE(0, "moxssh2: cannot listen on " << local.ToString().c_str() << ": " << strerror(errno));
    close(fd);
    result = CYM_ERROR_NETWORK_SOCKET_ERROR;
    return -1;
  }
  result = CYM_OK;
  return fd;
}

// A non-blocking TCP connect to `peer`: the session that finishes it.
std::shared_ptr<Session> ConnectTo(const CYMInetAddr& peer, CYMTimeValue* timeout) {
  auto s = std::make_shared<Session>();
  s->state = Session::kTcpConnecting;
  s->peer = peer;
  s->peerText = peer.ToString();
  s->deadline = After(timeout, kDefaultTimeoutS);
  s->fd = socket(peer.GetPtr()->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s->fd >= 0) {
    SetNonBlocking(s->fd);
    if (connect(s->fd, peer.GetPtr(), peer.GetSize()) != 0 && errno != EINPROGRESS) {
      close(s->fd);
      s->fd = -1;
    }
  }
  return s;
}

void StartConnect(const std::shared_ptr<Session>& s) {
  CSSHThread::Get()->Post([s] {
    if (s->fd < 0) {
      s->Fail(CYM_ERROR_NETWORK_CONNECT_ERROR);
      return;
    }
    CSSHThread::Get()->Add(s);
  });
}

// Waits until the SSH thread has closed the listening socket, so that the
// address is free again when this returns.
void StopListener(std::shared_ptr<Listener>& listener) {
  if (!listener) return;
  auto l = listener;
  listener.reset();
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> closed = done->get_future();
  CSSHThread::Get()->Post([l, done] {
    CSSHThread::Get()->Remove(l);
    if (l->fd >= 0) close(l->fd);
    l->fd = -1;
    // Sessions not handed out yet end with the listener.
    for (auto& w : l->sessions) {
      if (auto s = w.lock()) {
        if (!s->ts) s->Close();
      }
    }
    done->set_value();
  });
  // A stopped SSH thread (process exit) runs nothing more: no wait then.
  if (!CSSHThread::Get()->IsStopped()) closed.wait_for(std::chrono::seconds(10));
}

void CancelSession(std::shared_ptr<Session>& session) {
  if (!session) return;
  auto s = session;
  session.reset();
  CSSHThread::Get()->Post([s] {
    if (!s->ts) s->Close();
  });
}

int SendAuth(const std::shared_ptr<Listener>& l, const std::shared_ptr<Session>& one, long result,
             const CYMInetAddr& peer) {
  const std::string text = peer.ToString();
  CSSHThread::Get()->Post([l, one, result, text] {
    auto answer = [&](const std::shared_ptr<Session>& s) {
      if (s && s->authMsg && s->peerText == text) s->AnswerAuth(result);
    };
    if (one) answer(one);
    if (l) {
      for (auto& w : l->sessions) answer(w.lock());
    }
  });
  return static_cast<int>(result);
}

// What every acceptor and connector shares: the reference count, the kind it
// reports and the endpoint state that a start renews.
template <class I, bool kConnector>
class EndpointImpl : public I, public CYMReferenceControlT<CYMMutexThread> {
 public:
  EndpointImpl() : m_ep(NewEndpoint(this)) {}
  DWORD AddReference() override { return CYMReferenceControlT<CYMMutexThread>::AddReference(); }
  DWORD ReleaseReference() override { return CYMReferenceControlT<CYMMutexThread>::ReleaseReference(); }
  bool IsConnector() override { return kConnector; }

 protected:
  // A fresh endpoint state that reports to `sink`.
  void RenewEndpoint(IYMSSHAcceptorConnectorSink* sink) {
    m_ep = NewEndpoint(this);
    m_ep->sink = sink;
  }

  std::shared_ptr<EndpointState> m_ep;
};

template <class I>
class ListeningEndpoint : public EndpointImpl<I, false> {
 public:
  int StopListen(long /*reason*/) override {
    this->m_ep->stopped = true;
    StopListener(m_listener);
    return CYM_OK;
  }

 protected:
  // Hands the set-up listener `l` to the SSH thread, reporting to `sink`.
  int Publish(const std::shared_ptr<Listener>& l, IYMSSHAcceptorConnectorSink* sink) {
    this->RenewEndpoint(sink);
    l->ep = this->m_ep;
    m_listener = l;
    CSSHThread::Get()->Post([l] { CSSHThread::Get()->Add(l); });
    return CYM_OK;
  }

  std::shared_ptr<Listener> m_listener;
};

template <class I>
class ConnectingEndpoint : public EndpointImpl<I, true> {
 public:
  int CancelConnect(long /*reason*/) override {
    this->m_ep->stopped = true;
    CancelSession(m_session);
    return CYM_OK;
  }

 protected:
  // The session that connects to `peer` in `role`, reporting to `sink`; the
  // caller completes it and hands it on with StartConnect.
  Session& OpenSession(IYMSSHAcceptorConnectorSink* sink, const CYMInetAddr& peer, CYMTimeValue* timeout,
                       Session::Role role) {
    this->RenewEndpoint(sink);
    m_session = ConnectTo(peer, timeout);
    m_session->role = role;
    m_session->ep = this->m_ep;
    return *m_session;
  }

  std::shared_ptr<Session> m_session;
};

// The "auth_timeout_s" setting of `configFile` into `seconds`, when set and positive.
void ReadAuthTimeout(const char* configFile, int& seconds) {
  const std::string t = ReadSetting(configFile, "auth_timeout_s");
  if (!t.empty() && atoi(t.c_str()) > 0) seconds = atoi(t.c_str());
}

// The setting `key` of `configFile` into `value`, when set and positive.
void ReadPositive(const char* configFile, const char* key, int& value) {
  const std::string t = ReadSetting(configFile, key);
  if (!t.empty() && atoi(t.c_str()) > 0) value = atoi(t.c_str());
}

class CSSHAcceptor : public ListeningEndpoint<IYMSSHAcceptor> {
 public:
  ~CSSHAcceptor() override { StopListen(0); }

  int StartListen(IYMSSHAcceptorConnectorSink* sink, const CYMInetAddr& local, const char* configFile,
                  CYMTimeValue* timeout) override {
    if (m_listener) return CYM_ERROR_ALREADY_INITIALIZED;
    if (!sink) return CYM_ERROR_INVALID_ARG;
    auto l = std::make_shared<Listener>();
    l->bind = MakeBind(configFile);
    if (!l->bind) return CYM_ERROR_FAILURE;
    int result = CYM_OK;
    l->fd = ListenOn(local, result);
    if (l->fd < 0) return result;
    ReadAuthTimeout(configFile, l->authTimeoutS);
    ReadPositive(configFile, "login_grace_s", l->graceS);
    ReadPositive(configFile, "max_startups", l->maxStartups);
    ReadPositive(configFile, "max_startups_per_source", l->maxStartupsPerSource);
    if (timeout && timeout->GetSec() > 0) l->graceS = static_cast<int>(timeout->GetSec());
    return Publish(l, sink);
  }
  int SendAuthResult(long result, const CYMString& /*method*/, const CYMString& /*submethod*/,
                     const CYMInetAddr& peer) override {
    if (!m_listener) return CYM_ERROR_FAILURE;
    return SendAuth(m_listener, nullptr, result, peer);
  }
};

class CSSHConnector : public ConnectingEndpoint<IYMSSHConnector> {
 public:
  ~CSSHConnector() override { CancelConnect(0); }

  int AsycConnect(IYMSSHAcceptorConnectorSink* sink, const CYMInetAddr& server, const CYMString& user,
                  const CYMString& password, const CYMString& keyFile, bool useSubsystem, const char* name,
                  bool keepAlive, const char* /*extra*/, CYMTimeValue* timeout) override {
    if (m_session) return CYM_ERROR_ALREADY_INITIALIZED;
    if (!sink || !name) return CYM_ERROR_INVALID_ARG;
    Session& s = OpenSession(sink, server, timeout, Session::kClient);
    s.user = user;
    s.password = password;
    s.keyFile = keyFile;
    s.useSubsystem = useSubsystem;
    s.name = name;
    s.keepAlive = keepAlive;
    StartConnect(m_session);
    return CYM_OK;
  }
};

class CSSHCallHomeAcceptor : public ListeningEndpoint<IYMSSHCallHomeAcceptor> {
 public:
  ~CSSHCallHomeAcceptor() override { StopListen(0); }

  int StartListen(IYMSSHAcceptorConnectorSink* sink, const CYMInetAddr& local, const CYMString& user,
                  const CYMString& password, const CYMString& keyFile, bool useSubsystem, const char* name,
                  bool keepAlive, const char* /*extra*/, CYMTimeValue* timeout) override {
    if (m_listener) return CYM_ERROR_ALREADY_INITIALIZED;
    if (!sink || !name) return CYM_ERROR_INVALID_ARG;
    auto l = std::make_shared<Listener>();
    l->kind = Listener::kCallHomeClient;
    int result = CYM_OK;
    l->fd = ListenOn(local, result);
    if (l->fd < 0) return result;
    l->user = user;
    l->password = password;
    l->keyFile = keyFile;
    l->name = name;
    l->useSubsystem = useSubsystem;
    l->keepAlive = keepAlive;
    if (timeout && timeout->GetSec() > 0) l->timeoutS = static_cast<int>(timeout->GetSec());
    return Publish(l, sink);
  }
};

class CSSHCallHomeConnector : public ConnectingEndpoint<IYMSSHCallHomeConnector> {
 public:
  ~CSSHCallHomeConnector() override {
    CancelConnect(0);
    if (m_bind) CSSHThread::Get()->Post([b = m_bind] { ssh_bind_free(b); });
  }

  int AsycConnect(IYMSSHAcceptorConnectorSink* sink, const CYMInetAddr& client, const char* configFile,
                  CYMTimeValue* timeout) override {
    if (m_session) return CYM_ERROR_ALREADY_INITIALIZED;
    if (!sink) return CYM_ERROR_INVALID_ARG;
    if (!m_bind) m_bind = MakeBind(configFile);
    if (!m_bind) return CYM_ERROR_FAILURE;
    Session& s = OpenSession(sink, client, timeout, Session::kServer);
    s.bind = m_bind;
    ReadAuthTimeout(configFile, s.authTimeoutS);
    StartConnect(m_session);
    return CYM_OK;
  }
  int SendAuthResult(long result, const CYMString& /*method*/, const CYMString& /*submethod*/,
                     const CYMInetAddr& peer) override {
    if (!m_session) return CYM_ERROR_FAILURE;
    return SendAuth(nullptr, m_session, result, peer);
  }

 private:
  ssh_bind m_bind = nullptr;
};

class CSSHFactory : public IYMSSH {
 public:
  template <class I, class C>
  static int Make(CYMAutoPtr<I>& out) {
    out.Reset();
    CYMThread* current = CYMThreadManager::Instance()->GetThread(CYM_THREAD_CURRENT);
    if (!current || !current->GetEventQueue() || !CSSHThread::Get()) return CYM_ERROR_FAILURE;
    out = new C();
    return CYM_OK;
  }
  int CreateSSHAcceptor(CYMAutoPtr<IYMSSHAcceptor>& out) override { return Make<IYMSSHAcceptor, CSSHAcceptor>(out); }
  int CreateSSHConnector(CYMAutoPtr<IYMSSHConnector>& out) override {
    return Make<IYMSSHConnector, CSSHConnector>(out);
  }
  int CreateCallHomeAcceptor(CYMAutoPtr<IYMSSHCallHomeAcceptor>& out) override {
    return Make<IYMSSHCallHomeAcceptor, CSSHCallHomeAcceptor>(out);
  }
  int CreateCallHomeConnector(CYMAutoPtr<IYMSSHCallHomeConnector>& out) override {
    return Make<IYMSSHCallHomeConnector, CSSHCallHomeConnector>(out);
  }
};

}  // namespace

IYMSSH* IYMSSH::Instance() {
  static CSSHFactory factory;
  return &factory;
}

}  // namespace moxssh2
