/*
 * Implements a byte buffer whose usable length, m_length, is tracked apart from the storage in
 * m_buffer and may be smaller than it. Init sizes and zero-fills the storage from the declared
 * size, bounded by a process-wide limit, and may then evaluate an expression into the value.
 * Element access, copying, text and streaming work within the first m_length bytes.
 */
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "jsengine/JSBinaryClasses.h"
#include "markvm/DataTypeBinary.h"
#include "markvm/TextUtil.h"

namespace markvm {

namespace {
std::atomic<uint64_t> g_maxBufferBytes{kDefaultMaxBufferBytes};
}  // namespace

// Zero restores the default, so the limit can be changed but not switched off.
void SetMaxBufferBytes(uint64_t bytes) { g_maxBufferBytes = bytes > 0 ? bytes : kDefaultMaxBufferBytes; }

uint64_t GetMaxBufferBytes() { return g_maxBufferBytes; }

bool ParseBufferSize(const CYMString& text, int64_t& out, CYMString& why) {
  uint64_t count = 0;
  const bool ok = ParseCount(text, GetMaxBufferBytes(), count, why);
  out = static_cast<int64_t>(count);
  return ok;
}

int CDataTypeBytes::Init(IXmlContext* context, const CYMString& name, const CYMString& value, const CYMString&,
                         const CYMString&, const CYMString& size) {
  set_name(name);
  set_value(value);
  set_size(size);
  int64_t declared = 0;
  CYMString why;
  if (!size.empty() && !ParseBufferSize(size, declared, why)) {
    CYM_TRACE(0, "bytes " << name << " refused, size=" << size << ": " << why);
    return CYM_ERROR_FAILURE;
  }
  if (declared > 0) {
    m_buffer.assign(static_cast<size_t>(declared), 0);
    m_length = static_cast<uint64_t>(declared);
  }
  // Without an expression a positive size is enough, and with neither the declaration fails. An
  // expression needs a context but no size, so the buffer may still be empty when it is evaluated.
  if (value.empty()) return declared > 0 ? CYM_OK : CYM_ERROR_FAILURE;
  if (!context) return CYM_ERROR_FAILURE;
  return context->Evaluate(value, this) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

void CDataTypeBytes::Assign(CDataTypeBytes* other) {
  if (!other) return;
  CDataTypeBase::Assign(other);
  AssignData(other);
}

int64_t CDataTypeBytes::GetSize() const {
  int64_t size = 0;
  CYMString why;
  ParseBufferSize(get_size(), size, why);
  return size;
}

int CDataTypeBytes::GetIndexOf(int64_t position, uint8_t& out) const {
  if (position < 0 || static_cast<uint64_t>(position) >= m_length) return CYM_ERROR_FAILURE;
  out = static_cast<uint8_t>(m_buffer[static_cast<size_t>(position)]);
  return CYM_OK;
}

int CDataTypeBytes::SetIndexOf(int64_t position, uint8_t byte) {
  if (position < 0 || static_cast<uint64_t>(position) >= m_length) return CYM_ERROR_FAILURE;
  m_buffer[static_cast<size_t>(position)] = static_cast<char>(byte);
  return CYM_OK;
}

// Replaces the contents from the start and makes n the new length. The length can shrink here but
// not grow: after 3 bytes are set in a buffer of 10, a later call with 5 is refused.
int CDataTypeBytes::setBytes(const char* data, uint64_t n) {
  if (n > m_length) {
    CYM_TRACE(0, "set bytes not enough space, python datasize=" << n << ",buffersize=" << m_length);
    return CYM_ERROR_FAILURE;
  }
  if (n > 0 && data) memmove(m_buffer.data(), data, static_cast<size_t>(n));
  m_length = n;
  return CYM_OK;
}

void CDataTypeBytes::bytezero() {
  if (m_length > 0) ::memset(m_buffer.data(), 0, static_cast<size_t>(m_length));
}

void CDataTypeBytes::Clear() {
  m_buffer.clear();
  m_buffer.shrink_to_fit();
  m_length = 0;
  set_name(CYMString());
  set_size(CYMString());
  CDataTypeBase::Clear();
}

CValueObject* CDataTypeBytes::CloneValueObject() {
  CDataTypeBytes* clone = MakeSameKind(this);
  if (!clone) return nullptr;
  clone->CDataTypeBase::Assign(this);
  // Copies just the bytes in use, so the clone of a 10-byte buffer lowered to 3 holds 3 bytes of
  // storage.
  clone->m_buffer.assign(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_length));
  clone->m_length = m_length;
  return clone;
}

// Copies by the real lengths of both buffers, so a value whose length was
// lowered by setBytes is never read past its end. A value without a buffer
// (a temporary that was never declared) takes over the other's size and
// contents.
int CDataTypeBytes::AssignData(CValueObject* other) {
  if (!other) return CYM_ERROR_FAILURE;
  if (other->GetObjType() == OBJ_NULL) return CYM_OK;
  auto* source = AsKind<CDataTypeBytes>(other, OBJ_BYTES);
  if (!source) return CYM_ERROR_FAILURE;
  if (source == this) return CYM_OK;
  if (m_buffer.empty()) {
    m_buffer.assign(source->m_buffer.begin(), source->m_buffer.begin() + static_cast<std::ptrdiff_t>(source->m_length));
    m_length = source->m_length;
    if (get_size().empty()) set_size(source->get_size());
    return CYM_OK;
  }
  // Existing storage is not resized by an assignment, so the lengths must match exactly: 4 bytes
  // offered to a length of 8 fail and change nothing.
  if (source->m_length != m_length) return CYM_ERROR_FAILURE;
  if (m_length > 0) memcpy(m_buffer.data(), source->m_buffer.data(), static_cast<size_t>(m_length));
  return CYM_OK;
}

CYMString CDataTypeBytes::ToString() {
  return m_length > 0 ? CYMString(m_buffer.data(), static_cast<size_t>(m_length)) : CYMString();
}

int CDataTypeBytes::StreamToBytes(CValueObject* bytes, uint64_t offset) {
  // Nothing would be copied, yet the offset is still checked: it must lie inside the target, so an
  // offset equal to the target's size fails.
  if (m_length == 0) return GetBytesWindow(bytes, offset, 0) ? CYM_OK : CYM_ERROR_FAILURE;
  char* p = GetBytesWindow(bytes, offset, m_length);
  if (!p) return CYM_ERROR_FAILURE;
  // The target may be this same value, and then the ranges can overlap, which memcpy does not
  // allow.
  memmove(p, m_buffer.data(), static_cast<size_t>(m_length));
  return CYM_OK;
}

int CDataTypeBytes::StreamFromBytes(CValueObject* bytes, uint64_t offset) {
  if (m_length == 0) return GetBytesWindow(bytes, offset, 0) ? CYM_OK : CYM_ERROR_FAILURE;
  char* p = GetBytesWindow(bytes, offset, m_length);
  if (!p) return CYM_ERROR_FAILURE;
  memmove(m_buffer.data(), p, static_cast<size_t>(m_length));
  return CYM_OK;
}

int CDataTypeBytes::StreamToNetwork(CYMByteStreamNetwork& stream) {
  if (m_length > 0) stream.Write(m_buffer.data(), static_cast<size_t>(m_length));
  return CYM_OK;
}

int CDataTypeBytes::StreamFromNetwork(CYMByteStreamNetwork& stream) {
  // The length is not part of what is sent: the reader takes as many bytes as its own m_length, so
  // both ends must agree on the size beforehand.
  if (m_length > 0) stream.Read(m_buffer.data(), static_cast<size_t>(m_length));
  return CYM_OK;
}

JSObject* CDataTypeBytes::GetJSObject(JSContext* cx) { return CreateBinaryJSObject(cx, this); }

}  // namespace markvm
