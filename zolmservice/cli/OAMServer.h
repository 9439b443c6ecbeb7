// The OAM server of the service: reads the command line's settings (section
// "CLI"), starts the telnet command line and its SSH listener, and hands
// out the process modes.
#pragma once

#include <functional>
#include <memory>

#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLM;
class COAMSSH2Server;

class COAMServer {
 public:
  explicit COAMServer(CZOLM* owner);
  virtual ~COAMServer();
  COAMServer(const COAMServer&) = delete;
  COAMServer& operator=(const COAMServer&) = delete;

  // Reads the settings, starts the telnet command line, then the SSH
  // listener ("sship", "sshport"; its failure is traced, not returned).
  // CYM_OK once the command line runs.
  virtual int OnZOLTInit(void* cookie);
  virtual void OnZOLTMessage(CYMMessageBlock& /*message*/, uint16_t /*tno*/) {}
  // Stops the SSH listener. CYM_OK.
  virtual int OnZOLTUnInit();

  // 117 or 118 to every attached process; their running configurations.
  void WriteCmd();
  void CommitCmd();
  void GetProcessRunningConfig(CYMString& text);
  // The next process mode: -3, -4, ...
  int GetProcessModeid() { return --m_processMode; }
  // Password login is always on: both change nothing and answer CYM_OK;
  // DisablePasswd says so on the trace.
  int EnablePasswd();
  int DisablePasswd();
  // Runs `fn` on the service's main thread and waits for it (inline there);
  // false when the main thread did not run it within 10 s.
  bool RunOnMainThread(const std::function<void(COAMServer*)>& fn);
  // Runs `fn` on the service's main thread without waiting for it (inline
  // there); false when it could not be queued.
  bool PostToMainThread(const std::function<void(COAMServer*)>& fn);

  CZOLM* GetOwner() const { return m_owner; }
  // Where the SSH bridges reach the telnet command line.
  void SetTelnetAddress(const CYMString& ip, const CYMString& port) {
    m_telnetIp = ip;
    m_telnetPort = port;
  }
  const CYMString& GetTelnetIp() const { return m_telnetIp; }
  const CYMString& GetTelnetPort() const { return m_telnetPort; }
  const CYMString& GetSshIp() const { return m_sshIp; }
  const CYMString& GetSshPort() const { return m_sshPort; }
  // True while SSH access listens.
  bool SshListening() const;
  const CYMString& GetIdleSecond() const { return m_idleSecond; }
  const CYMString& GetLoginSecond() const { return m_loginSecond; }

 private:
  CZOLM* m_owner;
  CYMString m_telnetIp;
  CYMString m_telnetPort;
  CYMString m_sshIp;
  CYMString m_sshPort;
  CYMString m_idleSecond;
  CYMString m_loginSecond;
  int m_processMode = -2;
  CYMThread* m_mainThread = nullptr;
  std::unique_ptr<COAMSSH2Server> m_sshServer;
};

}  // namespace zolmservice
}  // namespace zolm
