/*
 * Keeps user accounts as fixed-size records in a LevelDB store and answers credential lookups from
 * them. The manager turns names and secrets into 32-byte fields, and the store object owns the
 * database handle and the permissions of its files. Opening can fail without stopping
 * construction, so the manager's methods test IsOpen before they touch the database. Both SignIn
 * forms and EditPassowrd read through Lookup, while AddUser is the one place that writes a record.
 * Buffers that held a secret are wiped before they go out of use.
 */
#include "zolmservice/management/ZOLMUserManager.h"

#include <dirent.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "ZOLMConfig.h"
#include "ZOLMLevelDBManager.h"
#include "ZOLMUtils.h"

namespace zolm {
namespace zolmservice {

using namespace zolm::utils;

namespace {

constexpr size_t kFieldSize = 32;

// The zero-filled 32-byte field of a name or secret; false when it does not
// fit (31 bytes at most, so a terminating zero always follows).
bool MakeField(const CYMString& text, char out[kFieldSize]) {
  // Clearing the whole field first makes equal names give equal keys: "bob" becomes three letters
  // and 29 zeros, with no stack leftovers in the tail.
  memset(out, 0, kFieldSize);
  if (text.size() > CZOLMUserManager::kMaxFieldLength) return false;
  memcpy(out, text.data(), text.size());
  return true;
}

}  // namespace

unsigned int ZOLMUserRoleFromName(const CYMString& name) {
  if (name == "process") return ZOLM_ROLE_PROCESS;
  if (name == "command line") return ZOLM_ROLE_COMMAND_LINE;
  if (name == "peer") return ZOLM_ROLE_PEER;
  return 0;
}

// The result of Open is not kept here; a failed open shows later through IsOpen.
CZOLMUserDataBase::CZOLMUserDataBase(CZOLMUserManager* owner) : m_owner(owner) { Open(); }

CZOLMUserDataBase::~CZOLMUserDataBase() = default;

// Both tests are needed: m_db is null when no system root was found, and it is set but not open
// when the database itself refused to open.
bool CZOLMUserDataBase::IsOpen() const { return m_db && m_db->IsOpen(); }

int CZOLMUserDataBase::Open() {
  // The old handle must go before the new open, since LevelDB locks its folder against a second
  // open. It also leaves IsOpen false if the next step returns early.
  m_db.reset();
  const CYMString system = GetZOLMRootSystem();
  if (system.empty()) return CYM_ERROR_FAILURE;
  CConfigFile file;
  const CYMString root = GetZOLMRoot();
  file.Open(root + ZOLM_SERVICE_CFG_FILE);
  const bool sync = GetZOLMSettingBool(file, "SYSDB", "sync");
  const int cache = GetZOLMSettingInt(file, "SYSDB", "cache");
  const bool compression = GetZOLMSettingBool(file, "SYSDB", "compression");
  const bool create = GetZOLMSettingBool(file, "SYSDB", "create_if_missing");
  const CYMString folder = system + "/database";
  CYMFile::Mkdir(folder);
  // The store holds every account's secret: a folder of the owner's only,
  // whatever the umask (an older store is narrowed too).
  m_path = folder + "/users";
  mkdir(m_path.c_str(), 0700);
  chmod(m_path.c_str(), 0700);
  m_db.reset(new CZOLMLevelDBManager(sync, static_cast<uint32_t>(cache), compression, create));
  const int rv = m_db->Open(m_path.c_str());
  RestrictFiles();
  return rv;
}

void CZOLMUserDataBase::RestrictFiles() const {
  DIR* dir = opendir(m_path.c_str());
  if (!dir) return;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string file = std::string(m_path.c_str()) + "/" + entry->d_name;
    struct stat st;
    // lstat does not follow links, so a symbolic link is skipped and its target keeps its mode.
    // The mask picks files that group or others can reach: 0644 & 0077 is 044 and is narrowed,
    // 0600 gives 0 and is left alone.
    if (lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0077)) chmod(file.c_str(), 0600);
  }
  closedir(dir);
}

CZOLMUserManager::CZOLMUserManager(CZOLM* owner) : m_owner(owner), m_store(this) {}

CZOLMUserManager::~CZOLMUserManager() = default;

