// The factory of the HTTP channels over the user-space stack and the thread
// proxies through which a framework thread other than the stack's reactor
// drives acceptors, connectors and channels: operations cross to the
// reactor as events (only StartListen waits), callbacks come back to the
// user thread as events, data crossing threads is duplicated.
#pragma once

#include <mutex>

#include "UXChannelHttp.h"

namespace uxhttp {

using moxbase::CYMTimeValue;

// Makes the real objects of the reactor thread.
class CUXChannelManager {
 public:
  int CreateChannelHttpClient(IUXHttpConnector*& out);
  int CreateHttpAcceptor(IUXChannelServerAcceptor*& out);
};

class CUXHttpInterface : public IUXHttpInterface {
 public:
  int CreateHttpConnector(IUXHttpConnector*& out) override;
  int CreateHttpAcceptor(IUXChannelServerAcceptor*& out) override;

 private:
  friend class moxbase::CYMSingletonT<CUXHttpInterface>;
  CUXHttpInterface();
  // The calling thread, when it may hold proxies: a framework thread with
  // an event queue; null otherwise.
  CYMThread* UserThread();

  CUXChannelManager m_ChannelManager;
  uxstacktp::UXReactor* m_pReactor;
};

// ------------------------------------------------------------ channel proxies

// What both channel proxies share: the real channel for the direct calls
// (valid until the proxy base drops it on the reactor thread) and the
// user's WebSocket sink, reached on the user thread.
template <class Real>
class CUXHttpChannelProxyCore {
 protected:
  explicit CUXHttpChannelProxyCore(Real* real) : m_pRealChannel(real) {}
  // Runs `fn` on the real channel, or gives `absent` without one.
  template <class R, class F>
  R WithReal(R absent, F&& fn) {
    std::lock_guard<std::mutex> lock(m_RealMutex);
    return m_pRealChannel ? fn(m_pRealChannel) : absent;
  }
  void DropReal() {
    std::lock_guard<std::mutex> lock(m_RealMutex);
    m_pRealChannel = nullptr;
  }
  Real* RealOnNetwork() { return m_pRealChannel; }
  // Duplicates the message and posts its send to the reactor thread; the
  // caller's chain is taken whole. CYM_ERROR_NOT_INITIALIZED once the proxy
  // is stopped.
  template <class Proxy>
  static int PostMessage(Proxy* proxy, CYMMessageBlock& data, CPSTransportParameter* parameter);

