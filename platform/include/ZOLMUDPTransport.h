// A small wrapper around one UDP socket object of the transport framework:
// it binds a local address, sends datagrams to given addresses and hands
// received datagrams to OnReceive, which a subclass overrides. Datagrams
// arrive on the framework thread that called the first StartListen.
#pragma once

#include "moxbase/moxbase.h"
#include "tlayer/YMTransportInterface.h"

namespace zolm {
namespace utils {

class CZOLMUDPTransport : public tlayer::IYMUDPTransportSink {
 public:
  CZOLMUDPTransport() = default;
  // Releases the socket object (which closes it); nothing is delivered
  // afterwards.
  ~CZOLMUDPTransport() override = default;
  CZOLMUDPTransport(const CZOLMUDPTransport&) = delete;
  CZOLMUDPTransport& operator=(const CZOLMUDPTransport&) = delete;

  // One datagram, valid during the call only. Empty here.
  void OnReceive(CYMMessageBlock& datagram, const CYMInetAddr& from) override;

  // Creates the socket object on the first call (CYM_ERROR_FAILURE when the
  // framework cannot make one: no network thread, or a calling thread without
  // an event queue), stores the address and binds it; a later call binds the
  // same object anew. The framework's bind result otherwise (CYM_OK,
  // CYM_ERROR_INVALID_ARG, CYM_ERROR_NETWORK_SOCKET_ERROR).
  int StartListen(CYMInetAddr& local);
  // Stops and releases the socket object; CYM_OK, also when there is none.
  int StoptListen();
  // One datagram to `to`: the framework's result (CYM_OK sent;
  // CYM_ERROR_PARTIAL_DATA the socket buffer was full and the datagram dropped;
  // CYM_ERROR_NETWORK_SOCKET_ERROR failure), CYM_ERROR_NOT_INITIALIZED before
  // StartListen or after StoptListen.
  int SendData(CYMMessageBlock& datagram, const CYMInetAddr& to);
  int SendData(const char* data, unsigned long length, const CYMInetAddr& to);

  const CYMInetAddr& GetLocalAddr() const { return m_localAddr; }
  // The bound address as the socket has it (the port the system picked for port
  // 0); CYM_ERROR_NOT_INITIALIZED without a socket object.
  int GetBoundAddr(CYMInetAddr& out) const;

 protected:
  CYMInetAddr m_localAddr;
  CYMAutoPtr<tlayer::IYMUDPTransport> m_transport;
};

}  // namespace utils
}  // namespace zolm
