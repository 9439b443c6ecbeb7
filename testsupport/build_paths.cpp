// The folders of the build and of its checkout: the one object compiled with
// them (ZOLM_BUILD_DIR, ZOLM_SOURCE_DIR), so that every other object's
// compile line is the same in any clone.
#include <mutex>
#include <set>
#include <string>

#include "build_paths.h"

namespace zolm_test {

namespace {

const char* Below(const char* folder, const char* relative) {
  static std::mutex lock;
  static std::set<std::string> paths;  // nodes stay put: their text outlives each call
  std::lock_guard<std::mutex> guard(lock);
  return paths.insert(std::string(folder) + "/" + relative).first->c_str();
}

}  // namespace

const char* BuildFile(const char* relative) { return Below(ZOLM_BUILD_DIR, relative); }

const char* SourceFile(const char* relative) { return Below(ZOLM_SOURCE_DIR, relative); }

}  // namespace zolm_test
