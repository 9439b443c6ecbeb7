// The web client bridge of the service: its start and stop have nothing to
// do; the per-process web client channels come with the process endpoints.
#pragma once

namespace zolm {
namespace zolmservice {

class CZOLM;

class CWebClientProcess {
 public:
  explicit CWebClientProcess(CZOLM* owner) : m_owner(owner) {}
  virtual ~CWebClientProcess() = default;
  int OnZOLTInit(void* /*cookie*/) { return CYM_OK; }
  int OnZOLTUnInit() { return CYM_OK; }

 private:
  CZOLM* m_owner;
};

}  // namespace zolmservice
}  // namespace zolm
