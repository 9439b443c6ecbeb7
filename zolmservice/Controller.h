// The control listener and the system shutdown.
//
// The listener takes UDP datagrams on 127.0.0.1 at the "ControlPort"
// setting (default 33333), big-endian fields:
//   offset 0, 2 bytes: type (0 shut the system down, 1 register a name)
//   offset 8, 4 bytes: guard, the service's "ControlGuard" setting
//   offset 16:         type 1 only, a NUL-terminated process name
// Short datagrams, a wrong guard, other types and a type 1 without a
// terminated name are ignored, and so are names beyond the first 256;
// nothing is answered until the end of a shutdown, when the sender of the
// most recent shutdown datagram gets "ok".
//
// The shutdown asks every attached process to end, polls once a second
// until they are gone (or five polls found some still attached), closes
// every node's servers and channels, prints a summary, stops the management
// subsystems and ends the service's process.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <string>

#include "moxbase/moxbase.h"
#include "tlayer/tlayer.h"

namespace zolm {
namespace zolmservice {

class CZOLM;

class CCtrlStopAllAppSink {
 public:
  virtual ~CCtrlStopAllAppSink() = default;
  virtual void OnAllShutdown() = 0;
};

// The stop of the attached processes and its one-second poll.
class CCtrlStopAllApp : public CYMTimerWrapperIDSink {
 public:
  explicit CCtrlStopAllApp(CZOLM* owner) : m_owner(owner) {}
  ~CCtrlStopAllApp() override = default;

  void OnTimer(CYMTimerWrapperID* timer) override;
  // Gathers the process ids, asks every process to end and starts the poll
  // (restarting it when one runs).
  void DoAction(CCtrlStopAllAppSink* sink);
  // True when no per-node service has a process attached but the service's
  // own (true when there is no per-node service).
  bool IsAllShutdown() const;
  const std::list<int>& GetPIDList() const { return m_pids; }

 private:
  CCtrlStopAllAppSink* m_sink = nullptr;
  std::list<int> m_pids;
  CZOLM* m_owner;
  CYMTimerWrapperID m_timer;
  // Polls of this shutdown that found processes still attached.
  uint32_t m_polls = 0;
};

class CController : public tlayer::IYMAcceptorConnectorSink,
                    public tlayer::IYMTransportSink,
                    public CYMTimerWrapperIDSink,
                    public CCtrlStopAllAppSink {
 public:
  explicit CController(CZOLM* owner);
  ~CController() override;
  CController(const CController&) = delete;
  CController& operator=(const CController&) = delete;

  // Opens the UDP listener on (host, port) on the calling thread, which
  // then receives the control datagrams. CYM_OK, or the framework's failure.
  int StartServer(std::string host, uint16_t port);

  void OnConnectIndication(long result, tlayer::IYMTransport* transport, tlayer::IYMAcceptorConnectorId* id) override;
  void OnReceive(CYMMessageBlock& data, tlayer::IYMTransport* transport,
                 tlayer::CYMTransportParameter* parameter = nullptr) override;
  void OnSend(tlayer::IYMTransport* /*transport*/, tlayer::CYMTransportParameter* /*parameter*/ = nullptr) override {}
  void OnDisconnect(long /*reason*/, tlayer::IYMTransport* /*transport*/) override {}
  // The controller's own timer is never scheduled.
  void OnTimer(CYMTimerWrapperID* /*timer*/) override {}

  // The system shutdown: sets the shutdown flag and stops the applications.
  void ShutdownSystem();
  // Stops the applications; without the flag the service keeps running.
  void StopApps();
  // Completion of a stop: closes everything, prints the summary and, with
  // the shutdown flag, stops the management subsystems and ends the process.
  void OnAllShutdown() override;
  // Closes the servers, channels and transports of every node.
  void ShutdownZOLM();

  bool IsListening() const { return m_acceptor.Get() != nullptr; }
  bool IsShutdownStarted() const { return m_shutdown; }

 private:
  // Acts on one control datagram; true when its sender is to be kept (a
  // shutdown, whose sender gets the reply).
  // `sender` names where the datagram came from, for the trace of each
  // request acted on.
  bool HandleDatagram(CYMMessageBlock& data, const CYMString& sender = "unknown");

  CYMAutoPtr<tlayer::IYMAcceptor> m_acceptor;
  // The sender of the last shutdown datagram.
  CYMAutoPtr<tlayer::IYMTransport> m_transport;
  // The most recent senders, oldest first (bounded).
  std::deque<CYMAutoPtr<tlayer::IYMTransport>> m_senders;
  CZOLM* m_owner;
  std::list<int> m_pids;
  bool m_shutdown = false;
  CCtrlStopAllApp m_stop;
};

}  // namespace zolmservice
}  // namespace zolm
