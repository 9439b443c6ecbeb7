// Block-handler stream adapters: frame a byte stream for a subclass that
// parses message blocks. Each adopts a transport that somebody else
// connected or accepted (there is no Connect):
//
//   CVTCPStreamBase        virtual TCP (vtcp::IYMVirtualTCPTransport)
//   CZOLMTCPTransport      the transport framework's TCP (tlayer::IYMTransport)
//   CZOLMTCPSSLTransport   TLS (sslkit::IYMSSLTransport)
//
// The receive loop hands HandleMessageBlock a copy of the unconsumed bytes
// and takes back how many it consumed from the front (a 16-bit count, 0 to
// wait for more). Bytes it leaves wait in the pending-receive chain and
// are handed again, joined with the next receive. When that chain passes
// the receive buffer size while the handler consumes nothing, the adapter
// traces it and closes the session. A handler may call Disconnect; the
// adapter notices and closes.
//
// No lock: used on the thread the transport calls back on. Not reference
// counted.
#pragma once

#include <cstdint>

#include "moxbase/moxbase.h"
#include "sslkit/YMSSLInterface.h"
#include "tlayer/YMTransportInterface.h"
#include "vtcp/YMVirtualTCP.h"

namespace zolm {
namespace utils {

namespace detail {
struct BlockStreamOps;
}  // namespace detail

// State of the three adapters: transport, the two pending chains, the
// buffer sizes, the addresses and the closed flag.
template <class Transport>
class CZOLMBlockStreamState {
 public:
  enum : DWORD { kDefaultBufferSize = 1048576 };

  // The send size is advisory. The receive size bounds the bytes kept
  // waiting for the handler (0 lifts the bound).
  void SetSendBufferSize(DWORD size) { m_dwSendBufferSize = size; }
  void SetRcvBufferSize(DWORD size) { m_dwRcvBufferSize = size; }
  DWORD GetSendBufferSize() const { return m_dwSendBufferSize; }
  DWORD GetRcvBufferSize() const { return m_dwRcvBufferSize; }

  const CYMInetAddr& GetPeerAddr() const { return m_PeerAddr; }
  const CYMInetAddr& GetLocalAddr() const { return m_LocalAddr; }
  void GetPeerIP(CYMString& ip) const { ip = m_PeerAddr.GetIpDisplayName(); }
  void GetLocalIP(CYMString& ip) const { ip = m_LocalAddr.GetIpDisplayName(); }
  uint16_t GetPeerPort() const { return m_PeerAddr.GetPort(); }
  uint16_t GetLocalPort() const { return m_LocalAddr.GetPort(); }

  Transport* GetTransport() const { return m_pTransport.Get(); }
  // Bytes waiting in the pending chains.
  size_t GetPendingReceive() const { return m_pRecvChain ? m_pRecvChain->GetChainedLength() : 0; }
  size_t GetPendingSend() const { return m_pSendChain ? m_pSendChain->GetChainedLength() : 0; }

 protected:
  CZOLMBlockStreamState() = default;
  ~CZOLMBlockStreamState() = default;

  CYMAutoPtr<Transport> m_pTransport;
  CYMMessageBlock* m_pRecvChain = nullptr;
  CYMMessageBlock* m_pSendChain = nullptr;
  DWORD m_dwSendBufferSize = kDefaultBufferSize;
  DWORD m_dwRcvBufferSize = kDefaultBufferSize;
  CYMInetAddr m_PeerAddr;
  CYMInetAddr m_LocalAddr;
  bool m_bClosed = false;
  // Counts the links let go (Disconnect, a new transport): a receive loop
  // whose link changed under it stops.
  DWORD m_dwLinkSerial = 0;
};

class CVTCPStreamBase : public vtcp::IYMVirtualTCPTransportSink,
                        public CZOLMBlockStreamState<vtcp::IYMVirtualTCPTransport> {
 public:
  CVTCPStreamBase();

  // vtcp::IYMVirtualTCPTransportSink
  void OnReceive(CYMMessageBlock& data, vtcp::IYMVirtualTCPTransport* transport,
                 vtcp::CYMVirtualTCPTransportParameter* parameter = nullptr) override;
  // Sends the pending chain once.
  void OnSend(vtcp::IYMVirtualTCPTransport* transport,
              vtcp::CYMVirtualTCPTransportParameter* parameter = nullptr) override;
  // Reports OnPeerDisconnect(reason) and changes nothing else.
  void OnDisconnect(long reason, vtcp::IYMVirtualTCPTransport* transport) override;
  ~CVTCPStreamBase() override;

  // Sends behind what is pending: 0 when all or part was taken (the rest
  // goes out from OnSend and the caller's block is advanced past its
  // bytes), CYM_ERROR_FAILURE without a transport, else the transport's
  // result.
  virtual long SendMessage(CYMMessageBlock& block, vtcp::CYMVirtualTCPTransportParameter* parameter = nullptr);
  // Bytes consumed from the front of `block` (a copy), 0 to wait.
  virtual uint16_t HandleMessageBlock(CYMMessageBlock& block) = 0;
  virtual void OnPeerDisconnect(long reason) = 0;
  // 0; CYM_ERROR_FAILURE for an empty pointer or a transport that cannot
  // be opened. The closed flag clears once it is open.
  virtual long SetTransportHandle(CYMAutoPtr<vtcp::IYMVirtualTCPTransport>& transport);
  // Disconnects with `reason` and releases the transport, marks the
  // session closed; the pending chains stay. Always 0.
  virtual long Disconnect(long reason);

 protected:
  friend struct detail::BlockStreamOps;
  // Transport disconnected and released, chains freed, OnPeerDisconnect(0).
  void ClosePath();
};

class CZOLMTCPTransport : public tlayer::IYMTransportSink, public CZOLMBlockStreamState<tlayer::IYMTransport> {
 public:
  CZOLMTCPTransport();

