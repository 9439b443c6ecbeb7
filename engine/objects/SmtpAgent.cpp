/*
 * Takes mail events from the output queue on a thread and delivers each over a fresh SMTP
 * connection. OnThreadRun builds a message from the event and lends it to the one CMailSender,
 * whose sendMail walks the dialogue in fixed order: greeting, HELO, optional login, envelope,
 * DATA, text, end mark, QUIT. A wrong reply code, a time-out or a broken connection during the
 * dialogue throws; sendMail then closes the socket, and the thread traces the error and goes on to
 * the next mail.
 */
#include "objects/SmtpAgent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "extension/XmlQueueAdapter.h"
#include "objects/MimeMsg.h"
#include "runtime/XmlEvent.h"

namespace markvm {

namespace {

// A reply is hostile input: its lines and their number are bounded.
const size_t kMaxReplyLine = 1000;
const size_t kMaxReplyLines = 100;

// SMTP transparency: one more "." before every line of `text` that begins
// with one (a line begins at the start and after every line feed).
CYMString DotStuffed(const CYMString& text) {
  CYMString out;
  out.reserve(text.size() + 16);
  // Each call takes its first character as the start of a line, so the text passed in must begin
  // one. For example the lines ".a", "b." and ".." become "..a", "b." and "...".
  bool lineStart = true;
  for (char c : text) {
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = c == '\n';
  }
  return out;
}

// Waits for `events` on `fd` up to `ms`: 1 ready, 0 at the time-out,
// negative on error.
int WaitFor(int fd, short events, uint64_t ms) {
  pollfd p{fd, events, 0};
  // poll reads a negative time-out as no limit, so a value too large for int is capped at
  // 0x7fffffff ms, almost 25 days, rather than converted.
  const int timeout = ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
  for (;;) {
    const int rv = poll(&p, 1, timeout);
    if (rv < 0 && errno == EINTR) continue;
    return rv;
  }
}

}  // namespace

// ----------------------------------------------------------------- texts

CMailErrorMsg::CMailErrorMsg() {
  m_requests = {{CMailSender::SEND_HELO, "Send HELO cmd error"},
                {CMailSender::SEND_AUTH_LOGIN, "Send AUTH cmd error"},
                {CMailSender::SEND_USER_NAME, "Send user name error"},
                {CMailSender::SEND_PASSWORD, "Send user password error"},
                {CMailSender::SEND_MAIL_FROM, "Send MAIL FROM cmd error"},
                {CMailSender::SEND_RCPT_TO, "Send RCPT TO cmd error"},
                {CMailSender::SEND_DATA, "Send DATA cmd error"},
                {CMailSender::SEND_MAIL_HEADER, "Send mail header error"},
                {CMailSender::SEND_MAIL_CONTENT, "Send mail content error"},
                {CMailSender::SEND_MAIL_END, "Send mail end error"},
                {CMailSender::SEND_QUIT, "Send QUIT cmd error"}};
  // Keyed by the code that was awaited, not the one received: a server that answers the password
  // with 535 instead of 235 gives "Password error".
  m_responses = {{"220", "Server connect error"},        {"250", "General server error"},
                 {"334", "Server authentication error"}, {"235", "Password error"},
                 {"354", "Server not ready for data"},   {"221", "Server didn't terminate session"}};
}

CMailErrorMsg* CMailErrorMsg::getInstance() {
  static CMailErrorMsg s_instance;
  return &s_instance;
}

CYMString CMailErrorMsg::request(int operation) const {
  auto it = m_requests.find(operation);
  return it == m_requests.end() ? CYMString() : it->second;
}

CYMString CMailErrorMsg::response(const CYMString& code) const {
  auto it = m_responses.find(code);
  return it == m_responses.end() ? CYMString() : it->second;
}

// ---------------------------------------------------------------- sender

CMailSender::CMailSender(const CMailSettings& settings)
    : m_server(settings.server),
      m_connectTimeout(settings.connectTimeout),
      m_receiveTimeout(settings.receiveTimeout),
      m_sendTimeout(settings.sendTimeout) {}

CMailSender::~CMailSender() { CloseSocket(); }

void CMailSender::setMail(CXmlMimeMsg* mail) {
  // The mail is only borrowed and must live until cleanMail. An empty login name or password
  // leaves the earlier value standing, so cleanMail has to run before the next setMail.
  m_mail = mail;
  if (!mail) return;
  if (!mail->getLoginName().empty()) m_loginName = mail->getLoginName();
  if (!mail->getPassword().empty()) m_password = mail->getPassword();
}

void CMailSender::cleanMail() {
  m_mail = nullptr;
  // The credentials belong to the mail: the next mail's sender never logs
  // in with them.
  m_loginName.clear();
  m_password.clear();
}

void CMailSender::CloseSocket() {
  if (m_socket >= 0) close(m_socket);
  m_socket = -1;
}

void CMailSender::sendMail() {
  if (!m_mail) return;
  try {
    conn();
    // conn leaves no socket, instead of throwing, for a port out of range, an address it cannot
    // parse or a connect that fails; the dialogue is then skipped.
    if (m_socket < 0) return;
    hello();
    if (!m_loginName.empty() && !m_password.empty()) login();
    sendHeader();
    sendContent();
    sendEnd();
    quit();
  } catch (...) {
    CloseSocket();
    throw;
  }
  CloseSocket();
}

void CMailSender::conn() {
  CloseSocket();
  const size_t colon = m_server.find(':');
  const CYMString host = colon == CYMString::npos ? m_server : m_server.substr(0, colon);
  // With "host:2525" the colon is at index 4 and the port is read from index 5; without a colon it
  // is 25. The range test comes before the cast to 16 bits, where 65561 would turn into 25.
  const long port = colon == CYMString::npos ? 25 : StrTo32(m_server, colon + 1);
  if (port <= 0 || port > 65535) return;

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool named = false;
  for (char c : m_server) named = named || isalpha(static_cast<unsigned char>(c));
  if (named) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
      throw CMailException("Get server infomation error");
    }
    // The hints admit only IPv4, which makes the cast valid. The first address found is copied out
    // before freeaddrinfo releases the list.
    address.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
  } else if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    return;
  }

  m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_socket < 0) return;
  if (Connect(reinterpret_cast<const sockaddr*>(&address)) != 0) {
    CloseSocket();
    return;
  }
  rcvResponse("220");
}

