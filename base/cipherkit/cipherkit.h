// libcipherkit: the service's crypto context and the magic-number source of
// PPP, on OpenSSL libcrypto.
#pragma once

#include <string>

namespace cipherkit {

// The crypto context: the node's certificate with its private key, and the
// AES key length (mode) the context selects. Used by one thread at a time.
class IYMCrypto {
 public:
  virtual ~IYMCrypto() = default;

  // Loads the PEM certificate at `certPath` and the PEM private key at
  // `keyPath` (PKCS#8 or traditional, encrypted with `passPhrase` or not
  // encrypted at all) and checks that they belong together
  // (X509_check_private_key). 0 on success; CYM_ERROR_FAILURE when a file is missing or
  // unreadable, the pass phrase is wrong or the pair does not match, and
  // the context keeps what it held before. The pass phrase is never written
  // to any output and is not kept.
  virtual int Init(const std::string& certPath, const std::string& keyPath, const std::string& passPhrase) = 0;
  // The AES key length in bits: 128, 192 or 256 answer 0; anything else
  // CYM_ERROR_FAILURE and the mode stays as it was.
  virtual int SetMode(int mode) = 0;
  // The mode set, 0 before the first accepted SetMode.
  virtual int GetMode() const = 0;
  // True once Init succeeded.
  virtual bool IsInitialized() const = 0;
};

// A new context, owned by the caller (delete it, or keep it for the life of
// the process as the service does); null when it cannot be made.
IYMCrypto* CreateCrypto();

}  // namespace cipherkit

// A random magic number from the OpenSSL random generator (RAND_bytes). Its
// low 32 bits, which PPP callers keep as the LCP magic number, are never 0.
extern "C" unsigned long cym_magic(void);
