// The script-language bridge of the service: holds the service's own script
// engine once the moxlang deployment step makes one.
#pragma once

namespace markvm {
class IMarkVm;
}

namespace zolm {
namespace zolmservice {

class CZOLM;

class CMoxLang {
 public:
  explicit CMoxLang(CZOLM* owner) : m_owner(owner) {}
  virtual ~CMoxLang() = default;
  int OnZOLTInit(void* /*cookie*/) { return 0; }
  int OnZOLTUnInit() { return 0; }
  // The service's script engine, or null (none is made yet).
  markvm::IMarkVm* GetMarkVm() const { return m_markVm; }

 private:
  CZOLM* m_owner;
  markvm::IMarkVm* m_markVm = nullptr;
};

}  // namespace zolmservice
}  // namespace zolm
