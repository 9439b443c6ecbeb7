// The transport owners of an application process's link to its node's
// service: one class per carrier, each the CZOLMManagerSink of the process's
// CZOLMManager. A client starts the process's main script engine on
// <bin home>/moxlang/<process>.mlang, starts the manager, runs the carrier,
// hands every received message to the manager and retries every 2 seconds
// while the link is down.
//
// Threads: everything runs on the thread that called Init (the manager's
// event thread): the session callbacks, the reconnect timer and the
// manager's callbacks. Nothing is locked. Clients made by the entry
// functions live as long as the process.
#pragma once

#include <cstdint>

#include "ZOLMIPCStreamBase.h"
#include "ZOLMManager.h"
#include "ZOLMNodeAddress.h"
#include "ZOLMShmIPCStreamBase.h"
#include "ZOLMTCPSessionBase.h"
#include "markvm/IMarkVm.h"
#include "moxbase/moxbase.h"
#include "qmemipc/qmemipc.h"
#include "qpipe/qpipe.h"
#include "tlayer/tlayer.h"

namespace zolm {
namespace zolmclient {

class CZOLMClient;

// Starts the process's main engine; its host callbacks do nothing (it is not
// handed to any engine as its sink).
class CZOLMClientMarkVm : public markvm::CMarkVmIdleSink {
 public:
  explicit CZOLMClientMarkVm(CZOLMClient* owner) : m_owner(owner) {}
  ~CZOLMClientMarkVm() override = default;

  // Initialises the engine manager on the installation root (<root>,
  // <root>/moxlang/, <root>/lib/, <root>/mldylibs/, Python on) and starts the
  // main engine on `scriptPath` (nothing is started when the process has a
  // main engine already). CYM_OK, or CYM_ERROR_FAILURE when the manager refuses.
  int Init(const CYMString& scriptPath);
  markvm::IMarkVm* GetEngine() const { return m_engine; }

 private:
  CZOLMClient* m_owner;
  markvm::IMarkVm* m_engine = nullptr;
};

// What every carrier shares: the manager, the engine starter, the script
// path, the reconnect timer and the connected flag.
class CZOLMClient : public CZOLMManagerSink, public CYMTimerWrapperIDSink {
 public:
  static constexpr uint32_t kReconnectIntervalSec = 2;

  CZOLMClient();
  ~CZOLMClient() override;
  CZOLMClient(const CZOLMClient&) = delete;
  CZOLMClient& operator=(const CZOLMClient&) = delete;

  // CZOLMManagerSink: the carrier's own connect operation overrides one of
  // these; the others refuse with CYM_ERROR_FAILURE.
  int OnSendMessage(CYMMessageBlock&) override { return CYM_ERROR_FAILURE; }
  int IPCConnectToZOLMService(uint16_t, const CYMIPCAddr&) override { return CYM_ERROR_FAILURE; }
  int ConnectToZOLMService(uint16_t serviceId, const qmemipc::CYMShmIPCAddr& addr) override;
  int TCPConnectToZOLMService(uint16_t serviceId, const CYMInetAddr& addr) override;
  void OnShutdownProcess() override {}
  // The stream could not be cut into messages: the manager treated it as a
  // link loss; the carrier closes the link and retries as after any loss.
  void OnLinkBroken(long reason) override;

  // The bytes consumed by the manager from the front of `data`.
  virtual size_t HandleClientMessage(const char* data, size_t length);
  void OnTimer(CYMTimerWrapperID*) override {}

  CZOLMManager* GetManager() { return m_manager.Get(); }
  IZOLMProcess* GetProcess() { return m_manager.Get(); }
  uint16_t GetJno() const { return m_jno; }
  bool IsConnected() const { return m_connected; }
  bool IsReconnectTimerRunning() const { return m_reconnectTimer.IsScheduled(); }
  const CYMString& GetScriptPath() const { return m_scriptPath; }
  markvm::IMarkVm* GetEngine() const { return m_markvm.GetEngine(); }

 protected:
  // Stores jno and starts the engine: CYM_OK, or CYM_ERROR_FAILURE after the failure lines
  // (with `printFailure`, "m_markvm init failure" first).
  int StartEngine(uint16_t jno, bool printFailure);
  // The repeating reconnect timer, restarted.
  void ScheduleReconnect();
  void CancelReconnect() { m_reconnectTimer.Cancel(); }
  // Prints "<class>::OnPeerDisconnect aReason=<reason>".
  static void PrintReason(const char* className, const char* what, long reason);

  CYMAutoPtr<CZOLMManager> m_manager;
  uint16_t m_jno = 0;
  CZOLMClientMarkVm m_markvm;
  CYMString m_scriptPath;
  CYMTimerWrapperID m_reconnectTimer;
  bool m_connected = false;
  uint32_t m_reconnectInterval = kReconnectIntervalSec;
};

// What the stream carriers share over their session `Session`: the
// manager's messages cut from the stream, the loss of the link, the send
// path and the addresses. `name` names the carrier in the printed lines.
template <class Session>
class CZOLMClientStreamT : public Session, public CZOLMClient {
 public:
  // The session's hooks.
  unsigned long HandleMessage(const char* data, unsigned long length) override;
  void OnConnected(long result) override;
  void OnRcvBufferOverFlow(unsigned int) override {}

