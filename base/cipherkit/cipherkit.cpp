/*
 * Holds a certificate and its private key as a checked pair, together with an AES key length, and
 * generates nonzero magic numbers. Init reads both PEM files into temporaries through Load and
 * replaces the held pair only once everything has succeeded. SetMode is independent of Init, so
 * the two can be called in either order.
 */
#include "cipherkit/cipherkit.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>
#include <new>
#include <random>

#include "moxbase/YMDefines.h"
#include "moxbase/YMTrace.h"

namespace cipherkit {

namespace {

// Hands the pass phrase to OpenSSL; never prompts on a terminal.
int PassPhraseCallback(char* buf, int size, int /*rwflag*/, void* user) {
  const std::string* phrase = static_cast<const std::string*>(user);
  // Returning 0 makes OpenSSL fail to decrypt the key. A phrase longer than the buffer is refused
  // as a whole, since a shortened one would be a different phrase.
  if (!phrase || phrase->empty() || size <= 0 || phrase->size() > static_cast<size_t>(size)) return 0;
  memcpy(buf, phrase->data(), phrase->size());
  return static_cast<int>(phrase->size());
}

class CYMCrypto : public IYMCrypto {
 public:
  ~CYMCrypto() override {
    X509_free(m_cert);
    EVP_PKEY_free(m_key);
  }

  int Init(const std::string& certPath, const std::string& keyPath, const std::string& passPhrase) override {
    ERR_clear_error();
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    int rv = Load(certPath, keyPath, passPhrase, cert, key);
    ERR_clear_error();  // leave no error behind for the thread's other OpenSSL users
    if (rv != moxbase::CYM_OK) {
      // Load may have filled `cert` before failing on the key; whichever of the two is still null
      // is accepted by the free functions.
      X509_free(cert);
      EVP_PKEY_free(key);
      return rv;
    }
    // The old pair is released only now, after the new one has passed its check, so a failed Init
    // leaves the context usable.
    X509_free(m_cert);
    EVP_PKEY_free(m_key);
    m_cert = cert;
    m_key = key;
    return moxbase::CYM_OK;
  }

  int SetMode(int mode) override {
    if (mode != 128 && mode != 192 && mode != 256) return moxbase::CYM_ERROR_FAILURE;
    m_mode = mode;
    return moxbase::CYM_OK;
  }

  int GetMode() const override { return m_mode; }
  bool IsInitialized() const override { return m_cert && m_key; }

 private:
  static int Load(const std::string& certPath, const std::string& keyPath, const std::string& passPhrase,
                  X509*& cert, EVP_PKEY*& key) {
    BIO* bio = BIO_new_file(certPath.c_str(), "r");
    if (!bio) {
      CYM_TRACE(1, "CYMCrypto::Init, cannot open the certificate " << certPath);
      return moxbase::CYM_ERROR_FAILURE;
    }
    // A certificate needs no phrase, so an encrypted PEM block here fails to load and the key's
    // phrase is not tried on it.
    std::string none;
    cert = PEM_read_bio_X509(bio, nullptr, PassPhraseCallback, &none);
    BIO_free(bio);
    if (!cert) {
      CYM_TRACE(1, "CYMCrypto::Init, no PEM certificate in " << certPath);
      return moxbase::CYM_ERROR_FAILURE;
    }
    bio = BIO_new_file(keyPath.c_str(), "r");
    if (!bio) {
      CYM_TRACE(1, "CYMCrypto::Init, cannot open the private key " << keyPath);
      return moxbase::CYM_ERROR_FAILURE;
    }
    key = PEM_read_bio_PrivateKey(bio, nullptr, PassPhraseCallback, const_cast<std::string*>(&passPhrase));
    BIO_free(bio);
    if (!key) {
      CYM_TRACE(1, "CYMCrypto::Init, the private key in " << keyPath << " does not load (pass phrase?)");
      return moxbase::CYM_ERROR_FAILURE;
    }
    if (X509_check_private_key(cert, key) != 1) {
      CYM_TRACE(1, "CYMCrypto::Init, the private key does not match the certificate " << certPath);
      return moxbase::CYM_ERROR_FAILURE;
    }
    return moxbase::CYM_OK;
  }

  X509* m_cert = nullptr;
  EVP_PKEY* m_key = nullptr;
  int m_mode = 0;
};

}  // namespace

IYMCrypto* CreateCrypto() { return new (std::nothrow) CYMCrypto; }

}  // namespace cipherkit

extern "C" unsigned long cym_magic(void) {
  unsigned long value = 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof(value)) != 1) {
      CYM_TRACE(0, "cym_magic, RAND_bytes failed, using std::random_device");
      std::random_device device;
      // Shifting by 16 twice moves the draw up 32 bits, yet stays defined where unsigned long has
      // only 32 bits; a single shift by 32 would not.
      value = (static_cast<unsigned long>(device()) << 16 << 16) ^ device();
    }
    // Only the low half counts: 0x500000000 is nonzero but is drawn again, because its low 32 bits
    // are 0.
    if ((value & 0xFFFFFFFFul) != 0) return value;
  }
  // Reached when sixteen draws in a row had a zero low half; setting bit 0 keeps the promise that
  // it is nonzero.
  return value | 1;
}
