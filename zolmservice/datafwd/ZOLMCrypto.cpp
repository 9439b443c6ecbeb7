#include "zolmservice/datafwd/ZOLMCrypto.h"

#include "ZOLMConfig.h"
#include "ZOLMUtils.h"
#include "cipherkit/cipherkit.h"
#include "zolmservice/ZOLM.h"

namespace zolm {
namespace zolmservice {

using namespace zolm::utils;

namespace {

// The pass phrase from the service's own configuration file (the one the
// host named), read with a private file object so that the process-wide one
// is left as it is. Never written to any output.
CYMString ReadPassphrase(CZOLM* owner) {
  CYMString path = owner ? owner->GetServiceConfig().m_configFile : CYMString();
  if (path.empty()) path = GetZOLMServiceConfigPath();
  CConfigFile file;
  file.Open(path);
  return file.GetStringParam(kZOLMCryptoPassphraseSection, kZOLMCryptoPassphraseKey, "");
}

}  // namespace

CZOLMCrypto::~CZOLMCrypto() { delete m_crypto; }

int CZOLMCrypto::Init() {
  const CYMString root = GetZOLMRoot();
  const CYMString cert = root + "/system/privatefile/servercert.pem";
  const CYMString key = root + "/system/privatefile/serverkey.pem";
  if (!m_crypto) m_crypto = m_factory ? m_factory() : cipherkit::CreateCrypto();
  if (!m_crypto) return CYM_ERROR_FAILURE;
  if (m_crypto->Init(cert, key, ReadPassphrase(m_owner)) != CYM_OK) return CYM_ERROR_FAILURE;
  if (m_crypto->SetMode(256) != CYM_OK) {
    STrace("SetMode failed!");
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

}  // namespace zolmservice
}  // namespace zolm
