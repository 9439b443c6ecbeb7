// The real acceptors, connectors and transports of the stack: adapters over
// the transport framework's real TCP and UDP objects, made on the stack's
// reactor thread and bound to its reactor.
#pragma once

#include "UXTransportInterface.h"
#include "tlayer/tlayer.h"

namespace uxstacktp {

// One connection or one peer of a datagram endpoint. A packet carrier
// (SCTP over UDP) puts the pseudo IPv4 header in front of each received
// datagram. Reactor thread only; the last release closes at once and
// deletes on the next pass.
class CUXTransport : public UXTransport,
                     public tlayer::IYMTransportSink,
                     public moxbase::CYMReferenceControlTimerDeleteT<moxbase::CYMMutexThread> {
 public:
  CUXTransport(tlayer::IYMTransport* real, bool packetCarrier);
  ~CUXTransport() override;

  int OpenWithSink(UXTransportSink* sink) override;
  UXTransportSink* GetSink() override { return m_pSink; }
  int SendData(CYMMessageBlock& data, CPSTransportParameter* parameter = nullptr) override;
  int SetOption(unsigned long option, void* value) override;
  int GetOption(unsigned long option, void* value) override;
  int Disconnect(long reason) override;
  int GetTransportHandle() const override;
  int GetPeerAddr(CYMInetAddr& peer) override;
  int GetLocalAddr(CYMInetAddr& local) override;

  // Callbacks of the framework transport.
  void OnReceive(CYMMessageBlock& data, tlayer::IYMTransport* transport,
                 tlayer::CYMTransportParameter* parameter = nullptr) override;
  void OnSend(tlayer::IYMTransport* transport, tlayer::CYMTransportParameter* parameter = nullptr) override;
  void OnDisconnect(long reason, tlayer::IYMTransport* transport) override;

  // The pseudo IPv4 header of a packet of `payload` bytes from `from` to
  // `to`: version 4, header length 20, TTL 64, protocol 132, checksum set.
  static void MakePacketPrefix(unsigned char* out, size_t payload, const CYMInetAddr& from, const CYMInetAddr& to);

 protected:
  void OnReferenceDestory() override;

 private:
  CYMAutoPtr<tlayer::IYMTransport> m_pReal;
  UXTransportSink* m_pSink = nullptr;
  bool m_bPacketCarrier;
  bool m_bOpened = false;
  CYMInetAddr m_LocalAddr;
  CYMInetAddr m_PeerAddr;
};

class CUXAcceptor : public UXAcceptor,
                    public tlayer::IYMAcceptorConnectorSink,
                    public moxbase::CYMReferenceControlTimerDeleteT<moxbase::CYMMutexThread> {
 public:
  CUXAcceptor(unsigned long type, CYMThread* reactorThread) : m_dwType(type), m_pThread(reactorThread) {}
  ~CUXAcceptor() override;

  bool IsConnector() override { return false; }
  int StartListen(UXAcceptorConnectorSink* sink, const CYMInetAddr& local, DWORD a = 0, DWORD b = 0) override;
  int StopListen(long reason = 0) override;
  void OnConnectIndication(long result, tlayer::IYMTransport* transport, tlayer::IYMAcceptorConnectorId* id) override;

 protected:
  void OnReferenceDestory() override;

 private:
  unsigned long m_dwType;
  CYMThread* m_pThread;
  UXAcceptorConnectorSink* m_pSink = nullptr;
  CYMAutoPtr<tlayer::IYMAcceptor> m_pReal;
  bool m_bPacketCarrier = false;
};

class CUXConnector : public UXConnector,
                     public tlayer::IYMAcceptorConnectorSink,
                     public moxbase::CYMReferenceControlTimerDeleteT<moxbase::CYMMutexThread> {
 public:
  CUXConnector(unsigned long type, CYMThread* reactorThread) : m_dwType(type), m_pThread(reactorThread) {}
  ~CUXConnector() override;

  bool IsConnector() override { return true; }
  int AsycConnect(UXAcceptorConnectorSink* sink, const CYMInetAddr& peer, CYMTimeValue* timeout = nullptr,
                  CYMInetAddr* local = nullptr, DWORD a = 0, DWORD b = 0) override;
  int CancelConnect(long reason = 0) override;
  void OnConnectIndication(long result, tlayer::IYMTransport* transport, tlayer::IYMAcceptorConnectorId* id) override;

 protected:
  void OnReferenceDestory() override;

 private:
  unsigned long m_dwType;
  CYMThread* m_pThread;
  UXAcceptorConnectorSink* m_pSink = nullptr;
  CYMAutoPtr<tlayer::IYMConnector> m_pReal;
  bool m_bPacketCarrier = false;
};

}  // namespace uxstacktp
