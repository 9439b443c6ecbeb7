// Chained data buffer with read and write positions over shared data areas.
#pragma once

#include <sys/uio.h>

#include "YMString.h"

namespace moxbase {

namespace detail {
struct CYMDataArea;
}

class CYMMessageBlock {
 public:
  enum Flags : uint32_t {
    DONT_DELETE = 1,      // wrap the caller's memory instead of copying it
    MALLOC_AND_COPY = 0,
    WRAP_HINT = 0x200,    // accepted, no effect
  };
  enum { kMaxIov = 1024 };

  // Without data: an owned area of `size` bytes. With data and DONT_DELETE:
  // wraps the caller's memory, which must outlive the block. With data
  // otherwise: an owned copy. The write position starts at `writeAdvance`.
  explicit CYMMessageBlock(size_t size, const char* data = nullptr, uint32_t flags = 0, size_t writeAdvance = 0);
  // Frees this block and every block chained after it.
  ~CYMMessageBlock();
  CYMMessageBlock(const CYMMessageBlock&) = delete;
  CYMMessageBlock& operator=(const CYMMessageBlock&) = delete;

  // This block alone.
  char* GetTopLevelReadPtr() const;
  char* GetTopLevelWritePtr();  // copies a shared area first
  size_t GetTopLevelLength() const { return m_write - m_read; }
  size_t GetTopLevelSpace() const;
  size_t GetTopLevelCapacity() const;
  // 0, or CYM_ERROR_INVALID_ARG when `n` is more than there is (the position then stops at the end).
  int AdvanceTopLevelReadPtr(size_t n);
  int AdvanceTopLevelWritePtr(size_t n);
  CYMMessageBlock* GetNext() const { return m_next; }
  uint32_t GetFlags() const { return m_flags; }

  // The whole chain.
  size_t GetChainedLength() const;    // readable bytes
  size_t GetChainedCapacity() const;
  size_t GetChainedSpace() const;     // free bytes after the write positions
  // Move across blocks; a count beyond what exists moves what exists, reports
  // it in `moved` and returns CYM_ERROR_INVALID_ARG.
  int AdvanceChainedReadPtr(size_t n, uint32_t* moved = nullptr);
  int AdvanceChainedWritePtr(size_t n, uint32_t* moved = nullptr);
  // Copies up to `n` readable bytes; CYM_OK when all `n` were there, else CYM_ERROR_INVALID_ARG.
  int Read(void* dst, size_t n, uint32_t* got = nullptr, bool advance = true);
  // Fills free space across the chain; CYM_OK when all `n` fitted, else CYM_ERROR_INVALID_ARG.
  int Write(const void* src, size_t n, uint32_t* put = nullptr);

  // Takes ownership of `chain` and appends it at the end.
  void Append(CYMMessageBlock* chain);
  // Deletes this (heap) block and the chain after it.
  void DestroyChained() { delete this; }
  // New blocks with their own positions; owned areas are shared (a later
  // write to either copies first), wrapped caller memory is copied.
  CYMMessageBlock* DuplicateChained() const;
  // Splits after the first `n` readable bytes: returns the rest as a new
  // chain owned by the caller (null when nothing is left); this chain keeps `n`.
  CYMMessageBlock* Disjoint(size_t n);
  // Frees fully read blocks at the front of a heap chain; returns the new
  // head, or null (the whole chain freed) when nothing readable is left.
  CYMMessageBlock* ReclaimGarbage();
  // Read position of every block back to the start of its data.
  void RewindChained();
  // All readable bytes, zero bytes kept.
  CYMString FlattenChained() const;
  // Up to `max` (at most 1024) pieces from the read position, no copy.
  void FillIov(struct iovec* iov, size_t max, size_t& count) const;

 private:
  CYMMessageBlock() = default;
  void MakeWritable();

  detail::CYMDataArea* m_area = nullptr;
  size_t m_read = 0;
  size_t m_write = 0;
  uint32_t m_flags = 0;
  CYMMessageBlock* m_next = nullptr;
};

}  // namespace moxbase
