// libspawnlane: a sample service module. The service calls its two entry
// points when it installs and uninstalls the module "spawnlane".
#include <cstdio>

namespace {

const char kModuleText[] = "spawnlane test module";

}  // namespace

extern "C" __attribute__((visibility("default"))) int ZOLMModule_Init_spawnlane() {
  printf("ZOLMModule_Init_spawnlane,%s\n", kModuleText);
  return 0;
}

extern "C" __attribute__((visibility("default"))) int ZOLMModule_Uninit_spawnlane() {
  printf("ZOLMModule_Uninit_spawnlane,%s\n", kModuleText);
  return 0;
}
