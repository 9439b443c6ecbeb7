// Files of this build and of its checkout, by their paths below either
// folder. zolm_test_files (cmake/zolm.cmake) defines a test program's
// macros for its programs, modules and scripts as calls of these and puts
// this header before each of its sources.
#pragma once

namespace zolm_test {

// "<build>/<relative>" ("bin/<program>", "lib/<module>") and
// "<checkout>/<relative>"; the text lasts as long as the process. Only
// build_paths.cpp is compiled with the two folders: a compile line that
// named them would differ in every clone and miss the shared compiler cache.
const char* BuildFile(const char* relative);
const char* SourceFile(const char* relative);

}  // namespace zolm_test
