// The transport and transport-sink interfaces every byte carrier shares,
// parameterised on the carrier's own transport, sink and send-parameter
// types. Each library derives its named interfaces from these (adding what
// only it has, such as address getters), so the operations, their defaults
// and their meaning are declared once.
#pragma once

#include "moxbase/YMMessageBlock.h"
#include "moxbase/YMReferenceControl.h"
#include "moxbase/YMTimeValue.h"

namespace moxbase {

template <class Transport, class Parameter>
class IYMTransportSinkT {
 public:
  // The block is valid during the call only; a datagram or packet carrier
  // hands over one datagram or packet a call.
  virtual void OnReceive(CYMMessageBlock& data, Transport* transport, Parameter* parameter = nullptr) = 0;
  // The transport takes data again after a send answered
  // CYM_ERROR_PARTIAL_DATA.
  virtual void OnSend(Transport* transport, Parameter* parameter = nullptr) = 0;
  // The peer closed or the socket or link failed; the transport has already
  // forgotten this sink.
  virtual void OnDisconnect(long reason, Transport* transport) = 0;
  virtual ~IYMTransportSinkT() = default;
};

template <class Sink, class Parameter>
class IYMTransportT : public virtual IYMReferenceControl {
 public:
  // CYM_ERROR_INVALID_ARG for a null sink. The first call opens the
  // transport; later calls only replace the sink.
  virtual int OpenWithSink(Sink* sink) = 0;
  virtual Sink* GetSink() = 0;
  // Sends from the chain's read position and advances it over what was
  // taken: 0 all taken; CYM_ERROR_PARTIAL_DATA part or nothing taken;
  // CYM_ERROR_NOT_INITIALIZED not open; CYM_ERROR_NETWORK_SOCKET_ERROR
  // failure.
  virtual int SendData(CYMMessageBlock& data, Parameter* parameter = nullptr) = 0;
  virtual int SetOption(unsigned long option, void* value) = 0;
  virtual int GetOption(unsigned long option, void* value) = 0;
  // Closes from this side; no OnDisconnect follows.
  virtual int Disconnect(long reason) = 0;
  // The socket handle, -1 when there is none.
  virtual int GetTransportHandle() const = 0;
};

// Where acceptors and connectors report: result 0 with a new transport
// (take a reference to keep it), or a failure code with a null transport.
// Acceptors report once per accepted peer (datagram carriers: once per new
// peer address, before its first datagram); connectors exactly once per
// connect, never inside the call that starts it.
template <class Transport, class Id>
class IYMAcceptorConnectorSinkT {
 public:
  virtual void OnConnectIndication(long result, Transport* transport, Id* id) = 0;
  virtual ~IYMAcceptorConnectorSinkT() = default;
};

// Listening and connecting endpoints of the carriers whose endpoints take
// only a sink and an address; `Id` is the carrier's origin interface (what a
// connect indication names).
template <class Id, class ConnectorSink, class Addr>
class IYMAddrAcceptorT : public Id {
 public:
  // 0 listening: each new connection is announced to the sink with result
  // 0; CYM_ERROR_INVALID_ARG null sink, CYM_ERROR_ALREADY_INITIALIZED
  // already listening, CYM_ERROR_NETWORK_SOCKET_ERROR the address cannot be
  // used.
  virtual int StartListen(ConnectorSink* sink, const Addr& local) = 0;
  // Stops listening and forgets the sink; no indication follows.
  virtual int StopListen(long reason) = 0;
};

template <class Id, class ConnectorSink, class Addr>
class IYMAddrConnectorT : public Id {
 public:
  // Starts a connect and returns at once. Exactly one indication follows,
  // never inside this call, unless CancelConnect comes first. A null
  // timeout means none; a null local address leaves the choice to the
  // system.
  virtual void AsycConnect(ConnectorSink* sink, const Addr& peer, CYMTimeValue* timeout = nullptr,
                           Addr* local = nullptr) = 0;
  // Abandons a pending connect; no indication follows.
  virtual void CancelConnect() = 0;
};

}  // namespace moxbase
