/*
 * Implements a linked chain of blocks, each a read and a write offset into a reference-counted
 * area. Duplicating or splitting a chain shares owned areas by raising their count, and the copy
 * is put off until a block asks for its write pointer while the area is still shared. Wrapped
 * caller memory is copied at once instead, since its lifetime is not under the blocks' control.
 * Within a block the read offset stays at or below the write offset, and that at or below the
 * area's size; the length and space subtractions rely on this.
 */
#include "YMMessageBlock.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

namespace moxbase {

namespace detail {

// An area's header; the bytes of an owned area follow it in the same
// allocation (aligned as malloc would), so that a block's data costs one
// allocation, not two.
struct alignas(16) CYMDataArea {
  // Starts at one for the creating block; the Release that takes it to zero frees the area.
  std::atomic<int> refs{1};
  char* base = nullptr;
  size_t size = 0;

  static CYMDataArea* Own(size_t size, const char* copyFrom) {
    // Without this check a huge size would wrap the sum below and give an allocation smaller than
    // the area claims.
    if (size > SIZE_MAX - sizeof(CYMDataArea)) throw std::bad_alloc();
    auto* a = new (::operator new(sizeof(CYMDataArea) + size)) CYMDataArea;
    a->size = size;
    a->base = size ? reinterpret_cast<char*>(a + 1) : nullptr;
    if (copyFrom && size) memcpy(a->base, copyFrom, size);
    return a;
  }
  // Allocates the header alone, so the last Release leaves the caller's bytes untouched.
  static CYMDataArea* Wrap(char* data, size_t size) {
    auto* a = new (::operator new(sizeof(CYMDataArea))) CYMDataArea;
    a->base = data;
    a->size = size;
    return a;
  }
  void AddRef() { refs.fetch_add(1); }
  void Release() {
    if (refs.fetch_sub(1) == 1) {
      // The object was placed into raw memory from operator new, so destruction and freeing are
      // two matching steps.
      this->~CYMDataArea();
      ::operator delete(this);
    }
  }
  bool Shared() const { return refs.load() > 1; }
};

}  // namespace detail

using detail::CYMDataArea;

CYMMessageBlock::CYMMessageBlock(size_t size, const char* data, uint32_t flags, size_t writeAdvance)
    : m_flags(flags & DONT_DELETE) {
  // DONT_DELETE without data still gets an owned area; its flag is then cleared so that
  // DuplicateChained shares the area rather than copying it.
  if (data && (flags & DONT_DELETE)) {
    m_area = CYMDataArea::Wrap(const_cast<char*>(data), size);
  } else {
    m_area = CYMDataArea::Own(size, data);
    m_flags = 0;
  }
  m_write = writeAdvance > size ? size : writeAdvance;
}

CYMMessageBlock::~CYMMessageBlock() {
  if (m_area) m_area->Release();
  // Free the rest of the chain without recursion.
  CYMMessageBlock* next = m_next;
  m_next = nullptr;
  while (next) {
    CYMMessageBlock* after = next->m_next;
    // Unlinked first, so the nested destructor finds no successor; otherwise a long chain would
    // use one stack level per block.
    next->m_next = nullptr;
    delete next;
    next = after;
  }
}

char* CYMMessageBlock::GetTopLevelReadPtr() const { return m_area->base + m_read; }

// May move the block to a new area, so a read pointer fetched before this call must be fetched
// again.
char* CYMMessageBlock::GetTopLevelWritePtr() {
  MakeWritable();
  return m_area->base + m_write;
}

size_t CYMMessageBlock::GetTopLevelSpace() const { return m_area->size - m_write; }
size_t CYMMessageBlock::GetTopLevelCapacity() const { return m_area->size; }

int CYMMessageBlock::AdvanceTopLevelReadPtr(size_t n) {
  // Comparing with the difference, not adding n to the offset, keeps a huge n from wrapping past
  // the check.
  if (n > m_write - m_read) {
    m_read = m_write;
    return CYM_ERROR_INVALID_ARG;
  }
  m_read += n;
  return CYM_OK;
}

int CYMMessageBlock::AdvanceTopLevelWritePtr(size_t n) {
  if (n > m_area->size - m_write) {
    m_write = m_area->size;
    return CYM_ERROR_INVALID_ARG;
  }
  m_write += n;
  return CYM_OK;
}

void CYMMessageBlock::MakeWritable() {
  // A shared area may be read by a duplicate on another thread: copy it
  // before this block changes any byte of it.
  if (!m_area->Shared()) return;
  // The whole area is copied, not just the readable part, so both offsets stay valid unchanged.
  CYMDataArea* copy = CYMDataArea::Own(m_area->size, m_area->base);
  m_area->Release();
  m_area = copy;
  m_flags = 0;
}

size_t CYMMessageBlock::GetChainedLength() const {
  size_t total = 0;
  for (const CYMMessageBlock* b = this; b; b = b->m_next) total += b->GetTopLevelLength();
  return total;
}

size_t CYMMessageBlock::GetChainedCapacity() const {
  size_t total = 0;
  for (const CYMMessageBlock* b = this; b; b = b->m_next) total += b->GetTopLevelCapacity();
  return total;
}

size_t CYMMessageBlock::GetChainedSpace() const {
  size_t total = 0;
  for (const CYMMessageBlock* b = this; b; b = b->m_next) total += b->GetTopLevelSpace();
  return total;
}

int CYMMessageBlock::AdvanceChainedReadPtr(size_t n, uint32_t* moved) {
  size_t left = n;
  for (CYMMessageBlock* b = this; b && left; b = b->m_next) {
    size_t step = b->GetTopLevelLength() < left ? b->GetTopLevelLength() : left;
    b->m_read += step;
    left -= step;
  }
  if (moved) *moved = static_cast<uint32_t>(n - left);
  return left ? CYM_ERROR_INVALID_ARG : CYM_OK;
}

int CYMMessageBlock::AdvanceChainedWritePtr(size_t n, uint32_t* moved) {
  size_t left = n;
  for (CYMMessageBlock* b = this; b && left; b = b->m_next) {
    size_t space = b->GetTopLevelSpace();
    size_t step = space < left ? space : left;
    b->m_write += step;
    left -= step;
  }
  if (moved) *moved = static_cast<uint32_t>(n - left);
  return left ? CYM_ERROR_INVALID_ARG : CYM_OK;
}

// A null dst copies nothing but still counts and, with advance, skips the bytes; advance false
// leaves the positions alone for a peek.
int CYMMessageBlock::Read(void* dst, size_t n, uint32_t* got, bool advance) {
  auto* out = static_cast<char*>(dst);
  size_t done = 0;
  for (CYMMessageBlock* b = this; b && done < n; b = b->m_next) {
    size_t len = b->GetTopLevelLength();
    size_t step = len < n - done ? len : n - done;
    if (out && step) memcpy(out + done, b->GetTopLevelReadPtr(), step);
    if (advance) b->m_read += step;
    done += step;
  }
  if (got) *got = static_cast<uint32_t>(done);
  return done == n ? CYM_OK : CYM_ERROR_INVALID_ARG;
}

int CYMMessageBlock::Write(const void* src, size_t n, uint32_t* put) {
  const auto* in = static_cast<const char*>(src);
  size_t done = 0;
  for (CYMMessageBlock* b = this; b && done < n; b = b->m_next) {
    size_t space = b->GetTopLevelSpace();
    if (!space) continue;
    size_t step = space < n - done ? space : n - done;
    // Going through GetTopLevelWritePtr detaches a shared area first, so duplicates keep their
    // bytes.
    memcpy(b->GetTopLevelWritePtr(), in + done, step);
    b->m_write += step;
    done += step;
  }
  if (put) *put = static_cast<uint32_t>(done);
  return done == n ? CYM_OK : CYM_ERROR_INVALID_ARG;
}

void CYMMessageBlock::Append(CYMMessageBlock* chain) {
  // Appending a block to itself would close the chain into a ring and the walks over it would not
  // end.
  if (!chain || chain == this) return;
  CYMMessageBlock* last = this;
  while (last->m_next) last = last->m_next;
  last->m_next = chain;
}

CYMMessageBlock* CYMMessageBlock::DuplicateChained() const {
  CYMMessageBlock* head = nullptr;
  CYMMessageBlock* tail = nullptr;
  for (const CYMMessageBlock* b = this; b; b = b->m_next) {
    auto* copy = new CYMMessageBlock;
    if (b->m_flags & DONT_DELETE) {
      // The caller may reuse its memory as soon as the call returns.
      copy->m_area = CYMDataArea::Own(b->m_area->size, b->m_area->base);
    } else {
      b->m_area->AddRef();
      copy->m_area = b->m_area;
    }
    copy->m_read = b->m_read;
    copy->m_write = b->m_write;
    if (tail) tail->m_next = copy; else head = copy;
    tail = copy;
  }
  return head;
}

CYMMessageBlock* CYMMessageBlock::Disjoint(size_t n) {
  size_t left = n;
  CYMMessageBlock* b = this;
  for (;;) {
    size_t len = b->GetTopLevelLength();
    // Less-or-equal lets a split at a block's end pass on the following blocks without a new one.
    // With lengths 4 and 6, n = 4 stops at the first block and returns the second; n = 7 leaves 3
    // and cuts the second block after 3 bytes.
    if (left <= len) break;
    left -= len;
    if (!b->m_next) return nullptr;  // fewer than n bytes: nothing to split off
    b = b->m_next;
  }
  CYMMessageBlock* rest = nullptr;
  if (left < b->GetTopLevelLength()) {
    // The split falls inside this block: both halves share its area.
    rest = new CYMMessageBlock;
    b->m_area->AddRef();
    rest->m_area = b->m_area;
    rest->m_flags = b->m_flags;
    rest->m_read = b->m_read + left;
    rest->m_write = b->m_write;
    rest->m_next = b->m_next;
    // The front half's free space now covers the bytes of the rest; while the area is shared,
    // Write copies it before filling that space.
    b->m_write = b->m_read + left;
    if (rest->m_flags & DONT_DELETE) {
      CYMDataArea* copy = CYMDataArea::Own(rest->m_area->size, rest->m_area->base);
      rest->m_area->Release();
      rest->m_area = copy;
      rest->m_flags = 0;
    }
  } else {
    rest = b->m_next;
  }
  b->m_next = nullptr;
  return rest;
}

// May delete the block it is called on, so the caller must replace its head pointer with the
// result. It stops at the first block with readable bytes; empty blocks further back stay, and an
// empty front block goes even if it still has free space.
CYMMessageBlock* CYMMessageBlock::ReclaimGarbage() {
  CYMMessageBlock* head = this;
  while (head && head->GetTopLevelLength() == 0) {
    CYMMessageBlock* next = head->m_next;
    head->m_next = nullptr;
    delete head;
    head = next;
  }
  return head;
}

void CYMMessageBlock::RewindChained() {
  // Offsets count from the start of the area, so bytes already read become readable again, except
  // in blocks already freed.
  for (CYMMessageBlock* b = this; b; b = b->m_next) b->m_read = 0;
}

CYMString CYMMessageBlock::FlattenChained() const {
  CYMString out;
  out.reserve(GetChainedLength());
  for (const CYMMessageBlock* b = this; b; b = b->m_next) out.append(b->GetTopLevelReadPtr(), b->GetTopLevelLength());
  return out;
}

void CYMMessageBlock::FillIov(struct iovec* iov, size_t max, size_t& count) const {
  count = 0;
  if (max > kMaxIov) max = kMaxIov;
  for (const CYMMessageBlock* b = this; b && count < max; b = b->m_next) {
    // Empty blocks take no slot. The pieces point into the areas, so the chain must stay alive and
    // unchanged while they are in use.
    if (!b->GetTopLevelLength()) continue;
    iov[count].iov_base = b->GetTopLevelReadPtr();
    iov[count].iov_len = b->GetTopLevelLength();
    ++count;
  }
}

}  // namespace moxbase
