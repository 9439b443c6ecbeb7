// The service's crypto context: the node certificate and its private key
// below the installation root, loaded once at start-up and kept for the life
// of the process.
#pragma once

#include "moxbase/moxbase.h"

namespace cipherkit {
class IYMCrypto;
}

namespace zolm {
namespace zolmservice {

class CZOLM;

// Section and key of the service configuration that hold the pass phrase of
// the private key; empty (the default) for a key that is not encrypted.
constexpr const char* kZOLMCryptoPassphraseSection = "ZOLMService";
constexpr const char* kZOLMCryptoPassphraseKey = "PrivateKeyPassphrase";

// Makes a crypto context; null when none can be made.
typedef cipherkit::IYMCrypto* (*ZOLMCryptoFactory)();

class CZOLMCrypto {
 public:
  // `factory` null: the crypto library's own CreateCrypto.
  explicit CZOLMCrypto(CZOLM* owner, ZOLMCryptoFactory factory = nullptr) : m_owner(owner), m_factory(factory) {}
  ~CZOLMCrypto();
  CZOLMCrypto(const CZOLMCrypto&) = delete;
  CZOLMCrypto& operator=(const CZOLMCrypto&) = delete;

  // Loads <root>/system/privatefile/servercert.pem and serverkey.pem with
  // the configured pass phrase and selects mode 256. CYM_OK, or CYM_ERROR_FAILURE when the
  // context cannot be made, the files do not load or the mode is refused.
  int Init();
  cipherkit::IYMCrypto* GetCrypto() const { return m_crypto; }

 private:
  CZOLM* m_owner;
  ZOLMCryptoFactory m_factory;
  cipherkit::IYMCrypto* m_crypto = nullptr;
};

}  // namespace zolmservice
}  // namespace zolm
