// The compiled form of SpiderMonkey's self-hosted code (the parts of the
// standard library written in JavaScript), made once at build time by
// markvm_selfhosted and kept in the library, so that a new context decodes
// it instead of compiling that code again (most of a context's start).
#pragma once

#include <cstddef>
#include <cstdint>

#include <js/BuildId.h>
#include <js/Initialization.h>

namespace markvm {

// The loaded SpiderMonkey library's identity: its version and the build id
// of its file. False when the file has no build id: no compiled form is then
// made or used. Installed as the process's build-id hook, so that a compiled
// form made by another build of the library is refused (and the code
// compiled afresh) instead of read.
bool JSSelfHostedBuildId(JS::BuildIdCharVector* out);

// The compiled form as markvm_selfhosted writes it (an empty one has size 0).
extern const uint8_t kSelfHostedStencil[];
extern const size_t kSelfHostedStencilSize;

// The compiled form kept in the library (empty when the build made none or
// the loaded library cannot tell its build id); it lives as long as the
// process.
JS::SelfHostedCache JSSelfHostedStencil();

}  // namespace markvm