int CMailSender::Connect(const sockaddr* address) {
  // Non-blocking while connecting, so that the connect time-out bounds it.
  const int flags = fcntl(m_socket, F_GETFL, 0);
  if (flags < 0 || fcntl(m_socket, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  int rv = connect(m_socket, address, sizeof(sockaddr_in));
  if (rv != 0 && errno == EINPROGRESS) {
    rv = -1;
    if (WaitFor(m_socket, POLLOUT, m_connectTimeout) > 0) {
      // Readiness means only that the attempt is over. SO_ERROR tells how: 0 for a connection,
      // else an errno value such as ECONNREFUSED. On a time-out rv stays -1.
      int error = 0;
      socklen_t length = sizeof(error);
      if (getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0) rv = error;
    }
  }
  if (fcntl(m_socket, F_SETFL, flags) != 0) return -1;
  return rv;
}

void CMailSender::hello() {
  char name[256] = {0};
  if (gethostname(name, sizeof(name) - 1) != 0) throw CMailException("Get local host name error");
  sendRequest(SEND_HELO, "HELO " + MailLineValue(name) + "\r\n");
  rcvResponse("250");
}

void CMailSender::login() {
  sendRequest(SEND_AUTH_LOGIN, "AUTH LOGIN\r\n");
  rcvResponse("334");
  sendRequest(SEND_USER_NAME, Base64Encode(m_loginName.data(), m_loginName.size()) + "\r\n");
  rcvResponse("334");
  sendRequest(SEND_PASSWORD, Base64Encode(m_password.data(), m_password.size()) + "\r\n");
  rcvResponse("235");
}

void CMailSender::sendHeader() {
  sendRequest(SEND_MAIL_FROM, "MAIL FROM: " + m_mail->getSenderAddress() + "\r\n");
  rcvResponse("250");
  // Each recipient needs its own 250; one refusal throws before DATA, so the mail goes to nobody.
  for (m_mail->traverseReceiver(); m_mail->hasMoreReceiver();) {
    sendRequest(SEND_RCPT_TO, "RCPT TO: " + m_mail->nextReceiverAddress() + "\r\n");
    rcvResponse("250");
  }
  sendRequest(SEND_DATA, "DATA\r\n");
  rcvResponse("354");
  // From here to the end mark the server owes no reply, so neither the header nor the content
  // waits for one.
  sendRequest(SEND_MAIL_HEADER, DotStuffed(m_mail->getHeader()));
}

void CMailSender::sendContent() {
  for (m_mail->traverseContent(); m_mail->hasMoreContent();) {
    sendRequest(SEND_MAIL_CONTENT, DotStuffed(m_mail->nextContent()));
  }
}

void CMailSender::sendEnd() {
  // Not passed through DotStuffed, unlike the header and the content: a doubled dot would no
  // longer end the data.
  sendRequest(SEND_MAIL_END, m_mail->getEnd());
  rcvResponse("250");
}

void CMailSender::quit() {
  sendRequest(SEND_QUIT, "QUIT\r\n");
  rcvResponse("221");
  CloseSocket();
}

void CMailSender::sendRequest(Operaion operation, const CYMString& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    // The socket may take only part of the text; the rest is offered again with a fresh send
    // time-out. Both 0 (time-out) and a negative value (error) throw.
    const long n = Send(text.data() + sent, text.size() - sent);
    if (n <= 0) throw CMailException(CMailErrorMsg::getInstance()->request(operation));
    sent += static_cast<size_t>(n);
  }
}

void CMailSender::rcvResponse(const char* expected) {
  const CYMString failure = CMailErrorMsg::getInstance()->response(expected);
  char buffer[256];
  long n = Recv(buffer, 255);
  if (n < 3 || memcmp(buffer, expected, 3) != 0) throw CMailException(failure);
  // Read on through the reply's last line: a line whose fourth character
  // is not "-".
  CYMString line;
  size_t lines = 0;
  for (;;) {
    for (long i = 0; i < n; ++i) {
      if (buffer[i] != '\n') {
        line += buffer[i];
        if (line.size() > kMaxReplyLine) throw CMailException(failure);
        continue;
      }
      // "250-a" has "-" at index 3 and the reply goes on; "250 b" ends it. A line shorter than
      // four characters ends it too, which keeps line[3] in range. A line cut off at the end of
      // one read is completed by the next, since it is gathered outside the loop.
      if (line.size() < 4 || line[3] != '-') return;
      if (++lines >= kMaxReplyLines) throw CMailException(failure);
      line.clear();
    }
    n = Recv(buffer, 255);
    if (n <= 0) throw CMailException(failure);
  }
}

long CMailSender::Send(const char* data, size_t length) {
  const int ready = WaitFor(m_socket, POLLOUT, m_sendTimeout);
  if (ready <= 0) return ready;
  // MSG_NOSIGNAL turns a connection closed by the peer into an error return; without it SIGPIPE
  // could end the process.
  return send(m_socket, data, length, MSG_NOSIGNAL);
}

long CMailSender::Recv(char* buffer, size_t size) {
  const int ready = WaitFor(m_socket, POLLIN, m_receiveTimeout);
  if (ready <= 0) return ready;
  return recv(m_socket, buffer, size, 0);
}

// ------------------------------------------------------------ mail thread

CSmtpAgent::CSmtpAgent(const CMailSettings& settings) : m_sender(settings), m_defaultSender(settings.defaultSender) {}

CSmtpAgent::~CSmtpAgent() {
  // The flag must be set before Join, or the loop might never end. Joining here keeps m_sender
  // alive until the thread has left it; a mail under way is finished or fails first.
  m_stop.store(true);
  Join();
}

int CSmtpAgent::Stop(CYMTimeValue*) {
  m_stop.store(true);
  return 0;
}

int CSmtpAgent::OnThreadRun() {
  CXmlQueueAdapter* queue = CXmlQueueAdapter::Instance();
  while (!m_stop.load() && !IsStopped()) {
    CXmlEvent* event = nullptr;
    queue->GetEventFromOutputQueue(event);
    if (!event) {
      // Polls on without blocking, but lets other threads run.
      std::this_thread::yield();
      continue;
    }
    CYMString from, to, subject, content, attach;
    event->GetParam("MAIL.from", from);
    event->GetParam("MAIL.to", to);
    event->GetParam("MAIL.subject", subject);
    event->GetParam("MAIL.content", content);
    event->GetParam("MAIL.attach", attach);
    std::unique_ptr<CXmlMimeMsg> mail(new CXmlMimeMsg(m_defaultSender));
    mail->setFrom(from);
    mail->setTo(to);
    mail->setSubject(subject);
    mail->setContent(content);
    mail->setAttach(attach);
    event->DestroyGC();

    m_sender.cleanMail();
    m_sender.setMail(mail.get());
    try {
      m_sender.sendMail();
    } catch (const std::exception& e) {
      // One failed mail must not end the thread. Its event is already given up, so the mail is not
      // tried again.
      CYM_TRACE(0, "CSmtpAgent::OnThreadRun, mail not sent: " << e.what());
    }
    // Drops the borrowed pointer before the unique_ptr deletes the mail at the end of this pass.
    m_sender.cleanMail();
  }
  return 0;
}

}  // namespace markvm
