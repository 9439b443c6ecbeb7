#include "zolmservice/management/MoxGui.h"

#include "moxbase/moxbase.h"
#include "zolmservice/ZOLMNotAvailable.h"

namespace zolm {
namespace zolmservice {

int CMoxGui::OnZOLTInit(void* /*cookie*/) {
  ZOLM_NOT_AVAILABLE("CMoxGui::OnZOLTInit, the web server and GUI");
  return CYM_ERROR_FAILURE;
}

}  // namespace zolmservice
}  // namespace zolm