  const CYMAddr* GetPeerZOLMAddr() override { return &this->GetPeerAddr(); }
  const CYMAddr* GetLocalZOLMAddr() override { return &this->GetLocalAddr(); }
  void OnShutdownProcess() override;
  virtual int UnInit();
  int OnSendMessage(CYMMessageBlock& block) override;
  void OnLinkBroken(long reason) override;

 protected:
  explicit CZOLMClientStreamT(const char* name) : m_linkName(name) {}

  // Prints the reason (and, with `secondLine`, "<name>::<what>"), closes
  // the link, tells the manager and retries.
  void LinkLost(const char* what, long reason, bool secondLine);
  // Marks the link up or down by the connect's result: true when up.
  bool MarkConnected(long result);

  const char* m_linkName;
};

extern template class CZOLMClientStreamT<utils::CZOLMShmIPCStreamBase>;
extern template class CZOLMClientStreamT<utils::CZOLMIPCStreamBase>;
extern template class CZOLMClientStreamT<utils::CZOLMTCPSessionBase>;

// ------------------------------------------------------------------ shm IPC

// Over the service's shared-memory IPC application server.
class CZOLMClientqmemIPC : public CZOLMClientStreamT<utils::CZOLMShmIPCStreamBase> {
 public:
  CZOLMClientqmemIPC() : CZOLMClientStreamT("CZOLMClientqmemIPC") {}
  ~CZOLMClientqmemIPC() override;

  void OnPeerDisconnect(long reason) override;
  void OnClose() override;
  void OnConnectFailure(long reason) override;

  // Local address (jno, service id); prints the attempt and connects.
  int ConnectToZOLMService(uint16_t serviceId, const qmemipc::CYMShmIPCAddr& peer) override;
  void OnTimer(CYMTimerWrapperID* timer) override;
  // Starts the engine, then the manager, which connects: CYM_OK, or CYM_ERROR_FAILURE when
  // the engine does not start.
  virtual int Init(IZOLMProcessSink* sink, const utils::CZOLMNodeAddress& node, uint16_t jno,
                   const qmemipc::CYMShmIPCAddr& service);
};

// ------------------------------------------------------------------ fast IPC

// Over the service's fast-IPC (local stream socket) application server.
// The class name only changes the printed lines: CZOLMClientQpipe and
// CZOLMClientQMem behave alike.
class CZOLMClientIPCBase : public CZOLMClientStreamT<utils::CZOLMIPCStreamBase> {
 public:
  explicit CZOLMClientIPCBase(const char* className) : CZOLMClientStreamT(className) {}
  ~CZOLMClientIPCBase() override;

  void OnPeerDisconnect(long reason) override;

  int IPCConnectToZOLMService(uint16_t serviceId, const CYMIPCAddr& addr) override;
  // Reconnects to the stored address while not connected (the manager has
  // no fast-IPC reconnect of its own).
  void OnTimer(CYMTimerWrapperID* timer) override;
  virtual int Init(IZOLMProcessSink* sink, const utils::CZOLMNodeAddress& node, uint16_t jno,
                   const CYMIPCAddr& service);
  virtual void OnClose();
  virtual void OnConnectFailure(long reason);

 private:
  CYMIPCAddr m_serviceAddr;
};

class CZOLMClientQpipe : public CZOLMClientIPCBase {
 public:
  CZOLMClientQpipe() : CZOLMClientIPCBase("CZOLMClientQpipe") {}
};

class CZOLMClientQMem : public CZOLMClientIPCBase {
 public:
  CZOLMClientQMem() : CZOLMClientIPCBase("CZOLMClientQMem") {}
};

// ------------------------------------------------------------------ TCP

// Over the service's TCP application server, authenticated with PPP.
class CZOLMClientTCP : public CZOLMClientStreamT<utils::CZOLMTCPSessionBase> {
 public:
  CZOLMClientTCP() : CZOLMClientStreamT("CZOLMClientTCP") {}
  ~CZOLMClientTCP() override;

  void OnPeerDisconnect(long reason) override;
  // Hands the PPP credentials to the manager before it learns of the link.
  void OnConnected(long result) override;

  int ConnectToZOLMService(uint16_t, const qmemipc::CYMShmIPCAddr&) override { return CYM_ERROR_FAILURE; }
  // Restarts the reconnect timer, prints the attempt and connects.
  int TCPConnectToZOLMService(uint16_t serviceId, const CYMInetAddr& addr) override;
  void OnTimer(CYMTimerWrapperID* timer) override;
  virtual int Init(IZOLMProcessSink* sink, const utils::CZOLMNodeAddress& node, uint16_t jno, CYMInetAddr& service);
  virtual void OnClose() { m_connected = false; }
  virtual void OnConnectFailure(long) {}
  // The PPP credentials handed to the manager on every connect.
  void SetAuthInfo(const CYMString& user, const CYMString& password);

