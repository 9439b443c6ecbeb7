// Interfaces of the user-space stack's transport layer: acceptors,
// connectors, transports and their sinks. They keep the transport
// framework's shape; every object lives on the stack's reactor thread and
// calls its sinks there.
#pragma once

#include "moxbase/moxbase.h"
#include "moxbase/YMTransportInterfaceT.h"

namespace uxstacktp {

using moxbase::CYMAutoPtr;
using moxbase::CYMInetAddr;
using moxbase::CYMMessageBlock;
using moxbase::CYMThread;
using moxbase::CYMTimeValue;
using moxbase::DWORD;
using moxbase::IYMReferenceControl;
using moxbase::QWORD;

// Endpoint types of the connection manager's factories. Both make an
// endpoint whose carrier the trailing arguments of StartListen and
// AsycConnect choose (see UXCarrier).
enum UXEndpointType : unsigned long {
  UX_ENDPOINT_TYPE_1 = 1,
  UX_ENDPOINT_TYPE_2 = 2,
};

// The trailing arguments (a, b) of StartListen and AsycConnect:
// (0, any): a TCP stream;
// (UX_CARRIER_DATAGRAM, UX_PROTOCOL_SCTP): SCTP packets over UDP on the
//   address's port, one transport per peer address; each received datagram
//   is preceded by a UX_PACKET_PREFIX_LEN-byte pseudo IPv4 header
//   (protocol 132), sent ones go out unchanged;
// (UX_CARRIER_DATAGRAM, other): plain UDP datagrams, one transport per peer.
constexpr DWORD UX_CARRIER_STREAM = 0;
constexpr DWORD UX_CARRIER_DATAGRAM = 2;
constexpr DWORD UX_PROTOCOL_SCTP = 132;
constexpr size_t UX_PACKET_PREFIX_LEN = 20;

// Transport options (GetOption / SetOption), the framework's numbers.
enum UXTransportOption : unsigned long {
  UX_OPT_TRANSPORT_FIO_NREAD = 101,    // get: bytes readable (int32_t)
  UX_OPT_TRANSPORT_FD = 103,           // get: socket handle (int32_t)
  UX_OPT_TRANSPORT_LOCAL_ADDR = 104,   // get: CYMInetAddr
  UX_OPT_TRANSPORT_PEER_ADDR = 105,    // get: CYMInetAddr
  UX_OPT_TRANSPORT_TRAN_ALIVE = 106,   // get: DWORD
  UX_OPT_TRANSPORT_TRAN_TYPE = 107,    // get: QWORD, 1 stream / 2 datagram
  UX_OPT_TRANSPORT_SND_BUF_LEN = 109,  // get/set: QWORD
  UX_OPT_TRANSPORT_RCV_BUF_LEN = 110,  // get/set: QWORD
};

// Carried with a send: `m_qwSent` receives the bytes the send took;
// `m_dwFlags` is passed through untouched.
struct CPSTransportParameter {
  QWORD m_qwSent = 0;
  DWORD m_dwFlags = 2;
};

class UXTransport;

class UXAcceptorConnectorId : public virtual IYMReferenceControl {
 public:
  virtual bool IsConnector() = 0;
};

class UXAcceptorConnectorSink : public moxbase::IYMAcceptorConnectorSinkT<UXTransport, UXAcceptorConnectorId> {};

// A datagram transport hands over and sends one datagram a call; a send
// that answered CYM_ERROR_PARTIAL_DATA is followed by one OnSend;
// OpenWithSink on a closed transport answers CYM_ERROR_NOT_INITIALIZED.
class UXTransportSink : public moxbase::IYMTransportSinkT<UXTransport, CPSTransportParameter> {};

class UXTransport : public moxbase::IYMTransportT<UXTransportSink, CPSTransportParameter> {
 public:
  // The addresses read when the transport was made: 0, or
  // CYM_ERROR_NOT_INITIALIZED when unknown.
  virtual int GetPeerAddr(CYMInetAddr& peer) = 0;
  virtual int GetLocalAddr(CYMInetAddr& local) = 0;
};

class UXAcceptor : public UXAcceptorConnectorId {
 public:
  // 0 listening; CYM_ERROR_INVALID_ARG null sink; CYM_ERROR_ALREADY_INITIALIZED
  // already listening; CYM_ERROR_NETWORK_SOCKET_ERROR the address cannot be
  // bound. (a, b) choose the carrier (UX_CARRIER_*).
  virtual int StartListen(UXAcceptorConnectorSink* sink, const CYMInetAddr& local, DWORD a = 0, DWORD b = 0) = 0;
  // No indication follows. 0.
  virtual int StopListen(long reason = 0) = 0;
};

class UXConnector : public UXAcceptorConnectorId {
 public:
  // The outcome arrives only through the sink: (0, transport),
  // CYM_ERROR_NETWORK_CONNECT_ERROR refused or failed,
  // CYM_ERROR_NETWORK_CONNECT_TIMEOUT (30 s when `timeout` is null).
  // `local` is bound first when given. CYM_ERROR_INVALID_ARG (and no
  // indication) for a null sink, else 0.
  virtual int AsycConnect(UXAcceptorConnectorSink* sink, const CYMInetAddr& peer, CYMTimeValue* timeout = nullptr,
                          CYMInetAddr* local = nullptr, DWORD a = 0, DWORD b = 0) = 0;
  // No indication follows. 0.
  virtual int CancelConnect(long reason = 0) = 0;
};

}  // namespace uxstacktp
