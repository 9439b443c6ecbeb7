// The service's own command-line command set. The command line is not
// built yet.
#pragma once

namespace zolm {
class IZOLMProcess;
namespace zolmservice {

class CZOLM;

class CZOLMCmd {
 public:
  explicit CZOLMCmd(CZOLM* owner) : m_owner(owner) {}
  virtual ~CZOLMCmd() = default;
  // Registers the command set through `process`: CYM_ERROR_FAILURE, not built yet.
  int RegisterCmd(IZOLMProcess* process);

 private:
  CZOLM* m_owner;
};

}  // namespace zolmservice
}  // namespace zolm
