// Name resolution off the calling thread, for the connectors of the HTTP,
// HTTPS and HTTP/2 clients: getaddrinfo may wait seconds for a name server,
// and the network thread serves every connection meanwhile.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "moxbase/moxbase.h"

namespace hwire {

// Resolves `host` on a thread of its own and calls `done(ok, address)` on
// the calling framework thread; a numeric address is taken at once, the call
// made before this returns. `done` owns what it captured until that thread
// has run it (a reference held there is let go on the calling thread, never
// on the resolver's). CYM_OK, or CYM_ERROR_FAILURE when no thread starts
// (`done` is never called then).
inline int CYMResolveHostAsync(const std::string& host, uint16_t port,
                               std::function<void(bool, const moxbase::CYMInetAddr&)> done) {
  if (moxbase::CYMInetAddr::IsIpAddress(host.c_str())) {
    moxbase::CYMInetAddr peer(host.c_str(), port);
    done(peer.IsSet(), peer);
    return moxbase::CYM_OK;
  }
  moxbase::CYMThread* home = moxbase::CYMThreadManager::Instance()->GetThread(moxbase::CYM_THREAD_CURRENT);
  if (!home) return moxbase::CYM_ERROR_FAILURE;
  try {
    std::thread([host, port, home, done = std::move(done)]() mutable {
      moxbase::CYMInetAddr peer(host.c_str(), port);
      const bool ok = peer.IsSet();
      moxbase::PostCall(home, [done = std::move(done), ok, peer]() {
        done(ok, peer);
        return 0;
      });
    }).detach();
  } catch (...) {
    return moxbase::CYM_ERROR_FAILURE;
  }
  return moxbase::CYM_OK;
}

}  // namespace hwire
