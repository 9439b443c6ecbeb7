// The script-language bridge of the service: holds the service's own script
// engine once the moxlang deployment step makes one, and is that engine's
// sink.
#pragma once

#include "markvm/IMarkVm.h"
#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLM;

class CMoxLang : public markvm::IMarkVmSink {
 public:
  explicit CMoxLang(CZOLM* owner) : m_owner(owner) {}
  ~CMoxLang() override = default;
  int OnZOLTInit(void* /*cookie*/) { return CYM_OK; }
  // Lets the service's engine go: its thread stops and its scripts end
  // here, while the script libraries are still up (not at process exit).
  int OnZOLTUnInit() {
    m_markVm.Reset();
    return CYM_OK;
  }
  // The service's script engine, or null (none is made yet).
  markvm::IMarkVm* GetMarkVm() const { return m_markVm.Get(); }
  // Keeps `engine` (a reference of its own) as the service's engine, in
  // place of an earlier one. CYM_OK.
  int InitMoxlang(CYMAutoPtr<markvm::IMarkVm>& engine) {
    m_markVm = engine;
    return CYM_OK;
  }

  // markvm::IMarkVmSink: the service's scripts call no host methods yet.
  int OnXMLLocalCall(uint64_t, const CYMString&, markvm::XMLParams&, markvm::XMLParams&) override { return CYM_OK; }
  int OnXMLRemoteCall(uint64_t, uint64_t, const CYMString&, markvm::XMLParams&, CYMMessageBlock&) override {
    return CYM_ERROR_NAME_NOT_FOUND;
  }
  int OnXMLRemoteEventCall(uint64_t, uint64_t, const CYMString&, markvm::XMLParams&, CYMMessageBlock&) override {
    return CYM_ERROR_NAME_NOT_FOUND;
  }
  int OnParserXMLError(uint64_t, const CYMString&) override { return CYM_OK; }
  int OnXmlStartEngine(const CYMString&, uint64_t, uint64_t) override { return CYM_OK; }
  int OnBundleCreate(markvm::CXmlSession*) override { return CYM_OK; }
  int OnBundleDestroy(markvm::CXmlSession*) override { return CYM_OK; }

 private:
  CZOLM* m_owner;
  CYMAutoPtr<markvm::IMarkVm> m_markVm;
};

}  // namespace zolmservice
}  // namespace zolm
