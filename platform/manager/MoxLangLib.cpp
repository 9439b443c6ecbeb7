/*
 * Packs script requests into binary bodies for the service and unpacks what the service sends back
 * for the sinks. Building visits the parameters twice: the first pass adds up the size and checks
 * that each length fits 32 bits, the second writes into a buffer of exactly that size, so the
 * parameters must not change in between. Reading goes through one bounds-checked cursor whose
 * first failure sticks, so reads can be chained with && and a bad body dropped as a whole.
 */
#include "MoxLangLib.h"

#include <cstring>
#include <limits>
#include <new>

#include "ZOLMManager.h"
#include "ZOLMMessage.h"

namespace zolm {

namespace {

constexpr size_t kEventFixed = 28;   // ids, name length, count, data length
constexpr size_t kAnswerFixed = 12;  // id, name length
// The largest length a u32 field can carry; sizes are checked against it before PutU32 narrows
// them.
constexpr size_t kMaxField = std::numeric_limits<uint32_t>::max();

char* PutU32(char* out, size_t v) {
  CYMPutBE32(out, static_cast<uint32_t>(v));
  return out + 4;
}

char* PutText(char* out, const CYMString& text) {
  out = PutU32(out, text.size());
  if (!text.empty()) memcpy(out, text.data(), text.size());
  return out + text.size();
}
}  // namespace

// ------------------------------------------------------------ codec

bool CZOLMMoxLangCodec::CReader::GetBytes(size_t n, const char*& out) {
  // m_pos never exceeds m_length, so the subtraction cannot wrap, whereas m_pos + n could for a
  // huge n. With 12 bytes and m_pos at 8, n = 4 passes and n = 5 fails. After a failure even a
  // read of 0 bytes fails.
  if (!m_ok || n > m_length - m_pos) return m_ok = false;
  out = m_data + m_pos;
  m_pos += n;
  return true;
}

bool CZOLMMoxLangCodec::CReader::GetU32(uint32_t& out) {
  const char* p = nullptr;
  if (!GetBytes(4, p)) return false;
  out = CYMGetBE32(p);
  return true;
}

bool CZOLMMoxLangCodec::CReader::GetU64(uint64_t& out) {
  const char* p = nullptr;
  if (!GetBytes(8, p)) return false;
  out = CYMGetBE64(p);
  return true;
}

bool CZOLMMoxLangCodec::CReader::GetText(CYMString& out) {
  uint32_t n = 0;
  const char* p = nullptr;
  if (!GetU32(n) || !GetBytes(n, p)) return false;
  out.assign(p, n);
  return true;
}

// Pairs read before a failure stay in `out`, so the caller must discard the list when this returns
// false.
bool CZOLMMoxLangCodec::CReader::GetParams(XMLParams& out) {
  uint32_t count = 0;
  if (!GetU32(count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t k = 0, v = 0;
    const char* name = nullptr;
    const char* value = nullptr;
    // Each entry is at least 8 bytes: a count past the end fails on its
    // first missing entry, before anything large is made.
    if (!GetU32(k) || !GetU32(v) || !GetBytes(k, name) || !GetBytes(v, value)) return false;
    out.AddParam(CYMString(name, k), CYMString(value, v));
  }
  return true;
}

bool CZOLMMoxLangCodec::ParamsSize(const XMLParams& params, size_t& size) {
  // 4 bytes for the count, then two 4-byte lengths and the text of each pair: the single pair
  // "ab", "xyz" gives 4 + 8 + 2 + 3 = 17.
  size = 4;
  bool fits = params.GetCount() <= kMaxField;
  params.DumpParams([&](const CYMString& name, const CYMString& value) {
    fits = fits && name.size() <= kMaxField && value.size() <= kMaxField;
    size += 8 + name.size() + value.size();
  });
  return fits;
}

// Checks no bounds: `out` needs the room that ParamsSize reported for this list. Both lengths go
// before both texts, as GetParams expects.
char* CZOLMMoxLangCodec::PutParams(char* out, const XMLParams& params) {
  out = PutU32(out, params.GetCount());
  params.DumpParams([&](const CYMString& name, const CYMString& value) {
    out = PutU32(out, name.size());
    out = PutU32(out, value.size());
    memcpy(out, name.data(), name.size());
    out += name.size();
    memcpy(out, value.data(), value.size());
    out += value.size();
  });
  return out;
}

std::unique_ptr<char[]> CZOLMMoxLangCodec::NewBody(size_t size) {
  // A size of 0 still asks for one byte; nothrow turns a failed allocation into null instead of an
  // exception.
  return std::unique_ptr<char[]>(new (std::nothrow) char[size ? size : 1]());
}

std::unique_ptr<char[]> CZOLMMoxLangCodec::BuildEvent(uint64_t session, uint64_t object, const CYMString& name,
                                                      const XMLParams& params, const CYMMessageBlock& data,
                                                      size_t& size) {
  size_t list = 0;
  const size_t dataLength = data.GetChainedLength();
  if (!ParamsSize(params, list) || name.size() > kMaxField || dataLength > kMaxField) return nullptr;
  // 20 covers the two ids and the name length, 4 the data length. Name "go", no parameters and 3
  // data bytes give 20 + 2 + 4 + 4 + 3 = 33.
  size = 20 + name.size() + list + 4 + dataLength;
  std::unique_ptr<char[]> body = NewBody(size);
  if (!body) return nullptr;
  char* out = body.get();
  CYMPutBE64(out, session);
  CYMPutBE64(out + 8, object);
  out = PutText(out + 16, name);
  out = PutParams(out, params);
  out = PutU32(out, dataLength);
  // Joins the chain into one run of bytes; the block lengths must add up to dataLength, which
  // sized the buffer.
  for (const CYMMessageBlock* b = &data; b; b = b->GetNext()) {
    const size_t n = b->GetTopLevelLength();
    if (n) memcpy(out, b->GetTopLevelReadPtr(), n);
    out += n;
  }
  return body;
}

bool CZOLMMoxLangCodec::ReadEvent(const char* body, size_t length, Event& out) {
  if (!body || length < kEventFixed) return false;
  CReader in(body, length);
  uint32_t dataLength = 0;
  // Reads the fields in body order and stops at the first failure. The last term stores the length
  // and yields true, so out.dataLength is set only once the data is known to be there. Bytes after
  // the data are ignored.
  return in.GetU64(out.session) && in.GetU64(out.object) && in.GetText(out.name) && in.GetParams(out.params) &&
         in.GetU32(dataLength) && in.GetBytes(dataLength, out.data) && (out.dataLength = dataLength, true);
}

// ------------------------------------------------------------ library

int CMoxLangLib::CreateMoxLangAPP(const CYMString& name, XMLParams& params) {
  size_t list = 0;
  if (!CZOLMMoxLangCodec::ParamsSize(params, list) || name.size() > kMaxField) return kZOLMFeatureRefused;
  const size_t size = 4 + name.size() + list;
  std::unique_ptr<char[]> body = CZOLMMoxLangCodec::NewBody(size);
  if (!body) return kZOLMFeatureRefused;
  // PutText runs first, as the argument, and hands PutParams the position just after the name.
  CZOLMMoxLangCodec::PutParams(PutText(body.get(), name), params);
  return Send(utils::ZOLM_SCRIPT_CREATE_APP, 0, body.get(), size);
}

int CMoxLangLib::DestroyMoxLangAPP(uint64_t sessionid) {
  char body[8];
  CYMPutBE64(body, sessionid);
  return Send(utils::ZOLM_SCRIPT_DESTROY_APP, 0, body, sizeof(body));
}

int CMoxLangLib::RegistEvent(const CYMString& name) {
  return Send(utils::ZOLM_SCRIPT_REGIST_EVENT, 0, name.data(), name.size());
}

int CMoxLangLib::PostEvent(uint64_t sessionid, uint64_t objectid, const CYMString& name, XMLParams& params,
                           CYMMessageBlock& data) {
  size_t size = 0;
  std::unique_ptr<char[]> body = CZOLMMoxLangCodec::BuildEvent(sessionid, objectid, name, params, data, size);
  if (!body) return kZOLMFeatureRefused;
  return Send(utils::ZOLM_SCRIPT_POST_EVENT, 0, body.get(), size);
}

int CMoxLangLib::AddIncludePath(const CYMString& path) {
  return Send(utils::ZOLM_SCRIPT_ADD_INCLUDE_PATH, 0, path.data(), path.size());
}

void CMoxLangLib::OnZOLMMessage(uint16_t type, uint32_t /*argument*/, const char* data, size_t length) {
  if (type == utils::ZOLM_SCRIPT_CREATE_ANSWER) {
    if (!data || length < kAnswerFixed) return;
    CZOLMMoxLangCodec::CReader in(data, length);
    uint64_t session = 0;
    CYMString name;
    if (!in.GetU64(session) || !in.GetText(name)) return;
    m_sinks.Notify([&](IZOLMMoxLangSink* sink) { sink->OnCreateMoxLangAPP(session, name); });
    return;
  }
  if (type != utils::ZOLM_SCRIPT_SERVICE_POST_EVENT) return;
  CZOLMMoxLangCodec::Event event;
  if (!CZOLMMoxLangCodec::ReadEvent(data, length, event)) return;
  // Values may be secrets: the trace names each parameter and its size.
  event.params.DumpParams([](const CYMString& name, const CYMString& value) {
    CYM_TRACE(3, "CMoxLangLib::OnZOLMMessage, strkey=" << name << ",strvalue length="
                                                      << static_cast<unsigned long>(value.size()));
  });
  // Wraps the received bytes without a copy; DONT_DELETE keeps the block from freeing a buffer it
  // does not own.
  CYMMessageBlock block(event.dataLength, event.dataLength ? event.data : nullptr,
                        event.dataLength ? uint32_t(CYMMessageBlock::DONT_DELETE) : 0u, event.dataLength);
  // The sinks share one parameter list and one block by non-const reference, so what one sink
  // changes the next one sees.
  m_sinks.Notify([&](IZOLMMoxLangSink* sink) {
    sink->OnPostEvent(event.session, event.object, event.name, event.params, block);
  });
}

}  // namespace zolm
