// Test certificates made at test time and an openssl peer process with
// bounded waits, for the TLS tests over the framework.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "moxbase/moxbase.h"
#include "openssl_peer.h"
#include "testsupport.h"
#include "tlayer/tlayer.h"

namespace tlst {

using namespace moxbase;

inline CYMInetAddr Loopback(unsigned short port) { return CYMInetAddr("127.0.0.1", port); }

using zolm_test::Certs;
using zolm_test::COpenSSLPeer;
using zolm_test::MakeCerts;

}  // namespace tlst
