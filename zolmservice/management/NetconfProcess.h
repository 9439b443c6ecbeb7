// The NETCONF client and server bridges of the service. Starting either
// reads its settings; the client connection and the server are made on
// demand by their users (not built yet), so stopping finds none to release.
#pragma once

#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLM;

class CNetconfClientProcess {
 public:
  explicit CNetconfClientProcess(CZOLM* owner) : m_owner(owner) {}
  virtual ~CNetconfClientProcess() = default;
  // Reads section "NetconfClient" of the configuration file below the
  // program's home folder. CYM_OK.
  int OnZOLTInit(void* cookie);
  // Stops and releases the client connection, if any. CYM_OK.
  int OnZOLTUnInit() { return CYM_OK; }

  bool IsConfigured() const { return m_configured; }
  const CYMString& GetServerIp() const { return m_serverIp; }
  const CYMString& GetServerPort() const { return m_serverPort; }
  const CYMString& GetUserName() const { return m_userName; }
  // The password is a secret: never write it to any output.
  const CYMString& GetPassword() const { return m_password; }
  const CYMString& GetSubsystem() const { return m_subsystem; }

 private:
  CZOLM* m_owner;
  bool m_configured = false;
  CYMString m_serverIp;
  CYMString m_serverPort;
  CYMString m_userName;
  CYMString m_password;
  CYMString m_subsystem;
};

class CNetconfServerProcess {
 public:
  explicit CNetconfServerProcess(CZOLM* owner) : m_owner(owner) {}
  virtual ~CNetconfServerProcess() = default;
  // Reads section "NetconfServer" of <root>/conf/zolmservice.cfg. CYM_OK.
  int OnZOLTInit(void* cookie);
  // Stops and releases the server, if any. CYM_OK.
  int OnZOLTUnInit() { return CYM_OK; }

  bool IsConfigured() const { return m_configured; }
  const CYMString& GetServerIp() const { return m_serverIp; }
  const CYMString& GetServerPort() const { return m_serverPort; }

 private:
  CZOLM* m_owner;
  bool m_configured = false;
  CYMString m_serverIp;
  CYMString m_serverPort;
};

}  // namespace zolmservice
}  // namespace zolm
