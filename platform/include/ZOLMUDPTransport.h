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

  // Creates the socket object on the first call (10001 when the framework
  // cannot make one: no network thread, or a calling thread without an
  // event queue), stores the address and binds it; a later call binds the
  // same object anew. The framework's bind result otherwise (0, 10008,
  // 20001).
  int StartListen(CYMInetAddr& local);
  // Stops and releases the socket object; 0, also when there is none.
  int StoptListen();
  // One datagram to `to`: the framework's result (0 sent; 10013 the socket
  // buffer was full and the datagram dropped; 20001 failure), 10002 before
  // StartListen or after StoptListen.
  int SendData(CYMMessageBlock& datagram, const CYMInetAddr& to);
  int SendData(const char* data, unsigned long length, const CYMInetAddr& to);

  const CYMInetAddr& GetLocalAddr() const { return m_localAddr; }
  // The bound address as the socket has it (the port the system picked for
  // port 0); 10002 without a socket object.
  int GetBoundAddr(CYMInetAddr& out) const;

 protected:
  CYMInetAddr m_localAddr;
  CYMAutoPtr<tlayer::IYMUDPTransport> m_transport;
};

}  // namespace utils
}  // namespace zolm
