// The HTTPS channel library's factory: HTTPS connectors and acceptors with
// exactly the interfaces of the HTTP library's, carried over TLS. On the
// network thread it gives the real objects, on another framework thread
// with an event queue thread proxies bound to that thread.
#pragma once

#include "hwire/YMChannelHttpInterface.h"

namespace moxhttps {

using moxbase::CYMString;

class IMoxHttps {
 public:
  // The process-wide factory, made on first use.
  static IMoxHttps* Instance();

  // One reference for the caller. CYM_ERROR_FAILURE without a network
  // thread, or off it from a thread without an event queue;
  // CYM_ERROR_OUT_OF_MEMORY.
  virtual int CreateHttpsConnector(hwire::IYMHttpConnector*& out) = 0;
  // The acceptor serves `certificate` with `privateKey`.
  virtual int CreateHttpsAcceptor(hwire::IYMChannelServerAcceptor*& out, const CYMString& certificate,
                                  const CYMString& privateKey) = 0;
  // The trust anchors HTTPS clients verify servers against: a PEM file of
  // CA certificates or a folder of hashed ones; empty (the default): the
  // system's store. Applies to connections opened afterwards. CYM_OK.
  virtual int SetCAFile(const CYMString& file) = 0;
  virtual CYMString GetCAFile() = 0;

 protected:
  virtual ~IMoxHttps() = default;
};

}  // namespace moxhttps
