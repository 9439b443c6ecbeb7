// The state and accessors the three framed session adapters share: the
// transport and connector they hold, the pending-send and pending-receive
// chains, the flags, the advisory buffer sizes, the receive limit and the
// two addresses. Parameterised on the transport, connector and address
// types; the adapters derive from it and keep their own operations.
#pragma once

#include <cstddef>
#include <vector>

#include "moxbase/moxbase.h"

namespace zolm {
namespace utils {

// Where a session's link stands: no link yet (or a connect under way),
// open on an adopted transport, or closed (by the session, its handler or
// the peer) until a new link starts.
enum class ZOLMSessionLink { kIdle, kOpen, kClosed };

// Whether a released transport is disconnected first or only let go (the
// peer already left).
enum class TransportRelease { kLetGo, kDisconnect };
// Whether a released connector's pending connect is cancelled first.
enum class ConnectorRelease { kLetGo, kCancel };

// What a framed session asks of its subclass.
class IZOLMSessionHandler {
 public:
  // The bytes consumed from the front of the stream (whole messages), 0 to
  // wait for more. It may call Close; the session notices afterwards.
  virtual unsigned long HandleMessage(const char* data, unsigned long length) = 0;
  // The session ended: the peer left or the link failed.
  virtual void OnPeerDisconnect(long reason) = 0;
  // A connect started by Connect succeeded; the transport is adopted.
  virtual void OnConnected(long result) = 0;
  // For subclasses; the sessions never call it.
  virtual void OnRcvBufferOverFlow(unsigned int size) = 0;

 protected:
  virtual ~IZOLMSessionHandler() = default;
};

template <class Transport, class Connector, class Addr>
class CZOLMSessionState : public IZOLMSessionHandler {
 public:
  enum : DWORD {
    kDefaultBufferSize = 32768,
    // Most bytes kept waiting for a message to complete: the largest
    // message a 16-bit total length describes.
    kDefaultRcvLimit = 65535,
  };

  void SetSendBufferSize(DWORD size) { m_dwSendBufferSize = size; }
  void SetRcvBufferSize(DWORD size) { m_dwRcvBufferSize = size; }
  // Advisory sizes; nothing here reads them.
  DWORD GetSendBufferSize() const { return m_dwSendBufferSize; }
  DWORD GetRcvBufferSize() const { return m_dwRcvBufferSize; }
  // Receive limit (0 lifts it): more waiting bytes close the session.
  void SetRcvLimit(DWORD limit) { m_dwRcvLimit = limit; }
  DWORD GetRcvLimit() const { return m_dwRcvLimit; }

  bool IsOpen() const { return m_eLink == ZOLMSessionLink::kOpen; }
  bool IsClose() const { return m_eLink == ZOLMSessionLink::kClosed; }
  // The addresses in parts (sessions over inet addresses only).
  void GetPeerIP(CYMString& ip) const { ip = m_PeerAddr.GetIpDisplayName(); }
  void GetLocalIP(CYMString& ip) const { ip = m_LocalAddr.GetIpDisplayName(); }
  uint16_t GetPeerPort() const { return m_PeerAddr.GetPort(); }
  uint16_t GetLocalPort() const { return m_LocalAddr.GetPort(); }
  ZOLMSessionLink GetLink() const { return m_eLink; }
  bool IsConnector() const { return m_bConnector; }
  const Addr& GetPeerAddr() const { return m_PeerAddr; }
  const Addr& GetLocalAddr() const { return m_LocalAddr; }
  Transport* GetTransport() const { return m_pTransport.Get(); }
  // Bytes waiting in the pending chains.
  size_t GetPendingReceive() const { return m_pRecvChain ? m_pRecvChain->GetChainedLength() : 0; }
  size_t GetPendingSend() const { return m_pSendChain ? m_pSendChain->GetChainedLength() : 0; }

 protected:
  CZOLMSessionState() = default;
  ~CZOLMSessionState() override = default;

  CYMAutoPtr<Transport> m_pTransport;
  CYMAutoPtr<Connector> m_pConnector;
  CYMMessageBlock* m_pSendChain = nullptr;
  CYMMessageBlock* m_pRecvChain = nullptr;
  std::vector<char> m_RecvScratch;  // pending and new bytes joined for the parser
  ZOLMSessionLink m_eLink = ZOLMSessionLink::kIdle;
  bool m_bConnector = false;
  DWORD m_dwSendBufferSize = kDefaultBufferSize;
  DWORD m_dwRcvBufferSize = kDefaultBufferSize;
  DWORD m_dwRcvLimit = kDefaultRcvLimit;
  Addr m_PeerAddr;
  Addr m_LocalAddr;
  // Counts the ends of a link (transport let go, chains freed). A receive
  // loop stops when it changes under it, even when the handler opened a new
  // link since: the bytes it still holds belong to the old one.
  DWORD m_dwLinkSerial = 0;
};

}  // namespace utils
}  // namespace zolm
