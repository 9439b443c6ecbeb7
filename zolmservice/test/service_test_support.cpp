/*
 * Prepares roots for the service, runs it as a child process and talks to its control port over
 * UDP. The configuration writer and the control socket take their port from the same function, so
 * they agree within one test process. ServiceProcess owns the child's pid and the read end of its
 * output pipe; its timed waits poll, and the exit status is collected once and remembered.
 * Shutting down joins these parts: the guard is read back from the root's configuration, sent in a
 * datagram, and the exit is awaited.
 */
#include "service_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "moxbase/moxbase.h"
#include "testsupport.h"
#include "tlayer/tlayer.h"

namespace zolm_service_test {

bool WriteNodeCertificate(const std::string& root) {
  const std::string folder = root + "/system/privatefile";
  CYMFile::Mkdir(folder.c_str());
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  bool ok = key && cert;
  if (ok) {
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from now for 3600 seconds, so a root must be used within the hour.
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zolm test node"),
                               -1, -1, 0);
    // The subject also serves as issuer and the key signs its own certificate, which makes it
    // self-signed. The name must be complete before it is copied here.
    X509_set_issuer_name(cert, name);
    ok = X509_sign(cert, key, EVP_sha256()) > 0;
  }
  // The files are opened only after signing succeeded, so an earlier failure does not truncate
  // existing ones.
  FILE* certFile = ok ? fopen((folder + "/servercert.pem").c_str(), "w") : nullptr;
  FILE* keyFile = ok ? fopen((folder + "/serverkey.pem").c_str(), "w") : nullptr;
  ok = certFile && keyFile && PEM_write_X509(certFile, cert) == 1 &&
       PEM_write_PrivateKey(keyFile, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (certFile) fclose(certFile);
  if (keyFile) fclose(keyFile);
  // Both free functions accept null, so a failed key or certificate creation can pass through here
  // too.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

void WriteDeployFiles(const std::string& root) {
  zolm_test::WriteFile(root + "/conf/zones.json", "{\"zones\": []}\n");
  zolm_test::WriteFile(root + "/conf/appserver.json", "{\"appservers\": []}\n");
  zolm_test::WriteFile(root + "/conf/zolm_dataserver.json", "{\"dataserver\": []}\n");
  // File name and the key of its list, which can differ: cluster_channel.json gets {"peers": []}.
  const char* const lists[][2] = {{"cluster_server.json", "servers"}, {"cluster_channel.json", "peers"},
                                  {"nodes.json", "nodes"},           {"links.json", "links"},
                                  {"zolm_acceptor.json", "acceptor"}, {"zolm_connector.json", "connector"},
                                  {"users.json", "users"}};
  for (const auto& list : lists) {
    zolm_test::WriteFile(root + "/conf/" + list[0], std::string("{\"") + list[1] + "\": []}\n");
  }
  // The folders the service's script engine starts in, and its page.
  for (const char* folder : {"/moxlang", "/lib", "/mldylibs", "/xmlpylib"}) mkdir((root + folder).c_str(), 0755);
  zolm_test::WriteFile(root + "/moxlang/service.mlang",
                       "<?xml version=\"1.0\"?>\n<moxlang scope=\"application\">\n  <function name=\"main\"/>\n"
                       "</moxlang>\n");
}

uint16_t TestControlPort() {
  // Picked once and then kept, so the configuration, the control socket and IsControlPortBound's
  // default all mean the same port.
  static const uint16_t port = zolm_test::PickLoopbackPort(true);
  return port;
}

std::string WriteServiceConfig(const std::string& root, const std::string& extra) {
  const std::string path = root + "/conf/zolmservice.cfg";
  // No web server and no SSH access unless a test asks for them: they would
  // hold fixed ports.
  std::string rest = extra;
  // Any mention of sshport in `extra` leaves the setting to the test.
  if (rest.find("sshport") == std::string::npos) {
    const size_t cli = rest.find("[CLI]\n");
    if (cli == std::string::npos) {
      rest += "\n[CLI]\nsshport = 0\n";
    } else {
      // 6 is the length of "[CLI]\n", so the line lands just below the header: "[CLI]\ntelnetport
      // = 5\n" becomes "[CLI]\nsshport = 0\ntelnetport = 5\n".
      rest.insert(cli + 6, "sshport = 0\n");
    }
  }
  // `rest` follows directly on ControlPort, so extra lines ahead of any section header belong to
  // [ZOLMService].
  zolm_test::WriteFile(path, "[WebServer]\nserver_port = 0\n[MoxLang]\nDefaultPage = service.mlang\n"
                             "[ZOLMService]\nZOLMDiscoveryEnable = false\nControlPort = " +
                                 std::to_string(TestControlPort()) + "\n" + rest);
  WriteDeployFiles(root);
  return path;
}

bool IsControlPortBound(uint16_t port) {
  char wanted[16];
  snprintf(wanted, sizeof(wanted), "0100007F:%04X", port);  // 127.0.0.1:port
  std::ifstream in("/proc/net/udp");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if (local == wanted) return true;
  }
  return false;
}

// Type at offset 0 and guard at offset 8, both big-endian, in a 16-byte header that is otherwise
// zero. The name "app" adds four bytes with its terminator, 20 in all.
std::string ControlDatagram(uint16_t type, uint32_t guard, const std::string& name) {
  std::string datagram(16, '\0');
  datagram[0] = static_cast<char>(type >> 8);
  datagram[1] = static_cast<char>(type);
  for (int i = 0; i < 4; ++i) datagram[8 + i] = static_cast<char>(guard >> (24 - 8 * i));
  if (!name.empty()) datagram += name + '\0';
  return datagram;
}

int ControlSocket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(TestControlPort());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connecting a UDP socket sends nothing and succeeds even when no service is bound; it only
  // fixes the destination for send().
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendDatagram(int fd, const std::string& datagram) {
  return send(fd, datagram.data(), datagram.size(), 0) == static_cast<ssize_t>(datagram.size());
}

TraceCapture::TraceCapture() {
  IYMTraceManager::Instance()->SetLevel(9);
  // The callback holds `this` and can run on another thread, hence the lock here and in the
  // readers.
  IYMTraceManager::Instance()->SetCapture([this](int, const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(line);
  });
}

// Unhooks the callback before the mutex and the lines it uses are destroyed.
TraceCapture::~TraceCapture() { IYMTraceManager::Instance()->SetCapture(nullptr); }

std::vector<std::string> TraceCapture::Lines() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lines;
}

