#include "zolmservice/cli/ZOLMCmd.h"

#include "zolmservice/ZOLMNotAvailable.h"

namespace zolm {
namespace zolmservice {

int CZOLMCmd::RegisterCmd(IZOLMProcess* /*process*/) {
  ZOLM_NOT_AVAILABLE("CZOLMCmd::RegisterCmd, the command line");
  return CYM_ERROR_FAILURE;
}

}  // namespace zolmservice
}  // namespace zolm
