// A reader's own receive area.
#pragma once

#include <cstddef>
#include <memory>

namespace moxbase {

// Made at the reader's first read and kept for the reader's life: each read
// lands in it and goes up as a block wrapping just the bytes read
// (CYMMessageBlock::DONT_DELETE), so a read costs no allocation of the area
// and the allocator never hands it back to the system between reads. A
// sink that keeps bytes past its callback duplicates them, which copies.
// One reader, one thread at a time.
class CYMReceiveBuffer {
 public:
  explicit CYMReceiveBuffer(size_t size) : m_size(size) {}
  char* Data() {
    if (!m_data) m_data.reset(new char[m_size]);
    return m_data.get();
  }
  size_t Size() const { return m_size; }

 private:
  std::unique_ptr<char[]> m_data;
  size_t m_size;
};

}  // namespace moxbase
