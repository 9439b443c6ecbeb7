// The service-module loader. Loading modules is not built yet.
#pragma once

namespace zolm {
namespace zolmservice {

class CZOLM;

class CZOLMDyModule {
 public:
  explicit CZOLMDyModule(CZOLM* owner) : m_owner(owner) {}
  virtual ~CZOLMDyModule() = default;
  // Loads every configured service module: 10001, not built yet.
  int LoadDllFile();

 private:
  CZOLM* m_owner;
};

}  // namespace zolmservice
}  // namespace zolm
