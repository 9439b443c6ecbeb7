// Bytes waiting to go below, in one area that keeps its room from one send
// to the next: appended at the back, taken from the front. Reactor thread
// only.
#pragma once

#include <string>

#include "moxbase/moxbase.h"

namespace uxssl {

class CUXByteQueue {
 public:
  size_t Size() const { return m_Bytes.size() - m_Front; }
  bool Empty() const { return Size() == 0; }
  void Append(const char* data, size_t length) { m_Bytes.append(data, length); }

  // Hands `send` a block over the queued bytes; what it read past leaves
  // the queue. `send` must not add to this queue. Its result, or CYM_OK
  // when nothing waits.
  template <class Send>
  int Drain(Send send) {
    if (Empty()) return CYM_OK;
    const size_t size = Size();
    moxbase::CYMMessageBlock block(size, m_Bytes.data() + m_Front, moxbase::CYMMessageBlock::DONT_DELETE, size);
    const int rv = send(block);
    Consume(size - block.GetChainedLength());
    return rv;
  }

  void Clear() {
    m_Bytes.clear();
    m_Front = 0;
    // A burst's room goes back once the burst has left.
    if (m_Bytes.capacity() > kKeptRoom) std::string().swap(m_Bytes);
  }

 private:
  static constexpr size_t kKeptRoom = 64 * 1024;

  void Consume(size_t n) {
    m_Front += n;
    if (m_Front >= m_Bytes.size()) {
      Clear();
    } else if (m_Front >= kKeptRoom && m_Front * 2 >= m_Bytes.size()) {
      m_Bytes.erase(0, m_Front);  // the sent front is dropped now and then
      m_Front = 0;
    }
  }

  std::string m_Bytes;
  size_t m_Front = 0;
};

}  // namespace uxssl
