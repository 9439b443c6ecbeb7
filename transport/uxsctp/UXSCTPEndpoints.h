// The real SCTP acceptor, connector and association transport: usrsctp
// one-to-one AF_CONN sockets whose packets go through the packet carriers.
// Stack reactor thread only.
#pragma once

#include "UXSCTPManager.h"

namespace uxsctp {

class CUXSCTPTransport;

class CUXSCTPAcceptor : public IUXSCTPAcceptor,
                        public uxstacktp::UXAcceptorConnectorSink,
                        public moxbase::CYMReferenceControlTimerDeleteT<moxbase::CYMMutexThread> {
 public:
  explicit CUXSCTPAcceptor(CUXSCTPManagerImp* manager) : m_pManager(manager) {}
  ~CUXSCTPAcceptor() override;

  int IsConnector() override { return 0; }
  // Sets the carriers' idle time-out to 10 s unless it was set before,
  // then listens: 0, or CYM_ERROR_FAILURE.
  int StartListen(IUXSCTPAcceptorConnectorSink* sink, const CYMInetAddr& address, unsigned short port) override;
  int StopListen(long reason) override;

  // A new peer address of the stack: a carrier for it.
  void OnConnectIndication(long result, uxstacktp::UXTransport* transport,
                           uxstacktp::UXAcceptorConnectorId* id) override;
  // usrsctp: associations wait on the listening socket.
  void Accept();
  // The options of a listening socket: CYM_ERROR_FAILURE when a required one fails.
  static int SetListenOptions(CUXSCTPSocket& socket);

 protected:
  void OnReferenceDestory() override;

 private:
  int CreateSTCPSocket(unsigned short port);

  CUXSCTPSocket m_Listen;
  IUXSCTPAcceptorConnectorSink* m_pSink = nullptr;
  CYMAutoPtr<uxstacktp::UXAcceptor> m_pStackAcceptor;
  CUXSCTPManagerImp* m_pManager;
  unsigned short m_wPort = 0;
};

class CUXSCTPConnector : public IUXSCTPConnector,
                         public moxbase::CYMReferenceControlTimerDeleteT<moxbase::CYMMutexThread>,
                         public uxstacktp::UXAcceptorConnectorSink {
 public:
  explicit CUXSCTPConnector(CUXSCTPManagerImp* manager) : m_pManager(manager) {}
  ~CUXSCTPConnector() override;

  int IsConnector() override { return 1; }
  // 0, or the failure of the stack connector's start. Every outcome
  // afterwards reaches the sink once: (0, transport) when the association
  // is up; CYM_ERROR_NETWORK_CONNECT_ERROR when the stack connect or the
  // association failed; CYM_ERROR_FAILURE when no association socket could
  // be made. A carrier already present for (local, peer) is shared.
  int AsycConnect(IUXSCTPAcceptorConnectorSink* sink, const CYMInetAddr& peer, unsigned short localPort,
                  unsigned short peerPort, CYMInetAddr* local) override;
  int CancelConnect() override;

  void OnConnectIndication(long result, uxstacktp::UXTransport* transport,
                           uxstacktp::UXAcceptorConnectorId* id) override;
  // usrsctp: the association socket changed state.
  void OnSocketEvent();

 protected:
  void OnReferenceDestory() override;

 private:
  int CreateSTCPSocket(CUXSCTPUdpTransport* carrier);
  void Report(long result);  // a failure, once

  IUXSCTPAcceptorConnectorSink* m_pSink = nullptr;
  CUXSCTPSocket m_Socket;
  CYMAutoPtr<uxstacktp::UXConnector> m_pStackConnector;
  unsigned short m_wLocalPort = 0;
  unsigned short m_wPeerPort = 0;
  CUXSCTPManagerImp* m_pManager;
  CYMAutoPtr<CUXSCTPUdpTransport> m_pWaitingCarrier;
};

class CUXSCTPTransport : public IUXSCTPTransport,
                         public moxbase::CYMReferenceControlTimerDeleteT<moxbase::CYMMutexThread> {
 public:
  // Takes the socket (closed with the transport) and a reference on the carrier.
  CUXSCTPTransport(struct socket* s, CUXSCTPUdpTransport* carrier);
  ~CUXSCTPTransport() override;

  int OpenWithSink(IUXSCTPTransportSink* sink) override;
  IUXSCTPTransportSink* GetSink() override { return m_pSink; }
  int SendData(CYMMessageBlock& data, CUXSCTPTransportParameter* parameter = nullptr) override;
  int SendData(const char* data, unsigned long length, CUXSCTPTransportParameter* parameter = nullptr) override;
  // One message of the whole chain on stream 1: 0 taken (the chain advanced
  // over all of it); CYM_ERROR_PARTIAL_DATA the association cannot take it
  // now (nothing taken, OnSend follows); CYM_ERROR_INVALID_ARG longer than
  // the largest message; CYM_ERROR_FAILURE empty, closed, or failed (the
  // sink hears OnDisconnect first).
  int SendData2(CYMMessageBlock& data, CUXSCTPTransportParameter* parameter);
  int SetOption(unsigned long option, void* value) override;
  int GetOption(unsigned long option, void* value) override;
  int Disconnect(long reason) override;

  // usrsctp: the socket changed state.
  void OnUpcall();
  // The largest message taken either way (UXSCTP_MAX_MESSAGE at first).
  void SetMaxMessage(size_t bytes) { m_maxMessage = bytes; }
  CUXSCTPSocket& GetSocket() { return m_Socket; }
  CUXSCTPUdpTransport* GetCarrier() const { return m_pCarrier.Get(); }

 protected:
  void OnReferenceDestory() override;

 private:
  void Close();

  CUXSCTPSocket m_Socket;
  CYMInetAddr m_PeerAddr;
  IUXSCTPTransportSink* m_pSink = nullptr;
  bool m_bClosed = false;
  CYMAutoPtr<CUXSCTPUdpTransport> m_pCarrier;
  bool m_bOwedOnSend = false;
  bool m_bInUpcall = false;
  bool m_bUpcallAgain = false;
  CYMMessageBlock* m_pPartial = nullptr;  // the message being received, up to its end of record
  size_t m_maxMessage = UXSCTP_MAX_MESSAGE;
};

}  // namespace uxsctp
