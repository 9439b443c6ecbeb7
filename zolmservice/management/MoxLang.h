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
  int OnZOLTInit(void* /*cookie*/) { return CYM_OK; }
  int OnZOLTUnInit() { return CYM_OK; }
  // The service's script engine, or null (none is made yet).
  markvm::IMarkVm* GetMarkVm() const { return m_markVm; }

 private:
  CZOLM* m_owner;
  markvm::IMarkVm* m_markVm = nullptr;
};

}  // namespace zolmservice
}  // namespace zolm