  // tlayer::IYMTransportSink
  void OnReceive(CYMMessageBlock& data, tlayer::IYMTransport* transport,
                 tlayer::CYMTransportParameter* parameter = nullptr) override;
  void OnSend(tlayer::IYMTransport* transport, tlayer::CYMTransportParameter* parameter = nullptr) override;
  // Marks the session closed, then OnPeerDisconnect(reason).
  void OnDisconnect(long reason, tlayer::IYMTransport* transport) override;
  ~CZOLMTCPTransport() override;

  // Sends behind what is pending: 0 (the caller's block is advanced past
  // its bytes; a part the transport could not take goes out from OnSend),
  // CYM_ERROR_FAILURE without a transport, or the transport's failure.
  virtual long SendMsg(CYMMessageBlock& block, tlayer::CYMTransportParameter* parameter = nullptr);
  virtual uint16_t HandleMessageBlock(CYMMessageBlock& block) = 0;
  virtual void OnPeerDisconnect(long reason) = 0;
  virtual long SetTransportHandle(CYMAutoPtr<tlayer::IYMTransport>& transport);
  // Disconnects with `reason`, releases the transport, frees both chains,
  // marks the session closed. Always 0.
  virtual long Disconnect(long reason);

  bool IsClose() const { return m_bClosed; }
  // The handler over the block's first segment in place of the pending
  // chain; the block is advanced past what was consumed: 0, or
  // CYM_ERROR_FAILURE when the session closed (the handler closed it or
  // claimed more than it had).
  long OnReceiveDirect(CYMMessageBlock& block);

 protected:
  friend struct detail::BlockStreamOps;
  void ClosePath();
};

class CZOLMTCPSSLTransport : public sslkit::IYMSSLTransportSink, public CZOLMBlockStreamState<sslkit::IYMSSLTransport> {
 public:
  CZOLMTCPSSLTransport();

  // sslkit::IYMSSLTransportSink
  void OnSSLDataReceive(CYMMessageBlock& data, sslkit::IYMSSLTransport* transport) override;
  // Disconnects and releases the transport, frees both chains, then
  // OnPeerDisconnect(reason).
  void OnSSLDisconnect(long reason, sslkit::IYMSSLTransport* transport) override;
  void OnSSLDataSend(sslkit::IYMSSLTransport* transport) override;
  ~CZOLMTCPSSLTransport() override;

  // Sends behind what is pending: 0 when all or part was taken,
  // CYM_ERROR_FAILURE without a transport or on any other result. The
  // adapter does not advance the caller's block.
  virtual long SendSSLMessage(CYMMessageBlock& block);
  virtual uint16_t HandleMessageBlock(CYMMessageBlock& block) = 0;
  virtual void OnPeerDisconnect(long reason) = 0;
  virtual long SetSSLTransportHandle(CYMAutoPtr<sslkit::IYMSSLTransport>& transport);
  // Disconnects (reason 0 whatever is given), releases the transport,
  // frees both chains, marks the session closed. Always 0.
  virtual long Disconnect(long reason);

 protected:
  friend struct detail::BlockStreamOps;
  // Chains freed, then OnSSLDisconnect(10001), which reports
  // OnPeerDisconnect(10001).
  void ClosePath();
};

}  // namespace utils
}  // namespace zolm
