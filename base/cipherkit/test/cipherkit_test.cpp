/*
 * Exercises the crypto context against real PEM files and samples the magic-number source. For
 * each fixture test, SetUp generates a fresh P-256 key and a self-signed certificate, writes both
 * into a temporary folder with the key encrypted, and creates an empty context. The tests then
 * vary one input at a time, such as the phrase, a path or the key, and check both the return code
 * and whether the context counts as initialized. The two tests at the end need no files and do not
 * use the fixture.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cipherkit/cipherkit.h"
#include "moxbase/moxbase.h"
#include "testsupport.h"

namespace {

const char kPassPhrase[] = "s3cret-Phrase!";

EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

// A self-signed certificate for `key`, as an installation would make one.
X509* NewCertificate(EVP_PKEY* key) {
  // The version field counts from zero, so 2 means X.509 v3.
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zolm-node"), -1, -1, 0);
  // Using the subject as issuer is what makes the certificate self-signed. Signing has to come
  // last, since the signature covers the fields set above.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  return cert;
}

bool WriteCertificate(const std::string& path, X509* cert) {
  BIO* bio = BIO_new_file(path.c_str(), "w");
  if (!bio) return false;
  bool ok = PEM_write_bio_X509(bio, cert) == 1;
  BIO_free(bio);
  return ok;
}

// PKCS#8 encrypted with AES-256-CBC under `phrase`, or plain when empty.
bool WriteKey(const std::string& path, EVP_PKEY* key, const std::string& phrase) {
  BIO* bio = BIO_new_file(path.c_str(), "w");
  if (!bio) return false;
  bool ok;
  if (phrase.empty()) {
    // The null cipher is what makes OpenSSL write the key unencrypted.
    ok = PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  } else {
    ok = PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), phrase.c_str(), static_cast<int>(phrase.size()),
                                       nullptr, nullptr) == 1;
  }
  BIO_free(bio);
  return ok;
}

class CipherkitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_key = NewKey();
    ASSERT_NE(nullptr, m_key);
    m_cert = NewCertificate(m_key);
    ASSERT_NE(nullptr, m_cert);
    m_certPath = m_dir.path() + "/servercert.pem";
    m_keyPath = m_dir.path() + "/serverkey.pem";
    ASSERT_TRUE(WriteCertificate(m_certPath, m_cert));
    ASSERT_TRUE(WriteKey(m_keyPath, m_key, kPassPhrase));
    m_crypto.reset(cipherkit::CreateCrypto());
    ASSERT_NE(nullptr, m_crypto);
  }
  // Runs even when an assertion in SetUp stops it early; the members start as null, which both
  // free functions accept.
  void TearDown() override {
    X509_free(m_cert);
    EVP_PKEY_free(m_key);
  }

  zolm_test::TempDir m_dir;
  EVP_PKEY* m_key = nullptr;
  X509* m_cert = nullptr;
  std::string m_certPath;
  std::string m_keyPath;
  std::unique_ptr<cipherkit::IYMCrypto> m_crypto;
};

}  // namespace

TEST_F(CipherkitTest, InitLoadsTheCertificateAndTheEncryptedKey) {
  EXPECT_FALSE(m_crypto->IsInitialized());
  EXPECT_EQ(0, m_crypto->Init(m_certPath, m_keyPath, kPassPhrase));
  EXPECT_TRUE(m_crypto->IsInitialized());
  // The service's sequence: Init, then SetMode(256).
  EXPECT_EQ(0, m_crypto->SetMode(256));
  EXPECT_EQ(256, m_crypto->GetMode());
}

TEST_F(CipherkitTest, WrongOrMissingPassPhraseFails) {
  EXPECT_EQ(CYM_ERROR_FAILURE, m_crypto->Init(m_certPath, m_keyPath, "wrong"));
  // With an empty phrase the callback returns 0, so the encrypted key cannot be opened, and the
  // terminal is not asked for a phrase.
  EXPECT_EQ(CYM_ERROR_FAILURE, m_crypto->Init(m_certPath, m_keyPath, ""));
  EXPECT_FALSE(m_crypto->IsInitialized());
}

TEST_F(CipherkitTest, MissingOrUnreadableFilesFail) {
  EXPECT_EQ(CYM_ERROR_FAILURE, m_crypto->Init(m_dir.path() + "/nocert.pem", m_keyPath, kPassPhrase));
  EXPECT_EQ(CYM_ERROR_FAILURE, m_crypto->Init(m_certPath, m_dir.path() + "/nokey.pem", kPassPhrase));
  std::string junk = m_dir.path() + "/junk.pem";
  zolm_test::WriteFile(junk, "not a PEM file\n");
  // The junk file opens normally, so this reaches the PEM parsing step, unlike the missing paths
  // above.
  EXPECT_EQ(CYM_ERROR_FAILURE, m_crypto->Init(junk, m_keyPath, kPassPhrase));
  EXPECT_EQ(CYM_ERROR_FAILURE, m_crypto->Init(m_certPath, junk, kPassPhrase));
  // The key file in place of the certificate and the other way round.
  EXPECT_EQ(CYM_ERROR_FAILURE, m_crypto->Init(m_keyPath, m_keyPath, kPassPhrase));
  // Here the certificate loads and the failure comes from the second read, which finds no private
  // key block.
  EXPECT_EQ(CYM_ERROR_FAILURE, m_crypto->Init(m_certPath, m_certPath, kPassPhrase));
  EXPECT_FALSE(m_crypto->IsInitialized());
}

// The other key is valid and its phrase is right, so only the comparison of key and certificate
// can reject it.
TEST_F(CipherkitTest, KeyOfAnotherCertificateFails) {
  EVP_PKEY* other = NewKey();
  ASSERT_NE(nullptr, other);
  std::string otherKey = m_dir.path() + "/otherkey.pem";
  ASSERT_TRUE(WriteKey(otherKey, other, kPassPhrase));
  EVP_PKEY_free(other);
  EXPECT_EQ(CYM_ERROR_FAILURE, m_crypto->Init(m_certPath, otherKey, kPassPhrase));
  EXPECT_FALSE(m_crypto->IsInitialized());
}

TEST_F(CipherkitTest, UnencryptedKeyLoadsWithOrWithoutAPhrase) {
  std::string plainKey = m_dir.path() + "/plainkey.pem";
  ASSERT_TRUE(WriteKey(plainKey, m_key, ""));
  EXPECT_EQ(0, m_crypto->Init(m_certPath, plainKey, ""));
  // OpenSSL asks for a phrase only when the key is encrypted, so the surplus one is not looked at.
  EXPECT_EQ(0, m_crypto->Init(m_certPath, plainKey, "ignored"));
}

TEST_F(CipherkitTest, FailedInitKeepsWhatWasLoaded) {
  ASSERT_EQ(0, m_crypto->Init(m_certPath, m_keyPath, kPassPhrase));
  // This attempt reads the certificate successfully before the key fails, so it would show a
  // context that swapped its certificate too early.
  EXPECT_EQ(CYM_ERROR_FAILURE, m_crypto->Init(m_certPath, m_keyPath, "wrong"));
  EXPECT_TRUE(m_crypto->IsInitialized());
}

TEST_F(CipherkitTest, PassPhraseNeverReachesTheTrace) {
  std::vector<std::string> lines;
  // The lambda refers to the local `lines`, so the capture has to be removed again before the test
  // returns.
  IYMTraceManager::Instance()->SetCapture([&](int, const std::string& line) { lines.push_back(line); });
  // The three calls cover a key file that cannot be opened, a key that does not decrypt and a
  // successful load.
  m_crypto->Init(m_certPath, m_dir.path() + "/nokey.pem", kPassPhrase);
  m_crypto->Init(m_certPath, m_keyPath, "WrongPhrase123");
  m_crypto->Init(m_certPath, m_keyPath, kPassPhrase);
  IYMTraceManager::Instance()->SetCapture(nullptr);
  // Without this check the loop below would pass on an empty list and prove nothing.
  EXPECT_FALSE(lines.empty());  // the failures are traced
  for (const std::string& line : lines) {
    EXPECT_EQ(std::string::npos, line.find(kPassPhrase)) << line;
    EXPECT_EQ(std::string::npos, line.find("WrongPhrase123")) << line;
  }
}

TEST(Cipherkit, SetModeAcceptsTheAesKeyLengths) {
  std::unique_ptr<cipherkit::IYMCrypto> crypto(cipherkit::CreateCrypto());
  ASSERT_NE(nullptr, crypto);
  EXPECT_EQ(0, crypto->GetMode());
  EXPECT_EQ(0, crypto->SetMode(128));
  EXPECT_EQ(0, crypto->SetMode(192));
  EXPECT_EQ(0, crypto->SetMode(256));
  // The rejected values include a near miss and a negative length; the final GetMode shows that
  // none of them displaced the 256 set before.
  EXPECT_EQ(CYM_ERROR_FAILURE, crypto->SetMode(0));
  EXPECT_EQ(CYM_ERROR_FAILURE, crypto->SetMode(255));
  EXPECT_EQ(CYM_ERROR_FAILURE, crypto->SetMode(512));
  EXPECT_EQ(CYM_ERROR_FAILURE, crypto->SetMode(-256));
  EXPECT_EQ(256, crypto->GetMode());
}

TEST(Cipherkit, MagicIsRandomAndItsLow32BitsAreNeverZero) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 256; ++i) {
    unsigned long magic = cym_magic();
    // Narrowed to the part that must not be 0; a check of the full value would miss a zero low
    // half under a nonzero high half.
    uint32_t low = static_cast<uint32_t>(magic);
    EXPECT_NE(0u, low);
    seen.insert(low);
  }
  // 256 draws of 32 random bits: a repeat is already unlikely.
  EXPECT_GT(seen.size(), 250u);
}
