// The service's crypto context: the node certificate and key below the
// installation root, the pass phrase setting and the refused mode.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "cipherkit/cipherkit.h"
#include "moxbase/moxbase.h"
#include "testsupport.h"
#include "zolmservice/datafwd/ZOLMCrypto.h"

namespace {

using zolm::zolmservice::CZOLMCrypto;

// Writes a self-signed node certificate and its unencrypted key.
void WriteNodeFiles(const std::string& root) {
  // A failed ASSERT in this void helper leaves only the helper; the calling test runs on without
  // node files.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(nullptr, key);
  X509* cert = X509_new();
  // The version field counts from zero, so 2 marks an X.509 v3 certificate.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  // Both offsets are seconds from now: valid from this moment for 3600 * 24 = 86400 s, one day.
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zolm-node"), -1, -1, 0);
  // Issuer equals subject, which makes the certificate self-signed. The name pointer belongs to
  // the certificate and is not freed separately.
  X509_set_issuer_name(cert, name);
  // Signing comes after all the setters because the signature covers the fields as they stand now.
  X509_sign(cert, key, EVP_sha256());
  // BIO_new_file creates no directories, so the folder has to exist before the PEM files are
  // opened.
  zolm_test::WriteFile(root + "/system/privatefile/.keep", "");
  BIO* bio = BIO_new_file((root + "/system/privatefile/servercert.pem").c_str(), "w");
  PEM_write_bio_X509(bio, cert);
  BIO_free(bio);
  bio = BIO_new_file((root + "/system/privatefile/serverkey.pem").c_str(), "w");
  // The null cipher writes the key unencrypted, so it loads without a pass phrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// Records what it is given; its mode answer is set per test.
struct FakeCrypto : cipherkit::IYMCrypto {
  int Init(const std::string& cert, const std::string& key, const std::string& phrase) override {
    s_cert = cert;
    s_key = key;
    s_phrase = phrase;
    return CYM_OK;
  }
  int SetMode(int mode) override { return mode == s_acceptedMode ? CYM_OK : CYM_ERROR_FAILURE; }
  int GetMode() const override { return s_acceptedMode; }
  bool IsInitialized() const override { return true; }
  // Static because the tests pass only the factory and never hold the fake itself. The values
  // therefore outlive each fake and carry over from test to test.
  static std::string s_cert, s_key, s_phrase;
  static int s_acceptedMode;
};
std::string FakeCrypto::s_cert, FakeCrypto::s_key, FakeCrypto::s_phrase;
int FakeCrypto::s_acceptedMode = 256;
cipherkit::IYMCrypto* MakeFake() { return new FakeCrypto(); }

struct TraceCapture {
  TraceCapture() {
    // The callback keeps a pointer to this object, so the object must stay where it was
    // constructed until the destructor removes the callback.
    IYMTraceManager::Instance()->SetCapture([this](int, const std::string& line) { lines.push_back(line); });
  }
  ~TraceCapture() { IYMTraceManager::Instance()->SetCapture(nullptr); }
  bool Holds(const std::string& text) const {
    for (const std::string& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
};

TEST(CryptoTest, TheNodeFilesLoadAndAMissingOneFailsWithoutAMessage) {
  zolm_test::TempRoot root;
  WriteNodeFiles(root.path());
  {
    CZOLMCrypto crypto(nullptr);
    EXPECT_EQ(CYM_OK, crypto.Init());
    ASSERT_NE(nullptr, crypto.GetCrypto());
    EXPECT_EQ(256, crypto.GetCrypto()->GetMode());
  }
  for (const char* file : {"/system/privatefile/serverkey.pem", "/system/privatefile/servercert.pem"}) {
    SCOPED_TRACE(file);
    zolm_test::TempRoot bare;
    WriteNodeFiles(bare.path());
    // Just one of the two files goes in each pass, so each is shown to be required by itself.
    std::remove((bare.path() + file).c_str());
    CZOLMCrypto crypto(nullptr);
    TraceCapture trace;
    EXPECT_EQ(CYM_ERROR_FAILURE, crypto.Init());
    EXPECT_FALSE(trace.Holds("CZOLMCrypto"));
    EXPECT_FALSE(trace.Holds("SetMode failed!"));
  }
}

TEST(CryptoTest, ThePassPhraseComesFromItsSettingOnlyAndIsNeverTraced) {
  struct Case {
    const char* config;
    const char* phrase;
  } cases[] = {
      {"[ZOLMService]\nPrivateKeyPassphrase = open-sesame\n", "open-sesame"},
      {"[ZOLMService]\nPrivateKeyPassphrase =\n", ""},
      {"[ZOLMService]\nControlPort = 33333\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    zolm_test::TempRoot root;
    zolm_test::WriteFile(root.path() + "/conf/zolmservice.cfg", c.config);
    // Set again here because the accepted mode is shared with the test that changes it.
    FakeCrypto::s_acceptedMode = 256;
    CZOLMCrypto crypto(nullptr, &MakeFake);
    TraceCapture trace;
    EXPECT_EQ(CYM_OK, crypto.Init());
    // The static still holds the previous case's phrase until Init stores a new one, so a match
    // shows that this Init passed its own.
    EXPECT_EQ(c.phrase, FakeCrypto::s_phrase);
    EXPECT_EQ(root.path() + "/system/privatefile/servercert.pem", FakeCrypto::s_cert);
    EXPECT_EQ(root.path() + "/system/privatefile/serverkey.pem", FakeCrypto::s_key);
    EXPECT_FALSE(trace.Holds("open-sesame"));
  }
}

TEST(CryptoTest, ARefusedModeIsTracedAndFails) {
  zolm_test::TempRoot root;
  // The fake now accepts 128 alone, so a request for 256 gets CYM_ERROR_FAILURE from SetMode.
  FakeCrypto::s_acceptedMode = 128;
  CZOLMCrypto crypto(nullptr, &MakeFake);
  TraceCapture trace;
  EXPECT_EQ(CYM_ERROR_FAILURE, crypto.Init());
  EXPECT_TRUE(trace.Holds("SetMode failed!"));
  // The crypto object stays available even though Init failed.
  EXPECT_NE(nullptr, crypto.GetCrypto());
  // Puts the shared default back for later tests; the checks above are EXPECTs, so a failing one
  // does not skip this line.
  FakeCrypto::s_acceptedMode = 256;
}

}  // namespace