  std::mutex m_RealMutex;
  Real* m_pRealChannel;
  UXWebSocketSink* m_pUserWebSocketSink = nullptr;
};

class CUXHttpChannelClientThreadProxy : public IUXChannelHttpClient,
                                        public uxstacktp::CPSTransportThreadProxy,
                                        public UXWebSocketSink,
                                        private CUXHttpChannelProxyCore<IUXChannelHttpClient> {
  typedef uxstacktp::CPSTransportThreadProxy ProxyBase;

 public:
  CUXHttpChannelClientThreadProxy(IUXChannelHttpClient* real, CYMThread* network, CYMThread* user)
      : ProxyBase(real, network, user, 2), CUXHttpChannelProxyCore(real) {}

  // Transport: the proxy base.
  int OpenWithSink(UXTransportSink* sink) override { return ProxyBase::OpenWithSink(sink); }
  UXTransportSink* GetSink() override { return ProxyBase::GetSink(); }
  // One message per call: posted on its own (the proxy base's batching of
  // stream bytes would merge messages), also with an empty body.
  int SendData(CYMMessageBlock& data, CPSTransportParameter* parameter = nullptr) override {
    return PostMessage(this, data, parameter);
  }
  int SetOption(unsigned long option, void* value) override { return ProxyBase::SetOption(option, value); }
  int GetOption(unsigned long option, void* value) override { return ProxyBase::GetOption(option, value); }
  int Disconnect(long reason) override { return ProxyBase::Disconnect(reason); }
  // No handle of the stack's streams is offered.
  int GetTransportHandle() const override { return -1; }
  // The real channel's lower transport, asked directly; CYM_ERROR_FAILURE without it.
  int GetPeerAddr(CYMInetAddr& peer) override;
  int GetLocalAddr(CYMInetAddr& local) override;

  // Direct: the real channel at once, on the caller's thread (its heads
  // lock themselves).
  int GetUrlPath(CYMString& path) override;
  int SetUrlPath(const CYMString& path) override;
  int SetOrAddRequestHeader(const CYMString& name, const CYMString& value) override;
  int ClearRequestHeader() override;
  int SetRequestMethod(const CYMString& method) override;
  int GetRequestMethod(CYMString& method) override;
  int GetResponseStatus(long& status) override;
  int GetResponseHeader(const CYMString& name, CYMString& value) override;
  int GetAllHeader(HttpHeaders& headers) override;
  // Posted to the reactor thread; a message is duplicated first.
  int ConnectWebSocket(UXWebSocketSink* sink) override;
  int SendWebSocketText(CYMMessageBlock& message) override;
  int SendWebSocketBinary(CYMMessageBlock& message) override;
  int CloseWebSocket() override;

  // The real channel's WebSocket callbacks (reactor thread), posted on.
  void OnWebSocketOpen() override;
  void OnWebSocketReceive(CYMMessageBlock& message) override;
  void OnWebSocketDisconnect(const CYMString& reason) override;

  // Network thread, for the events.
  IUXChannelHttpClient* GetReal_n() { return RealOnNetwork(); }
  UXWebSocketSink* GetUserWebSocketSink() const { return m_pUserWebSocketSink; }

 protected:
  void OnNetworkRetire() override { DropReal(); }
};

class CUXHttpChannelServerThreadProxy : public IUXChannelHttpServer,
                                        public uxstacktp::CPSTransportThreadProxy,
                                        public UXWebSocketSink,
                                        private CUXHttpChannelProxyCore<IUXChannelHttpServer> {
  typedef uxstacktp::CPSTransportThreadProxy ProxyBase;

 public:
  CUXHttpChannelServerThreadProxy(IUXChannelHttpServer* real, CYMThread* network, CYMThread* user)
      : ProxyBase(real, network, user, 2), CUXHttpChannelProxyCore(real) {}

  int OpenWithSink(UXTransportSink* sink) override { return ProxyBase::OpenWithSink(sink); }
  UXTransportSink* GetSink() override { return ProxyBase::GetSink(); }
  // One message per call: posted on its own (the proxy base's batching of
  // stream bytes would merge messages), also with an empty body.
  int SendData(CYMMessageBlock& data, CPSTransportParameter* parameter = nullptr) override {
    return PostMessage(this, data, parameter);
  }
  int SetOption(unsigned long option, void* value) override { return ProxyBase::SetOption(option, value); }
  int GetOption(unsigned long option, void* value) override { return ProxyBase::GetOption(option, value); }
  int Disconnect(long reason) override { return ProxyBase::Disconnect(reason); }
  int GetTransportHandle() const override { return -1; }
  int GetPeerAddr(CYMInetAddr& peer) override { return ProxyBase::GetPeerAddr(peer); }
  int GetLocalAddr(CYMInetAddr& local) override { return ProxyBase::GetLocalAddr(local); }

  int EnableKeepAlive(bool enable) override;
  int ClearResponseHeader() override;
  int SetOrAddResponseHeader(const CYMString& name, const CYMString& value) override;
  int SetResponseStatus(unsigned long status, const CYMString& reason) override;
  int GetRequestMethod(CYMString& method) override;
  int GetRequestHeader(const CYMString& name, CYMString& value) override;
  int GetRequestPath(CYMString& path) override;
  UXTransport* GetTcpTransport() override { return nullptr; }
  int GetAllHeader(HttpHeaders& headers) override;
  int AcceptWebSocketRequest(UXWebSocketSink* sink) override;
  int SendWebSocketText(CYMMessageBlock& message) override;
  int SendWebSocketBinary(CYMMessageBlock& message) override;
  int CloseWebSocket() override;

  void OnWebSocketOpen() override;
  void OnWebSocketReceive(CYMMessageBlock& message) override;
  void OnWebSocketDisconnect(const CYMString& reason) override;

  IUXChannelHttpServer* GetReal_n() { return RealOnNetwork(); }
  UXWebSocketSink* GetUserWebSocketSink() const { return m_pUserWebSocketSink; }

 protected:
  void OnNetworkRetire() override { DropReal(); }
};

// ------------------------------------------------------------ acceptor and connector proxies

// Stopped (not listening) at first. StartListen waits for the network
// thread; StopListen is posted. Each accepted connection reaches the user
// thread as a server channel proxy.
class CUXHttpAcceptorThreadProxy : public IUXChannelServerAcceptor,
                                   public moxbase::CYMReferenceControlT<moxbase::CYMMutexThread>,
                                   public moxbase::CYMStopFlag,
                                   public UXChannelServerSink {
 public:
  CUXHttpAcceptorThreadProxy(CYMThread* network, CYMThread* user) : m_pNetworkThread(network), m_pUserThread(user) {}
  ~CUXHttpAcceptorThreadProxy() override;

  // CYM_ERROR_ALREADY_INITIALIZED while listening; else the real acceptor's
  // result.
  int StartListen(UXChannelServerSink* sink, const CYMInetAddr& address) override;
  int StopListen(long reason) override;
  int PrivateKey(const CYMString&) override { return moxbase::CYM_ERROR_NOT_SUPPORTED; }
  int Certificate(const CYMString&) override { return moxbase::CYM_ERROR_NOT_SUPPORTED; }
  virtual bool IsConnector() { return false; }
  // Network thread: a connection of the real acceptor.
  void OnServerCreation(IUXChannelHttpServer* channel) override;

  // Event bodies.
  int StartListen_n(const CYMInetAddr& address);
  int StopListen_n(long reason);
  int DeliverServer_u(CUXHttpChannelServerThreadProxy* channel);

 protected:
  void OnReferenceDestory() override;

 private:
  CYMThread* m_pNetworkThread;
  CYMThread* m_pUserThread;
  CYMAutoPtr<IUXChannelServerAcceptor> m_pReal;  // reactor thread
  UXChannelServerSink* m_pUserSink = nullptr;
  CYMInetAddr m_Address;
};

// Stopped (no open in progress) at first. Everything is posted; the
// outcome of each open reaches the user thread: a client channel proxy, or
// the failure with no channel.
class CUXHttpConnectorThreadProxy : public IUXHttpConnector,
                                    public moxbase::CYMReferenceControlT<moxbase::CYMMutexThread>,
                                    public UXChannelSink,
                                    public moxbase::CYMStopFlag {
 public:
  CUXHttpConnectorThreadProxy(CYMThread* user, CYMThread* network) : m_pUserThread(user), m_pNetworkThread(network) {}
  ~CUXHttpConnectorThreadProxy() override;

  // 0 (failures of the real open reach the sink as OnConnect), or the
  // posting failure.
  int AsyncOpen(const CYMString& url, UXChannelSink* sink, CYMTimeValue* timeout) override;
  // The real connector's, at once; CYM_ERROR_FAILURE before the first open
  // reached the reactor thread.
  int GetUrlPath(CYMString& path) override;
  int SetUrlPath(const CYMString& path) override;
  int Cancel() override;
  int BasicAuthenInfo(const CYMString& user, const CYMString& password) override;
  // Kept only.
  int PrivateKey(const CYMString& key) override;
  int Certificate(const CYMString& certificate) override;
  virtual bool IsConnector() { return true; }
  // Network thread: the real connector's outcome.
  void OnConnect(long result, IUXChannelHttpClient* channel) override;

  // Event bodies.
  int AsyncOpen_n(const CYMString& url, CYMTimeValue* timeout, const CYMString& user, const CYMString& password);
  int Cancel_n();
  int DeliverConnect_u(long result, CUXHttpChannelClientThreadProxy* channel);

 protected:
  void OnReferenceDestory() override;

 private:
  CYMThread* m_pUserThread;
  CYMThread* m_pNetworkThread;
  std::mutex m_RealMutex;  // the real connector: set on the reactor thread, read by the direct calls
  CYMAutoPtr<IUXHttpConnector> m_pReal;
  UXChannelSink* m_pUserSink = nullptr;
  CYMString m_user;
  CYMString m_password;
  CYMString m_Certificate;
  CYMString m_PrivateKey;
};

}  // namespace hwire
