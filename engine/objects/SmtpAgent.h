// The SMTP sender and the mail thread that feeds it from the process-wide
// output queue. Nothing in the system starts the thread; whoever does
// chooses its settings.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>

#include "moxbase/moxbase.h"

namespace markvm {

class CXmlMimeMsg;

// What the agent is built with.
struct CMailSettings {
  // "host[:port]": a name (when it holds a letter) or a dotted IPv4
  // address; port 25 by default.
  CYMString server = "127.0.0.1";
  // The sender address of a mail that names none.
  CYMString defaultSender = "noreply@localhost";
  // Milliseconds.
  uint64_t connectTimeout = 10000;
  uint64_t receiveTimeout = 30000;
  uint64_t sendTimeout = 30000;
};

class CMailException : public std::exception {
 public:
  explicit CMailException(const CYMString& message) : m_message(message) {}
  const char* what() const noexcept override { return m_message.c_str(); }

 private:
  CYMString m_message;
};

// One SMTP delivery at a time over a blocking socket; every failed step
// throws CMailException.
class CMailSender {
 public:
  enum Operaion {
    SEND_HELO = 0,
    SEND_AUTH_LOGIN = 1,
    SEND_USER_NAME = 2,
    SEND_PASSWORD = 3,
    SEND_MAIL_FROM = 4,
    SEND_RCPT_TO = 5,
    SEND_DATA = 6,
    SEND_MAIL_HEADER = 7,
    SEND_MAIL_CONTENT = 8,
    SEND_MAIL_END = 9,
    SEND_QUIT = 10,
  };

  explicit CMailSender(const CMailSettings& settings = CMailSettings());
  ~CMailSender();
  CMailSender(const CMailSender&) = delete;
  CMailSender& operator=(const CMailSender&) = delete;

  // Keeps the message (not owned) and takes its login name and password
  // when they are not empty.
  void setMail(CXmlMimeMsg* mail);
  // Delivers the kept message; nothing without one. A socket that cannot
  // be made or connected ends the delivery without an exception.
  void sendMail();
  // Forgets the message and the credentials taken from it.
  void cleanMail();

  bool IsConnected() const { return m_socket >= 0; }

 private:
  void conn();
  void hello();
  void login();
  void sendHeader();
  void sendContent();
  void sendEnd();
  void quit();
  int Connect(const sockaddr* address);
  // The whole text, or CMailException with the operation's text.
  void sendRequest(Operaion operation, const CYMString& text);
  // The reply through its last line; CMailException with the code's text
  // when it is not `expected`.
  void rcvResponse(const char* expected);
  // One wait and one send or receive: the count, 0 at the time-out,
  // negative on error.
  long Send(const char* data, size_t length);
  long Recv(char* buffer, size_t size);
  void CloseSocket();

  CYMString m_server;
  CYMString m_loginName;
  CYMString m_password;
  int m_socket = -1;
  CXmlMimeMsg* m_mail = nullptr;
  uint64_t m_connectTimeout;
  uint64_t m_receiveTimeout;
  uint64_t m_sendTimeout;
};

// The texts of failed steps: by operation for a request that could not be
// sent, by reply code for a reply that did not come.
class CMailErrorMsg {
 public:
  static CMailErrorMsg* getInstance();
  // Empty for an unknown key.
  CYMString request(int operation) const;
  CYMString response(const CYMString& code) const;

 private:
  CMailErrorMsg();
  std::map<int, CYMString> m_requests;
  std::map<CYMString, CYMString> m_responses;
};

// The mail thread: takes mail events ("MAIL.from", "MAIL.to",
// "MAIL.subject", "MAIL.content", "MAIL.attach") from the output queue and
// delivers each; a failed delivery is traced with its reason.
class CSmtpAgent : public CYMThread {
 public:
  explicit CSmtpAgent(const CMailSettings& settings = CMailSettings());
  // Stops the thread and waits for it.
  ~CSmtpAgent() override;
  CSmtpAgent& operator=(const CSmtpAgent&) { return *this; }
  bool operator==(const CSmtpAgent&) const { return true; }

  int OnThreadRun() override;
  // Asks the thread to end and returns at once: 0.
  int Stop(CYMTimeValue* timeout);

 private:
  // Clear from construction; a Stop before the thread runs holds.
  std::atomic<bool> m_stop{false};
  CMailSender m_sender;
  CYMString m_defaultSender;
};

}  // namespace markvm
