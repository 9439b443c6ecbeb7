// markvm_selfhosted <out.cpp>: compiles SpiderMonkey's self-hosted code once
// and writes its compiled form as a C++ source that the engine library
// keeps (an empty one when the loaded library has no build id or the code
// does not compile: the engine then compiles it at each context's start).
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <js/Initialization.h>
#include <jsapi.h>

#include "jsengine/JSSelfHosted.h"

namespace markvm {
// This program makes the compiled form; it keeps none itself.
const uint8_t kSelfHostedStencil[] = {0};
const size_t kSelfHostedStencilSize = 0;
}  // namespace markvm

namespace {

std::vector<uint8_t> g_stencil;

bool KeepStencil(JSContext*, JS::SelfHostedCache stencil) {
  g_stencil.assign(stencil.data(), stencil.data() + stencil.size());
  return true;
}

void MakeStencil() {
  JS::SetProcessBuildIdOp(&markvm::JSSelfHostedBuildId);
  JS::BuildIdCharVector id;
  if (!markvm::JSSelfHostedBuildId(&id)) return;
  if (!JS_Init()) return;
  JSContext* cx = JS_NewContext(JS::DefaultHeapMaxBytes);
  if (cx) {
    if (!JS::InitSelfHostedCode(cx, JS::SelfHostedCache(), &KeepStencil)) g_stencil.clear();
    JS_DestroyContext(cx);
  }
  JS_ShutDown();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: markvm_selfhosted <out.cpp>\n");
    return 2;
  }
  MakeStencil();
  const std::string out = argv[1];
  const std::string temporary = out + ".tmp";
  FILE* file = fopen(temporary.c_str(), "w");
  if (!file) {
    perror(temporary.c_str());
    return 1;
  }
  fprintf(file,
          "// Made by markvm_selfhosted: SpiderMonkey's self-hosted code, compiled.\n"
          "#include \"jsengine/JSSelfHosted.h\"\n\nnamespace markvm {\n"
          "alignas(64) const uint8_t kSelfHostedStencil[] = {\n");
  for (size_t i = 0; i < g_stencil.size(); ++i) {
    fprintf(file, "%u,%s", static_cast<unsigned>(g_stencil[i]), i % 24 == 23 ? "\n" : "");
  }
  if (g_stencil.empty()) fprintf(file, "0");
  fprintf(file, "};\nconst size_t kSelfHostedStencilSize = %zu;\n}  // namespace markvm\n", g_stencil.size());
  if (fclose(file) != 0 || rename(temporary.c_str(), out.c_str()) != 0) {
    perror(out.c_str());
    unlink(temporary.c_str());
    return 1;
  }
  if (g_stencil.empty()) fprintf(stderr, "markvm_selfhosted: no compiled self-hosted code: contexts compile it\n");
  return 0;
}
