// Removing the shared-memory segments that shared-memory IPC links leave
// behind. Header-only, so the benchmark programs can use it without the
// test library.
#pragma once

#include "moxbase/moxbase.h"

namespace zolm_test {

// Removes the read and write segments of every link folder below
// `systemDir`/shmipc/ (they outlive the processes that used them); the
// "ipc" folder is left alone.
inline void RemoveShmSegments(const CYMString& systemDir) {
  const CYMString root = systemDir + "/shmipc/";
  CYMDirectoryIterator it;
  if (it.Open(root) != CYM_OK) return;
  CYMString name;
  bool isDir = false;
  while (it.Next(name, isDir)) {
    if (!isDir || name == "ipc") continue;
    CYMShmBase::Remove((root + name + "/read").c_str());
    CYMShmBase::Remove((root + name + "/write").c_str());
  }
}

}  // namespace zolm_test
