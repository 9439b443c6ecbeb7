/*
 * Holds one chain of message blocks and moves bytes between it and other chains, raw buffers,
 * bytes objects, network streams and other values. The methods share the owned pointer m_chain,
 * which stays null until a size, an append or an assignment supplies a chain; some calls treat a
 * null chain as a failure, others as nothing to do. Appending and assigning work on duplicates, so
 * the source keeps its own chain, while AddMessageBlock takes over the chain it is given. Where
 * the receiver may accept less than offered, the bytes are walked on a duplicate first and the
 * real chain is then advanced by what was taken.
 */
#include <sys/uio.h>

#include <cstdlib>
#include <vector>

#include "jsengine/JSBinaryClasses.h"
#include "markvm/DataTypeBinary.h"

namespace markvm {

namespace {

CDataTypeMessageBlock* AsMessageBlock(CValueObject* value) {
  return AsKind<CDataTypeMessageBlock>(value, OBJ_MSGBLOCK);
}

// Hands the readable bytes of `chain` to `take` piece by piece, in groups
// of at most kMaxIov pieces, without moving the chain's positions. `take`
// answers how many bytes of the piece it took; a short take ends the walk.
// Gives the total taken.
template <class Take>
uint64_t WalkReadable(const CYMMessageBlock* chain, Take take) {
  uint64_t total = 0;
  const uint64_t length = chain->GetChainedLength();
  // The duplicate lets the walk move past each group without touching the
  // caller's chain.
  CYMMessageBlock* cursor = chain->DuplicateChained();
  // A failed duplicate counts as nothing taken, so the callers advance their chain by 0.
  if (!cursor) return 0;
  struct iovec iov[CYMMessageBlock::kMaxIov];
  while (total < length) {
    size_t count = 0;
    cursor->FillIov(iov, CYMMessageBlock::kMaxIov, count);
    if (count == 0) break;
    uint64_t group = 0;
    bool shortTake = false;
    for (size_t i = 0; i < count; ++i) {
      const uint64_t took = take(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
      group += took;
      // Pieces after a short one are not offered, so the bytes taken form one unbroken run from
      // the front and callers can simply advance by the total. With pieces of 100, 50 and 70 bytes
      // and only 20 taken of the second, the total is 120 and the third is not touched.
      if (took < iov[i].iov_len) {
        shortTake = true;
        break;
      }
    }
    total += group;
    // Moves the duplicate past this group so that the next FillIov delivers the following pieces.
    cursor->AdvanceChainedReadPtr(static_cast<size_t>(group));
    // A group made up only of empty pieces is not a short take but adds nothing either; without
    // the zero test the loop would not end.
    if (shortTake || group == 0) break;
  }
  cursor->DestroyChained();
  return total;
}

}  // namespace

int CDataTypeMessageBlock::Init(IXmlContext* context, const CYMString& name, const CYMString& value,
                                const CYMString& keyType, const CYMString& valueType, const CYMString& size) {
  // The base must run first, as it receives the size text that get_size answers below.
  if (CDataTypeBase::Init(context, name, value, keyType, valueType, size) != CYM_OK) return CYM_ERROR_FAILURE;
  int64_t capacity = 0;
  CYMString why;
  if (!get_size().empty() && !ParseBufferSize(get_size(), capacity, why)) {
    CYM_TRACE(0, "messageblock " << name << " refused, size=" << get_size() << ": " << why);
    return CYM_ERROR_FAILURE;
  }
  // The size is optional. Left out or parsed as 0, it leaves m_chain null, and the object starts
  // without a chain.
  if (capacity > 0) SetMessageBlockSize(capacity);
  return CYM_OK;
}

void CDataTypeMessageBlock::Assign(CDataTypeBase* other) {
  CDataTypeMessageBlock* source = AsMessageBlock(other);
  if (!source || source == this) return;
  CDataTypeBase::Assign(source);
  // The duplicate belongs to this object from here on. A source without a chain leaves the present
  // chain in place, although its attributes have been taken over.
  if (source->m_chain) AddMessageBlock(source->m_chain->DuplicateChained());
}

int CDataTypeMessageBlock::AppendMessageBlock(CYMMessageBlock* block) {
  if (!block) return CYM_ERROR_FAILURE;
  // Only the duplicate is linked in, so the caller still owns its block and must release it. If
  // duplicating fails, the present chain is unchanged.
  CYMMessageBlock* copy = block->DuplicateChained();
  if (!copy) return CYM_ERROR_FAILURE;
  if (m_chain) {
    m_chain->Append(copy);
  } else {
    m_chain = copy;
  }
  return CYM_OK;
}

void CDataTypeMessageBlock::AddMessageBlock(CYMMessageBlock* block) {
  // Takes ownership of the block. Without this test, passing in the chain already held would
  // destroy it and then keep a dangling pointer.
  if (block == m_chain) return;
  DestroyMessageBlock();
  m_chain = block;
}

void CDataTypeMessageBlock::DestroyMessageBlock() {
  if (m_chain) m_chain->DestroyChained();
  m_chain = nullptr;
}

void CDataTypeMessageBlock::ReclaimGarbage() {
  // The call answers the head to go on with, so the result has to replace the old pointer.
  if (m_chain) m_chain = m_chain->ReclaimGarbage();
}

void CDataTypeMessageBlock::RewindChained() {
  if (m_chain) m_chain->RewindChained();
}

void CDataTypeMessageBlock::SetMessageBlockSize(int64_t size) {
  if (size <= 0) return;
  // The block may live on the stack because AppendMessageBlock keeps just a duplicate. A second
  // call adds another block to the chain; it does not resize the first.
  CYMMessageBlock block(static_cast<size_t>(size));
  AppendMessageBlock(&block);
}

int CDataTypeMessageBlock::WriteMessageBlockData(CDataTypeBase* source) {
  CDataTypeMessageBlock* from = AsMessageBlock(source);
  if (!m_chain || !from) return CYM_ERROR_FAILURE;
  if (from == this) {
    CYM_TRACE(0, "error!!!!!!!!!!!!!!!!!!!!!write data param error");
    return CYM_ERROR_FAILURE;
  }
  if (!from->m_chain) {
    CYM_TRACE(0, "error!!!!!!!!!!!!!!!!!!!!!CYMMessageBlock is null");
    return CYM_ERROR_FAILURE;
  }
  CYMMessageBlock* target = m_chain;
  // Only what the target accepted is consumed from the source. If the target takes 200 of 300
  // readable bytes, the source advances by 200 and keeps 100 for a later call. The result is
  // CYM_OK however few bytes moved.
  const uint64_t written = WalkReadable(from->m_chain, [target](const char* data, size_t n) -> uint64_t {
    uint32_t put = 0;
    target->Write(data, n, &put);
    return put;
  });
  from->m_chain->AdvanceChainedReadPtr(static_cast<size_t>(written));
  return CYM_OK;
}

int CDataTypeMessageBlock::ReadMessageBlockData(CDataTypeBase* destination) {
  if (!m_chain) return CYM_OK;
  CDataTypeMessageBlock* to = AsMessageBlock(destination);
  if (!to) return CYM_ERROR_FAILURE;
  // A destination that has no room to offer is no error: nothing is read, and this chain keeps its
  // bytes. Only a destination of another kind fails.
  if (to == this || !to->m_chain || to->m_chain->GetChainedCapacity() == 0) return CYM_OK;
  std::vector<char> buffer(to->m_chain->GetChainedCapacity());
  uint32_t got = 0;
  m_chain->Read(buffer.data(), buffer.size(), &got);
  if (got > 0) {
    to->m_chain->Write(buffer.data(), got);
    ReclaimGarbage();
  }
  return CYM_OK;
}

int CDataTypeMessageBlock::ReadMessageBlockData(char* buffer, uint64_t n, uint64_t& count) {
  if (!m_chain) return CYM_ERROR_FAILURE;
  // count works both ways: a nonzero value on entry asks for a reclaim after the read, and on
  // return it holds the bytes read. The request must be saved before count is overwritten.
  const bool reclaim = count != 0;
  uint32_t got = 0;
  const int rv = m_chain->Read(buffer, static_cast<size_t>(n), &got);
  count = got;
  if (reclaim) ReclaimGarbage();
  return rv;
}

int CDataTypeMessageBlock::WriteMessageBlockData(const char* data, uint64_t n, uint64_t& count) {
  if (!m_chain) return CYM_ERROR_FAILURE;
  uint32_t put = 0;
  const int rv = m_chain->Write(data, static_cast<size_t>(n), &put);
  // Set even when the write fails, so a caller can see how far it got. Without a chain, count is
  // left untouched.
  count = put;
  return rv;
}

int CDataTypeMessageBlock::StreamToAssign(CDataTypeBase* value) {
  if (!m_chain || !value) return CYM_ERROR_FAILURE;
  // The value writes itself through a stream laid over this chain. Its own result and the stream's
  // state are both checked, since a stream error need not show in the return value.
  CYMByteStreamNetwork stream(*m_chain);
  const int rv = value->StreamToNetwork(stream);
  return rv == CYM_OK && stream.IsGood() ? CYM_OK : CYM_ERROR_FAILURE;
}

int CDataTypeMessageBlock::StreamFromAssign(CDataTypeBase* value) {
  if (!m_chain || !value) return CYM_ERROR_FAILURE;
  CYMByteStreamNetwork stream(*m_chain);
  const int rv = value->StreamFromNetwork(stream);
  return rv == CYM_OK && stream.IsGood() ? CYM_OK : CYM_ERROR_FAILURE;
}

void CDataTypeMessageBlock::Clear() {
  DestroyMessageBlock();
  CDataTypeBase::Clear();
}

CValueObject* CDataTypeMessageBlock::CloneValueObject() { return CloneSameKind(this); }

int CDataTypeMessageBlock::AssignData(CValueObject* other) {
  if (!other) return CYM_ERROR_FAILURE;
  if (other->GetObjType() == OBJ_NULL) return CYM_OK;
  CDataTypeMessageBlock* source = AsMessageBlock(other);
  if (!source) return CYM_ERROR_FAILURE;
  if (source == this || !source->m_chain) return CYM_OK;
  AddMessageBlock(source->m_chain->DuplicateChained());
  return CYM_OK;
}

int CDataTypeMessageBlock::StreamToBytes(CValueObject* bytes, uint64_t offset) {
  if (!m_chain) return CYM_ERROR_FAILURE;
  const uint64_t length = m_chain->GetChainedLength();
  // An empty chain ends in failure here, the same as a window that cannot be had.
  char* p = length > 0 ? GetBytesWindow(bytes, offset, length) : nullptr;
  if (!p) return CYM_ERROR_FAILURE;
  m_chain->Read(p, static_cast<size_t>(length), nullptr, false);
  return CYM_OK;
}

int CDataTypeMessageBlock::StreamFromBytes(CValueObject* bytes, uint64_t offset) {
  if (!m_chain) return CYM_ERROR_FAILURE;
  const uint64_t capacity = m_chain->GetChainedCapacity();
  // The window is requested for the chain's full capacity, so for a chain of 4096 the call asks
  // for 4096 bytes from offset on.
  char* p = capacity > 0 ? GetBytesWindow(bytes, offset, capacity) : nullptr;
  if (!p) return CYM_ERROR_FAILURE;
  m_chain->Write(p, static_cast<size_t>(capacity));
  return CYM_OK;
}

// Writing consumes the chain's readable bytes; no length goes before them.
int CDataTypeMessageBlock::StreamToNetwork(CYMByteStreamNetwork& stream) {
  if (!m_chain) return CYM_OK;
  const uint64_t written = WalkReadable(m_chain, [&stream](const char* data, size_t n) -> uint64_t {
    stream.Write(data, n);
    // A failed write counts as nothing taken and ends the walk; pieces written before it are still
    // consumed. The method answers CYM_OK all the same, so callers have to look at the stream's
    // state, as StreamToAssign does with IsGood.
    return stream.GetWriteResult() == CYM_OK ? n : 0;
  });
  m_chain->AdvanceChainedReadPtr(static_cast<size_t>(written));
  return CYM_OK;
}

// Reads as many bytes as the chain can hold in all.
int CDataTypeMessageBlock::StreamFromNetwork(CYMByteStreamNetwork& stream) {
  if (!m_chain || m_chain->GetChainedCapacity() == 0) return CYM_OK;
  // With no length ahead of the data, the capacity alone decides how much is read, so the
  // receiving chain must be sized to the expected data beforehand.
  std::vector<char> buffer(m_chain->GetChainedCapacity());
  stream.Read(buffer.data(), buffer.size());
  // The chain is written only after the whole read succeeded, so a failed read leaves its contents
  // alone.
  if (!stream.IsGood()) return CYM_ERROR_FAILURE;
  m_chain->Write(buffer.data(), buffer.size());
  return CYM_OK;
}

JSObject* CDataTypeMessageBlock::GetJSObject(JSContext* cx) { return CreateBinaryJSObject(cx, this); }

}  // namespace markvm