int TraceCapture::Find(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (size_t i = 0; i < m_lines.size(); ++i) {
    if (m_lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

// Lines count from 0: in "a\nbc\n" the text "c" is found at 1, but with `whole` the result is -1.
int FindLine(const std::string& output, const std::string& text, bool whole) {
  std::istringstream in(output);
  std::string line;
  for (int i = 0; std::getline(in, line); ++i) {
    if (whole ? line == text : line.find(text) != std::string::npos) return i;
  }
  return -1;
}

uint16_t PickPort(const char* ip, int type) { return zolm_test::PickLoopbackPort(type == SOCK_DGRAM, ip); }

Json::Value Parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  reader->parse(text.data(), text.data() + text.size(), &v, &errors);
  return v;
}

// If the pipe or the fork fails, Started() is false. A program that cannot be executed still
// counts as started and shows up as exit status 127.
ServiceProcess::ServiceProcess(const std::string& program, const std::string& root, const std::string& cwd)
    : m_root(root) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  m_pid = fork();
  if (m_pid == 0) {
    // A test or benchmark that ends early (a failed assertion, --help) must
    // not leave its service running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The copy on standard output does not inherit O_CLOEXEC, so it survives the exec while both
    // original pipe ends close.
    dup2(out[1], STDOUT_FILENO);
    // _exit skips the exit handlers and stdio buffers copied from the test process.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    setenv("ZOLM_ROOT", root.c_str(), 1);
    setenv("ZOLM_TRACE", getenv("SA_TRACE") ? getenv("SA_TRACE") : "off", 1);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent must drop its write end, or the pipe would never report end of file.
  close(out[1]);
  m_out = out[0];
  // Lets the readers return when the pipe is empty instead of blocking until the service writes
  // again.
  fcntl(m_out, F_SETFL, O_NONBLOCK);
}

ServiceProcess::~ServiceProcess() {
  // Once reaped, the pid may belong to another process, so it is signalled only while m_exited is
  // false. The waitpid leaves no zombie behind.
  if (m_pid > 0 && !m_exited) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  if (m_out >= 0) close(m_out);
}

bool ServiceProcess::WaitExit(int& status, int timeoutMs) {
  // A process already reaped cannot be waited for again: it ended.
  if (!m_exited) {
    // waitpid fills m_status when it reaps the child. After a timeout `status` carries no exit
    // status, so check the result first.
    m_exited = zolm_test::WaitUntil([&] { return waitpid(m_pid, &m_status, WNOHANG) == m_pid; }, timeoutMs);
  }
  status = m_status;
  return m_exited;
}

bool ServiceProcess::Running() {
  if (m_pid <= 0 || m_exited) return false;
  // This may reap the child; the status is kept in m_status, where a later WaitExit finds it.
  const pid_t rv = waitpid(m_pid, &m_status, WNOHANG);
  if (rv == m_pid) m_exited = true;
  return rv == 0;
}

void ServiceProcess::Signal(int signo) { kill(m_pid, signo); }

// Takes the text out of the pipe without adding it to m_seen, so whatever is read here is missing
// from later Peek calls.
std::string ServiceProcess::Output() {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(m_out, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

const std::string& ServiceProcess::Peek() {
  m_seen += Output();
  return m_seen;
}

bool ServiceProcess::WaitOutputClosed(int timeoutMs) {
  return zolm_test::WaitUntil(
      [&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(m_out, buf, sizeof(buf))) > 0) m_seen.append(buf, static_cast<size_t>(n));
        // read gives 0 only at end of file and -1 while the pipe is empty but still open. A
        // descendant that inherited the output therefore keeps this waiting even after the service
        // itself has ended.
        return n == 0;
      },
      timeoutMs);
}

namespace {

uint32_t GuardOf(const std::string& root, const std::string& name, uint32_t guard) {
  std::ifstream in(root + "/conf/zolmservice.cfg");
  std::string line;
  const std::string key = name + " = ";
  while (std::getline(in, line)) {
    // The line must start with exactly "name = ", in whatever section, and the last match wins.
    // Base 0 accepts hex and decimal: "ControlGuard = 0x10" gives 16.
    if (line.compare(0, key.size(), key) == 0) guard = static_cast<uint32_t>(std::stoul(line.substr(key.size()), nullptr, 0));
  }
  return guard;
}

}  // namespace

uint32_t ControlGuardOf(const std::string& root) { return GuardOf(root, "ControlGuard", 0x5A4F4C4D); }

uint16_t RegisterGuardOf(const std::string& root) {
  return static_cast<uint16_t>(GuardOf(root, "RegisterGuard", 0x1234) & 0xFFFF);
}

// Sends to TestControlPort(), so it suits a service configured by WriteServiceConfig; chain nodes
// listen on control ports of their own.
bool ShutDown(ServiceProcess& service) {
  int fd = ControlSocket();
  if (fd < 0) return false;
  const bool sent = SendDatagram(fd, ControlDatagram(0, ControlGuardOf(service.Root())));
  close(fd);
  int status = 0;
  return sent && service.WaitExit(status, 60000);
}

void FreshProcessTest::SetUp() {
  // Checked before any thread is started, so the process that returns here has started none in
  // this set-up.
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_EQ(CYM_OK, CYMThreadManager::Instance()->Init());
  ASSERT_EQ(CYM_OK, tlayer::CYMConnectionManager::Instance()->Init());
  SetUpService();
}

zolm::utils::CZOLMRegisterRequest Node123RegisterRequest(uint16_t jno, uint32_t pid, uint16_t guard) {
  zolm::utils::CZOLMRegisterRequest request;
  request.sequence = 1;
  // Node 1.2.3 reads as data centre 1, cluster 2, node 3.
  request.clusterid = 2;
  request.datacenterid = 1;
  request.nodeid = 3;
  request.jno = jno;
  request.pid = pid;
  request.guard = guard;
  return request;
}

}  // namespace zolm_service_test
