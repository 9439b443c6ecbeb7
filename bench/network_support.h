// Start-up the benchmark programs on the framework's network thread share.
#pragma once

#include <cstdio>

#include "bench_support.h"
#include "moxbase/moxbase.h"
#include "tlayer/tlayer.h"

namespace zolm_bench {

// The framework's threads and its network thread, trace off; null, with a
// line on standard error, when the network thread does not start.
inline CYMThread* StartNetworkThread() {
  IYMTraceManager::Instance()->SetLevel(0);
  CYMThreadManager::Instance()->Init();
  if (tlayer::CYMConnectionManager::Instance()->Init() != 0) {
    fprintf(stderr, "the network thread did not start\n");
    return nullptr;
  }
  return tlayer::CYMConnectionManager::Instance()->GetNetworkThread();
}

// A fresh `Acceptor` made on `net` listening for `sink` on a free port of
// 127.0.0.1 (20 tries); the port, 0 with a line on standard error when none
// listened.
template <class Acceptor, class Sink>
unsigned short ListenOnFreeLoopbackPort(CYMThread* net, CYMAutoPtr<Acceptor>& acceptor, Sink* sink) {
  for (int i = 0; i < 20; ++i) {
    const unsigned short port = LoopbackFreePort();
    const int rv = moxbase::SendCall(net, [&] {
      acceptor = new Acceptor;
      return acceptor->StartListen(sink, CYMInetAddr("127.0.0.1", port));
    });
    if (rv == 0) return port;
  }
  fprintf(stderr, "the server channel did not listen\n");
  return 0;
}

}  // namespace zolm_bench
