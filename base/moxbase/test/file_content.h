// A file's bytes as the base layer's file reader gives them, for the tests
// of what writes files.
#pragma once

#include <string>

#include "moxbase/moxbase.h"

namespace moxbase_test {

// The whole of `path`, or "<unreadable>" when the reader fails.
inline std::string ReadAll(const std::string& path) {
  char* buf = nullptr;
  size_t size = 0;
  if (TLFileGetFileContent(path, buf, size) != 0) return "<unreadable>";
  std::string out(buf, size);
  TLFileFreeFileContent(buf);
  return out;
}

}  // namespace moxbase_test
