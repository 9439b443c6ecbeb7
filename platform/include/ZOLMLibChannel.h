// Service-library channels: framed sessions that speak the process-service
// message header and hand each whole message to the subclass as type,
// argument and body (OnZOLMMessage).
//
// A client channel connects to a fixed peer (a job and service number
// pair) and, whenever its session ends, tries again every second until it
// connects; a server channel wraps a transport somebody else accepted.
// Each exists over the fast local IPC stream transport and over the
// shared-memory IPC transport:
//
//   CZOLMLibClientChannel      qpipe stream
//   CShmZOLMLibClientChannel   qmemipc
//   CZOLMLibServerChannel      qpipe stream, adopted transport
//   CShmZOLMLibServerChannel   qmemipc, adopted transport
//
// A header whose total length is below 12 or does not match its data
// length can never be framed: the channel traces it and closes its session
// (a client then reconnects as after any other end of its session).
//
// One thread, as the adapters they derive from; the reconnect timer fires
// on the thread that runs the channel.
#pragma once

#include <cstdint>

#include "ZOLMIPCStreamBase.h"
#include "ZOLMShmIPCStreamBase.h"
#include "moxbase/moxbase.h"

namespace zolm {
namespace utils {

namespace detail {
struct LibChannelOps;
}  // namespace detail

// Interval of a client's reconnect attempts.
constexpr long kZOLMLibChannelReconnectSec = 1;

// What both client channels share over their session `Session`: the two
// ends, the reconnect timer, the framing and the link's state changes.
// `name` names the channel in traces.
template <class Session>
class CZOLMLibClientChannelT : public Session, public CYMTimerWrapperIDSink {
 public:
  // One whole message; `data` (null when `length` is 0) is the body after
  // the header, valid during the call only.
  virtual void OnZOLMMessage(uint16_t type, uint32_t argument, const char* data, unsigned long length) = 0;
  // 0, the session's send result, or CYM_ERROR_FAILURE when not connected
  // or when the body is longer than 65523 bytes. A body-less message goes
  // out whether or not the channel is connected (without a transport the
  // session refuses it).
  virtual long SendZOLMMessage(uint16_t type, uint32_t argument, const char* data, unsigned long length);
  // The block's readable bytes as body; the block is left as it is.
  virtual long SendZOLMMessage(uint16_t type, uint32_t argument, CYMMessageBlock& body);
  // CYMTimerWrapperIDSink: connected stops the timer, else a new attempt.
  void OnTimer(CYMTimerWrapperID* timer) override;

  unsigned long HandleMessage(const char* data, unsigned long length) override;
  void OnPeerDisconnect(long reason) override;
  void OnConnected(long result) override;
  void OnRcvBufferOverFlow(unsigned int size) override;

  bool IsConnected() const { return m_bConnected; }
  bool IsReconnecting() const { return m_ReconnectTimer.IsScheduled(); }

 protected:
  friend struct detail::LibChannelOps;

  explicit CZOLMLibClientChannelT(const char* name) : m_pszName(name) {}

  void ScheduleReconnect();
  // Stores the job and service numbers of the two ends.
  void SetEnds(uint16_t localJno, uint16_t localServiceNo, uint16_t peerJno, uint16_t peerServiceNo);
  // Connect from the stored local pair to the stored peer pair.
  virtual long ConnectToPeer() = 0;
  // The session has ended: reconnect every second.
  void Reopen();

  const char* m_pszName;
  bool m_bConnected = false;
  uint16_t m_wLocalJno = 0;
  uint16_t m_wLocalServiceNo = 0;
  uint16_t m_wPeerJno = 0;
  uint16_t m_wPeerServiceNo = 0;
  CYMTimerWrapperID m_ReconnectTimer;
};

extern template class CZOLMLibClientChannelT<CZOLMShmIPCStreamBase>;
extern template class CZOLMLibClientChannelT<CZOLMIPCStreamBase>;

class CShmZOLMLibClientChannel : public CZOLMLibClientChannelT<CZOLMShmIPCStreamBase> {
 public:
  CShmZOLMLibClientChannel();
  ~CShmZOLMLibClientChannel() override;

  // Stores the four numbers, starts the 1-second reconnect timer and
  // connects (job numbers and service numbers name the two ends): the
  // result of that first Connect.
  virtual long Init(uint16_t localJno, uint16_t localServiceNo, uint16_t peerJno, uint16_t peerServiceNo);
  void OnClose() override;
  void OnConnectFailure(long result) override;

 protected:
  long ConnectToPeer() override;
};

class CZOLMLibClientChannel : public CZOLMLibClientChannelT<CZOLMIPCStreamBase> {
 public:
  CZOLMLibClientChannel();
  ~CZOLMLibClientChannel() override;

  // Stores the four numbers and connects from the local socket of the
  // local pair to that of the peer pair (below the installation's
  // system/zolm/ipc/, named "<job>_<service>"): the result of that first
  // Connect, or CYM_ERROR_FAILURE when no address can be made. No timer
  // yet: a failed connect reaches OnPeerDisconnect, which starts it.
  virtual long Init(uint16_t localJno, uint16_t localServiceNo, uint16_t peerJno, uint16_t peerServiceNo);
  // The session has ended: reconnect every second. The adapter never calls
  // it; a subclass may.
  virtual void OnClose();
  // Nothing. The adapter never calls it.
  virtual void OnConnectFailure(long result);

 protected:
  long ConnectToPeer() override;
};

// What both server channels share over their session `Session`, which
// adopts a `Transport` somebody else accepted.
template <class Session, class Transport>
class CZOLMLibServerChannelT : public Session {
 public:
  virtual void OnZOLMMessage(uint16_t type, uint32_t argument, const char* data, unsigned long length) = 0;
  // 0, the session's send result, or CYM_ERROR_FAILURE when the body is
  // longer than 65523 bytes. The block is left as it is.
  virtual long SendZOLMMessage(uint16_t type, uint32_t argument, CYMMessageBlock& body);
  virtual long SendZOLMMessage(uint16_t type, uint32_t argument, const char* data, unsigned long length);

  unsigned long HandleMessage(const char* data, unsigned long length) override;
  // The session's state changes are the owner's business: nothing here.
  void OnPeerDisconnect(long) override {}
  void OnConnected(long) override {}
  void OnRcvBufferOverFlow(unsigned int) override {}

 protected:
  friend struct detail::LibChannelOps;

  // Adopts the accepted transport (a failure leaves the channel without
  // one; sends then fail). `name` names the channel in traces.
  CZOLMLibServerChannelT(Transport* transport, const char* name);

  const char* m_pszName;
};

extern template class CZOLMLibServerChannelT<CZOLMShmIPCStreamBase, qmemipc::IYMShmIPCTransport>;
extern template class CZOLMLibServerChannelT<CZOLMIPCStreamBase, qpipe::IYMIPCTransport>;

class CShmZOLMLibServerChannel : public CZOLMLibServerChannelT<CZOLMShmIPCStreamBase, qmemipc::IYMShmIPCTransport> {
 public:
  explicit CShmZOLMLibServerChannel(qmemipc::IYMShmIPCTransport* transport);

  void OnClose() override {}
  void OnConnectFailure(long) override {}
};

class CZOLMLibServerChannel : public CZOLMLibServerChannelT<CZOLMIPCStreamBase, qpipe::IYMIPCTransport> {
 public:
  explicit CZOLMLibServerChannel(qpipe::IYMIPCTransport* transport);

  // Nothing (the adapter never calls them).
  virtual void OnClose() {}
  virtual void OnConnectFailure(long) {}
};

}  // namespace utils
}  // namespace zolm
