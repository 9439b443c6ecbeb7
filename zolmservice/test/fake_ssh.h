// An SSH session stand-in for the service's SSH bridges: records what a
// bridge does with it and plays the peer's side.
#pragma once

#include <string>

#include "moxbase/moxbase.h"
#include "moxssh2/moxssh2.h"

namespace zolm_service_test {

class FakeSsh : public moxssh2::IYMSSHTransport, public CYMReferenceControlT<CYMMutexThread> {
 public:
  int OpenWithSink(moxssh2::IYMSSHTransportSink* sink) override {
    m_sink = sink;
    ++opened;
    return CYM_OK;
  }
  int SendData(CYMMessageBlock& block) override {
    sent += block.FlattenChained();
    return CYM_OK;
  }
  int Disconnect(long) override {
    ++disconnects;
    return CYM_OK;
  }
  CYMInetAddr GetPeerAddr() const override { return CYMInetAddr(); }
  // The peer's bytes, in one receive.
  void Type(const std::string& text) {
    CYMMessageBlock block(text.size(), text.data(), 0, text.size());
    m_sink->OnSSHDataReceive(block, this);
  }
  // The peer closes.
  void Hangup(long reason = 20001) { m_sink->OnSSHPeerDisconnect(reason, this); }

  int opened = 0;
  int disconnects = 0;
  std::string sent;

 private:
  moxssh2::IYMSSHTransportSink* m_sink = nullptr;
};

}  // namespace zolm_service_test
