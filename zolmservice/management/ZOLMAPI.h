// The service's own REST APIs. The REST API registry is not built yet.
#pragma once

namespace zolm {
class IZOLMProcess;
namespace zolmservice {

class CZOLM;

class CZOLMAPI {
 public:
  explicit CZOLMAPI(CZOLM* owner) : m_owner(owner) {}
  virtual ~CZOLMAPI() = default;
  // Registers the service's REST APIs through `process`: CYM_ERROR_FAILURE, not built.
  int RegisterAPI(IZOLMProcess* process);

 private:
  CZOLM* m_owner;
};

}  // namespace zolmservice
}  // namespace zolm
