// A service module for the tests: its init and uninit functions print a
// line each.
#include <cstdio>

extern "C" void ZOLMModule_Init_zolmtestmodule() {
  printf("zolmtestmodule init ran\n");
  fflush(stdout);
}

extern "C" void ZOLMModule_Uninit_zolmtestmodule() {
  printf("zolmtestmodule uninit ran\n");
  fflush(stdout);
}
