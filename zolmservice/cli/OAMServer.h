// The OAM server of the service: reads the command line's settings (section
// "CLI"), hands itself to the command manager and starts the SSH command
// server. The command line is not built yet.
#pragma once

#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLM;

class COAMServer {
 public:
  explicit COAMServer(CZOLM* owner) : m_owner(owner) {}
  virtual ~COAMServer() = default;
  // Reads the settings, then starts the SSH server: CYM_ERROR_FAILURE, not built yet.
  int OnZOLTInit(void* cookie);
  // Stops the SSH server (none runs). CYM_OK.
  int OnZOLTUnInit() { return CYM_OK; }

  const CYMString& GetTelnetIp() const { return m_telnetIp; }
  const CYMString& GetTelnetPort() const { return m_telnetPort; }
  const CYMString& GetSshIp() const { return m_sshIp; }
  const CYMString& GetSshPort() const { return m_sshPort; }
  const CYMString& GetIdleSecond() const { return m_idleSecond; }

 private:
  CZOLM* m_owner;
  CYMString m_telnetIp;
  CYMString m_telnetPort;
  CYMString m_sshIp;
  CYMString m_sshPort;
  CYMString m_idleSecond;
};

}  // namespace zolmservice
}  // namespace zolm
