/*
 * Answers each project load with a trace line naming the file and CYM_ERROR_FAILURE; the file is
 * not opened.
 */
#include "zolmservice/ProjectManager.h"

#include "zolmservice/ZOLMNotAvailable.h"

namespace zolm {
namespace zolmservice {

int CProjectManager::LoadProject(const CYMString& projectsFile) {
  ZOLM_NOT_AVAILABLE("CProjectManager::LoadProject, loading the projects of " << projectsFile);
  return CYM_ERROR_FAILURE;
}

}  // namespace zolmservice
}  // namespace zolm
