// A running bundle (session) as hosts and extension code see it.
#pragma once

#include <cstdint>

namespace markvm {

class IXmlSession {
 public:
  // 0 none, 1 application, 2 class: the page's root scope.
  virtual int32_t GetType() const = 0;
  virtual uint64_t GetSessionId() const = 0;
  // One opaque pointer for the host.
  virtual void SetUserData(void* data) = 0;
  virtual void* GetUserData() const = 0;

 protected:
  virtual ~IXmlSession() = default;
};

}  // namespace markvm