 private:
  CYMString m_user;
  CYMString m_password;
};

// ------------------------------------------------------------------ UDP

// Over the service's UDP application server: one message per datagram,
// authenticated with PPP. It is its own transport sink.
class CZOLMClientUDP : public tlayer::IYMTransportSink, public tlayer::IYMAcceptorConnectorSink, public CZOLMClient {
 public:
  CZOLMClientUDP() = default;
  ~CZOLMClientUDP() override;

  // tlayer::IYMTransportSink
  void OnReceive(CYMMessageBlock& data, tlayer::IYMTransport* transport,
                 tlayer::CYMTransportParameter* parameter = nullptr) override;
  void OnSend(tlayer::IYMTransport*, tlayer::CYMTransportParameter* = nullptr) override {}
  void OnDisconnect(long, tlayer::IYMTransport*) override {}
  // tlayer::IYMAcceptorConnectorSink
  void OnConnectIndication(long result, tlayer::IYMTransport* transport, tlayer::IYMAcceptorConnectorId* id) override;

  int ConnectToZOLMService(uint16_t, const qmemipc::CYMShmIPCAddr&) override { return CYM_ERROR_FAILURE; }
  int TCPConnectToZOLMService(uint16_t serviceId, const CYMInetAddr& addr) override;
  const CYMAddr* GetPeerZOLMAddr() override { return &m_peerAddr; }
  const CYMAddr* GetLocalZOLMAddr() override { return &m_localAddr; }
  void OnShutdownProcess() override;
  void OnTimer(CYMTimerWrapperID* timer) override;
  virtual int Init(IZOLMProcessSink* sink, const utils::CZOLMNodeAddress& node, uint16_t jno, CYMInetAddr& service);
  virtual int UnInit();
  virtual unsigned long HandleMessage(const char* data, unsigned long length);
  virtual void OnPeerDisconnect(long reason);
  virtual void OnConnected(long result);
  virtual void OnRcvBufferOverFlow(unsigned int) {}
  virtual void OnClose() { m_connected = false; }
  virtual void OnConnectFailure(long) {}
  int OnSendMessage(CYMMessageBlock& block) override;
  void OnLinkBroken(long reason) override;
  void SetAuthInfo(const CYMString& user, const CYMString& password);

  // Drops any connector and transport and starts a UDP connect with a
  // 3-second time-out: CYM_OK, or the connection manager's result.
  int Connect(const CYMInetAddr& peer, CYMInetAddr* local);
  // Disconnects and releases the transport, cancels and releases the
  // connector. CYM_OK.
  int Close(long reason);
  // Adopts a transport: CYM_OK; CYM_ERROR_FAILURE for an empty holder or when it cannot be
  // opened with this object as its sink.
  int SetTransportHandle(CYMAutoPtr<tlayer::IYMTransport>& transport);
  tlayer::IYMTransport* GetTransport() const { return m_transport.Get(); }

 private:
  CYMString m_user;
  CYMString m_password;
  CYMAutoPtr<tlayer::IYMTransport> m_transport;
  CYMAutoPtr<tlayer::IYMConnector> m_connector;
  CYMInetAddr m_peerAddr;
  CYMInetAddr m_localAddr;
};

// ------------------------------------------------------------------ factory

class IZOLMInetConnector {
 public:
  virtual ~IZOLMInetConnector() = default;
  void AddReference() {}
  void ReleaseReference() {}
};
class IZOLMShmIPCConnector {
 public:
  virtual ~IZOLMShmIPCConnector() = default;
  void AddReference() {}
  void ReleaseReference() {}
};
class IZOLMIPCConnector {
 public:
  virtual ~IZOLMIPCConnector() = default;
  void AddReference() {}
  void ReleaseReference() {}
};

// A factory of connectors that makes none: every creation gives CYM_OK and
// leaves the holder empty.
class IZOLMConnectionInterface {
 public:
  static IZOLMConnectionInterface* Instance();
  virtual int CreateInetClient(unsigned long type, CYMAutoPtr<IZOLMInetConnector>& holder) = 0;
  virtual int CreateShmIPCClient(CYMAutoPtr<IZOLMShmIPCConnector>& holder) = 0;
  virtual int CreateIPCClient(CYMAutoPtr<IZOLMIPCConnector>& holder) = 0;

 protected:
  virtual ~IZOLMConnectionInterface() = default;
};

class CZOLMConnectionInterface : public IZOLMConnectionInterface {
 public:
  int CreateInetClient(unsigned long type, CYMAutoPtr<IZOLMInetConnector>& holder) override;
  int CreateShmIPCClient(CYMAutoPtr<IZOLMShmIPCConnector>& holder) override;
  int CreateIPCClient(CYMAutoPtr<IZOLMIPCConnector>& holder) override;
};

}  // namespace zolmclient
}  // namespace zolm