int CZOLMUserManager::AddUser(const CYMString& name, const CYMString& password, unsigned int roles) {
  char key[kFieldSize], value[kFieldSize + 1];
  if (name.empty() || !MakeField(name, key) || !MakeField(password, value)) {
    OPENSSL_cleanse(value, sizeof(value));
    CYM_TRACE(0, "CZOLMUserManager::AddUser, a name or password longer than " << kMaxFieldLength
                                                                              << " bytes is refused");
    return CYM_ERROR_INVALID_ARG;
  }
  // The role byte follows the 32-byte secret at index 32, so a record is 33 bytes long. Bits
  // outside the known roles are dropped; process plus peer is stored as 1 + 4 = 5.
  value[kFieldSize] = static_cast<char>(roles & ZOLM_ROLE_ALL);
  int rv = m_store.IsOpen() ? m_store.GetDB()->DBUpdate(key, kFieldSize, value, sizeof(value)) : CYM_ERROR_FAILURE;
  OPENSSL_cleanse(value, sizeof(value));
  m_store.RestrictFiles();  // a file the write began
  if (rv != CYM_OK) CYM_TRACE(0, "CZOLMUserManager::AddUser, the user store cannot be written");
  return rv == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

int CZOLMUserManager::RemoveUser(const CYMString& name) {
  char key[kFieldSize];
  if (!MakeField(name, key)) return CYM_ERROR_INVALID_ARG;
  int rv = m_store.IsOpen() ? m_store.GetDB()->DBRemove(key, kFieldSize) : CYM_ERROR_FAILURE;
  if (rv != CYM_OK) CYM_TRACE(0, "CZOLMUserManager::RemoveUser, the user store cannot be written");
  return rv == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

int CZOLMUserManager::SignIn(const CYMString& name, CYMString& secret) {
  unsigned int roles = 0;
  return Lookup(name, secret, roles);
}

int CZOLMUserManager::SignIn(const CYMString& name, CYMString& secret, unsigned int role) {
  // The secret is read into a local first, so the caller's string stays unchanged until the role
  // has been checked.
  CYMString found;
  unsigned int roles = 0;
  if (Lookup(name, found, roles) != CYM_OK) return CYM_ERROR_FAILURE;
  // One shared bit is enough: roles 5 against command line (2) gives 0 and is refused, against
  // peer (4) gives 4 and passes.
  if (!(roles & role)) {
    OPENSSL_cleanse(&found[0], found.size());
    CYM_TRACE(0, "CZOLMUserManager::SignIn, the account \"" << name << "\" may not log in as role " << role);
    return CYM_ERROR_FAILURE;
  }
  secret.swap(found);
  // After the swap this holds the caller's former text, which may be an earlier secret.
  OPENSSL_cleanse(&found[0], found.size());
  return CYM_OK;
}

int CZOLMUserManager::Lookup(const CYMString& name, CYMString& secret, unsigned int& roles) {
  char key[kFieldSize];
  if (!m_store.IsOpen() || !MakeField(name, key)) return CYM_ERROR_FAILURE;
  std::string value;
  if (m_store.GetDB()->DBLookup(key, kFieldSize, &value) != CYM_OK) return CYM_ERROR_FAILURE;
  // The secret ends at its first zero or at 32 bytes, whichever comes first, so the role byte is
  // not read as part of it; a shorter record is read only to its own end.
  const size_t length = value.size() < kFieldSize ? value.size() : kFieldSize;
  secret.assign(value.c_str(), strnlen(value.c_str(), length));
  roles = value.size() > kFieldSize ? static_cast<unsigned char>(value[kFieldSize]) & ZOLM_ROLE_ALL
                                    : static_cast<unsigned int>(ZOLM_ROLE_ALL);
  OPENSSL_cleanse(&value[0], value.size());
  return CYM_OK;
}

int CZOLMUserManager::EditPassowrd(const CYMString& name, const CYMString& password) {
  char key[kFieldSize], value[kFieldSize];
  if (name.empty() || !MakeField(name, key) || !MakeField(password, value)) {
    OPENSSL_cleanse(value, sizeof(value));
    return CYM_ERROR_INVALID_ARG;
  }
  // The field served only to check the length before anything is deleted, so arguments that do not
  // fit leave the existing account untouched. AddUser builds its own copy.
  OPENSSL_cleanse(value, sizeof(value));
  // The account keeps its roles.
  CYMString old;
  // Lookup leaves this value alone when it fails, so an account that did not exist is created with
  // every role.
  unsigned int roles = ZOLM_ROLE_ALL;
  if (Lookup(name, old, roles) == CYM_OK) OPENSSL_cleanse(&old[0], old.size());
  int rv = RemoveUser(name);
  if (rv != CYM_OK) return rv;
  return AddUser(name, password, roles);
}

void CZOLMUserManager::GetUserList(std::list<CYMString>& out) const {
  if (!m_store.IsOpen()) return;
  m_store.GetDB()->DBDump([&out](const char* key, size_t keyLength, const char*, size_t) {
    // Keys carry their zero fill, so the name is cut at the first zero, or at the key's length if
    // there is none.
    out.emplace_back(key, strnlen(key, keyLength));
  });
}

}  // namespace zolmservice
}  // namespace zolm
