/*
 * Keeps the pairs in one mutex-guarded map keyed by process, held by a process-wide singleton. The
 * lock covers the table alone, so a pair can be replaced or removed by another thread as soon as a
 * look-up has returned its pointer.
 */
#include "zolmmoxlang/IZOLMMoxLangLib.h"

#include <map>

#include "moxbase/YMDefines.h"
#include "moxbase/YMMutex.h"
#include "moxbase/YMSingleton.h"

namespace {

// Registrations come from the event thread, look-ups from engine threads:
// the table is locked.
class CZOLMMoxLangLib : public IZOLMMoxLangLib {
 public:
  int RegisterMarkVm(zolm::IZOLMProcess* process, markvm::IMarkVm* vm) override {
    if (!process || !vm) return moxbase::CYM_ERROR_INVALID_ARG;
    moxbase::CYMMutexGuard guard(m_mutex);
    m_engines[process] = vm;
    return moxbase::CYM_OK;
  }

  int UnregisterMarkVm(zolm::IZOLMProcess* process) override {
    moxbase::CYMMutexGuard guard(m_mutex);
    // Registration refuses a null process, so erasing null removes nothing and answers not found.
    return m_engines.erase(process) ? moxbase::CYM_OK : moxbase::CYM_ERROR_NOT_FOUND;
  }

  markvm::IMarkVm* GetMarkVm(zolm::IZOLMProcess* process) const override {
    moxbase::CYMMutexGuard guard(m_mutex);
    auto it = m_engines.find(process);
    return it == m_engines.end() ? nullptr : it->second;
  }

  zolm::IZOLMProcess* GetProcess(markvm::IMarkVm* vm) const override {
    if (!vm) return nullptr;
    moxbase::CYMMutexGuard guard(m_mutex);
    // Linear scan, as the map is keyed by process. An engine registered with two processes yields
    // whichever process pointer sorts first.
    for (const auto& kv : m_engines)
      if (kv.second == vm) return kv.first;
    return nullptr;
  }

 private:
  mutable moxbase::CYMMutexThread m_mutex;
  std::map<zolm::IZOLMProcess*, markvm::IMarkVm*> m_engines;
};

}  // namespace

IZOLMMoxLangLib* IZOLMMoxLangLib::Instance() { return moxbase::CYMSingletonT<CZOLMMoxLangLib>::Instance(); }
