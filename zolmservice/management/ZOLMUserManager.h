// The user accounts of the service. The user database is not built yet, so
// no user is known.
#pragma once

#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLM;

class CZOLMUserManager {
 public:
  explicit CZOLMUserManager(CZOLM* owner) : m_owner(owner) {}
  virtual ~CZOLMUserManager() = default;
  // The password of `user` into `secret`, 0; 10001 with `secret` unchanged
  // when the user is unknown (every user, until the user database exists).
  int SignIn(const CYMString& user, CYMString& secret);

 private:
  CZOLM* m_owner;
};

}  // namespace zolmservice
}  // namespace zolm
