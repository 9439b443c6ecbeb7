// The user accounts of the service: user names with their secrets, kept in
// a LevelDB store of their own at <root>/system/database/users. The
// command-line login, the PPP authentication of attached processes and peer
// nodes, the user commands and the users deployment step use them.
//
// A record is a 32-byte key (the name, zero-filled) and a 32-byte value
// (the secret, zero-filled), followed by one byte of the account's roles
// (ZOLMUserRole bits); a record without it, as older stores hold, has every
// role. Names and secrets longer than the 31 bytes a
// record keeps are refused rather than cut, so that two accounts never
// merge and a login never matches a shortened password.
#pragma once

#include <list>
#include <memory>

#include "moxbase/moxbase.h"

namespace zolm {
namespace utils {
class CZOLMLevelDBManager;
}  // namespace utils

namespace zolmservice {

class CZOLM;
class CZOLMUserManager;

// What an account may log in as: "process" (a process over the process
// servers), "command line" (telnet and SSH) and "peer" (a node on a
// cluster server or node acceptor, and the account a cluster channel or
// connector presents).
enum ZOLMUserRole : unsigned int {
  ZOLM_ROLE_PROCESS = 1,
  ZOLM_ROLE_COMMAND_LINE = 2,
  ZOLM_ROLE_PEER = 4,
  ZOLM_ROLE_ALL = 7,
};

// The role of its name ("process", "command line", "peer"); 0 for any other.
unsigned int ZOLMUserRoleFromName(const CYMString& name);

// The store of the accounts. Opened when it is made (options from section
// "SYSDB" of <root>/conf/zolmservice.cfg), closed when it goes.
class CZOLMUserDataBase {
 public:
  explicit CZOLMUserDataBase(CZOLMUserManager* owner);
  virtual ~CZOLMUserDataBase();
  CZOLMUserDataBase(const CZOLMUserDataBase&) = delete;
  CZOLMUserDataBase& operator=(const CZOLMUserDataBase&) = delete;

  // Opens <root>/system/database/users (the folder is made when missing);
  // an open store is closed first. The folder is the owner's only (0700)
  // and its files 0600. CYM_OK, or CYM_ERROR_FAILURE.
  int Open();
  bool IsOpen() const;
  utils::CZOLMLevelDBManager* GetDB() const { return m_db.get(); }
  // Narrows every file of the store to 0600.
  void RestrictFiles() const;

 private:
  CZOLMUserManager* m_owner;
  CYMString m_path;
  std::unique_ptr<utils::CZOLMLevelDBManager> m_db;
};

class CZOLMUserManager {
 public:
  // Longest name or secret a record keeps.
  static constexpr size_t kMaxFieldLength = 31;

  explicit CZOLMUserManager(CZOLM* owner);
  virtual ~CZOLMUserManager();
  CZOLMUserManager(const CZOLMUserManager&) = delete;
  CZOLMUserManager& operator=(const CZOLMUserManager&) = delete;

  // Writes the account, replacing the secret of an existing one. CYM_OK; CYM_ERROR_INVALID_ARG
  // for an empty name or a name or password over 31 bytes; CYM_ERROR_FAILURE when the
  // store is not open or the write fails.
  virtual int AddUser(const CYMString& name, const CYMString& password, unsigned int roles = ZOLM_ROLE_ALL);
  // Deletes the account (an unknown name answers CYM_OK). CYM_ERROR_INVALID_ARG for a name over
  // 31 bytes; CYM_ERROR_FAILURE when the store is not open or the delete fails.
  virtual int RemoveUser(const CYMString& name);
  // The secret of `name` into `secret`: CYM_OK; CYM_ERROR_FAILURE with `secret` unchanged
  // when the account does not exist, the name cannot be stored or the
  // store is not open.
  virtual int SignIn(const CYMString& name, CYMString& secret);
  // As SignIn, for an account that holds `role` (a ZOLMUserRole); an
  // account without it answers CYM_ERROR_FAILURE, traced.
  int SignIn(const CYMString& name, CYMString& secret, unsigned int role);
  // Deletes the account and writes it again with the new secret; an
  // unknown account is created. Results as AddUser.
  virtual int EditPassowrd(const CYMString& name, const CYMString& password);
  // Appends every user name in key order (never the secrets).
  void GetUserList(std::list<CYMString>& out) const;

  // Opens the store again at the current installation root; CYM_OK or CYM_ERROR_FAILURE.
  int ReOpen() { return m_store.Open(); }
  CZOLM* GetOwner() const { return m_owner; }

 private:
  int Lookup(const CYMString& name, CYMString& secret, unsigned int& roles);

  CZOLM* m_owner;
  CZOLMUserDataBase m_store;
};

}  // namespace zolmservice
}  // namespace zolm
