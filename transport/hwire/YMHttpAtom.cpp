#include "YMHttpAtom.h"

#include <strings.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>

namespace hwire {

using namespace moxbase;

namespace {

enum AtomIndex {
#define HWIRE_ATOM_INDEX(member, text) kIndex_##member,
  HWIRE_HTTP_ATOMS(HWIRE_ATOM_INDEX)
#undef HWIRE_ATOM_INDEX
  kIndexCount
};
static_assert(static_cast<int>(kIndexCount) == static_cast<int>(CYMHttpAtomList::kPredefinedCount), "81 predefined atoms");

constexpr detail::CYMHttpAtomName kPredefined[] = {
#define HWIRE_ATOM_NAME(member, text) {text, false, 0},
    HWIRE_HTTP_ATOMS(HWIRE_ATOM_NAME)
#undef HWIRE_ATOM_NAME
};

// The predefined names by a hash of their lower-case text, for lookups
// without the lock: they never change, and the table holds each of them
// before any learned name, so a name found here is the table's atom too.
class CPredefinedIndex {
 public:
  CPredefinedIndex() {
    for (const detail::CYMHttpAtomName& n : kPredefined) {
      const size_t length = strlen(n.m_pszText);
      size_t slot = Hash(n.m_pszText, length) & (kSlots - 1);
      while (m_slots[slot]) slot = (slot + 1) & (kSlots - 1);
      m_slots[slot] = &n;
      m_lengths[slot] = length;
    }
  }
  const detail::CYMHttpAtomName* Find(const char* text, size_t length) const {
    for (size_t slot = Hash(text, length) & (kSlots - 1); m_slots[slot]; slot = (slot + 1) & (kSlots - 1)) {
      if (m_lengths[slot] == length && strncasecmp(m_slots[slot]->m_pszText, text, length) == 0) return m_slots[slot];
    }
    return nullptr;
  }

 private:
  enum : size_t { kSlots = 256 };  // a power of two over three times the names
  static_assert(kSlots >= 3 * CYMHttpAtomList::kPredefinedCount, "a sparse index");
  static size_t Hash(const char* text, size_t length) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < length; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      h = (h ^ (c >= 'A' && c <= 'Z' ? c + 32u : c)) * 16777619u;  // ASCII case folded
    }
    return h;
  }
  const detail::CYMHttpAtomName* m_slots[kSlots] = {};
  size_t m_lengths[kSlots] = {};
};

const CPredefinedIndex& PredefinedIndex() {
  static const CPredefinedIndex index;
  return index;
}

// The table's lock outlives every atom (it is never destroyed), so atoms in
// static storage may be released after the table has gone at exit.
std::mutex& TableMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

}  // namespace

#define HWIRE_DEFINE_ATOM(member, text) CYMHttpAtom CYMHttpAtomList::member(&kPredefined[kIndex_##member]);
HWIRE_HTTP_ATOMS(HWIRE_DEFINE_ATOM)
#undef HWIRE_DEFINE_ATOM

struct CYMHttpAtomList::CImpl {
  std::set<const detail::CYMHttpAtomName*, CYMHttpAtomList::CLess> atoms;
};

namespace {
CYMHttpAtomList* g_pLiveTable = nullptr;  // under TableMutex
}

CYMString HttpTrim(const CYMString& text) {
  const char* trimmed = text.data();
  size_t length = text.size();
  HttpTrim(trimmed, length);
  return CYMString(trimmed, length);
}

void HttpTrim(const char*& text, size_t& length) {
  size_t first = 0;
  while (first < length && text[first] == ' ') ++first;
  if (first == length) return;
  size_t last = length;
  while (text[last - 1] == ' ') --last;
  text += first;
  length = last - first;
}

// ------------------------------------------------------------------ atom

CYMHttpAtom::CYMHttpAtom(const CYMHttpAtom& other) : m_pName(other.m_pName) {
  if (m_pName && m_pName->m_bLearned) CYMHttpAtomList::AddRef(m_pName);
}

CYMHttpAtom& CYMHttpAtom::operator=(const CYMHttpAtom& other) {
  if (m_pName == other.m_pName) return *this;
  if (other.m_pName && other.m_pName->m_bLearned) CYMHttpAtomList::AddRef(other.m_pName);
  const detail::CYMHttpAtomName* old = m_pName;
  m_pName = other.m_pName;
  if (old && old->m_bLearned) CYMHttpAtomList::Release(old);
  return *this;
}

CYMHttpAtom& CYMHttpAtom::operator=(CYMHttpAtom&& other) noexcept {
  if (this == &other) return *this;
  const detail::CYMHttpAtomName* old = m_pName;
  m_pName = other.m_pName;
  other.m_pName = nullptr;
  if (old && old->m_bLearned) CYMHttpAtomList::Release(old);
  return *this;
}

CYMHttpAtom::~CYMHttpAtom() {
  if (m_pName && m_pName->m_bLearned) CYMHttpAtomList::Release(m_pName);
}

bool CYMHttpAtom::operator<(const CYMHttpAtom& o) const { return strcasecmp(GetName(), o.GetName()) < 0; }

// ----------------------------------------------------------------- table

bool CYMHttpAtomList::CLess::operator()(const detail::CYMHttpAtomName* a, const detail::CYMHttpAtomName* b) const {
  return strcasecmp(a->m_pszText, b->m_pszText) < 0;
}
bool CYMHttpAtomList::CLess::operator()(const detail::CYMHttpAtomName* a, const char* b) const {
  return strcasecmp(a->m_pszText, b) < 0;
}
bool CYMHttpAtomList::CLess::operator()(const char* a, const detail::CYMHttpAtomName* b) const {
  return strcasecmp(a, b->m_pszText) < 0;
}

CYMHttpAtomList* CYMHttpAtomList::Instance() { return CYMSingletonT<CYMHttpAtomList>::Instance(); }

CYMHttpAtomList::CYMHttpAtomList() : m_pImpl(new CImpl) {
  std::lock_guard<std::mutex> lock(TableMutex());
  g_pLiveTable = this;
}

CYMHttpAtomList::~CYMHttpAtomList() {
  std::lock_guard<std::mutex> lock(TableMutex());
  g_pLiveTable = nullptr;
  // Learned names still held by atoms are freed by their last release.
  delete m_pImpl;
}

void CYMHttpAtomList::AddRef(const detail::CYMHttpAtomName* name) {
  std::lock_guard<std::mutex> lock(TableMutex());
  ++const_cast<detail::CYMHttpAtomName*>(name)->m_lRefs;
}

void CYMHttpAtomList::Release(const detail::CYMHttpAtomName* name) {
  std::lock_guard<std::mutex> lock(TableMutex());
  auto* n = const_cast<detail::CYMHttpAtomName*>(name);
  if (--n->m_lRefs > 0) return;
  if (g_pLiveTable) g_pLiveTable->m_pImpl->atoms.erase(n);
  delete[] n->m_pszText;
  delete n;
}

void CYMHttpAtomList::CreateAtomTable_l() {
  if (m_bTableCreated) return;
  for (const detail::CYMHttpAtomName& n : kPredefined) m_pImpl->atoms.insert(&n);
  m_bTableCreated = 1;
}

void CYMHttpAtomList::CreateAtomTable() {
  std::lock_guard<std::mutex> lock(TableMutex());
  CreateAtomTable_l();
}

// The table is shared by every thread under one process-wide mutex, which
// lives as long as the process: there is nothing to clean up.
void CYMHttpAtomList::CleanupMutex() {}

CYMHttpAtom CYMHttpAtomList::ResolveAtom(const CYMString& name, int create) {
  return ResolveAtom(name.data(), name.size(), create);
}

CYMHttpAtom CYMHttpAtomList::ResolveAtom(const char* name, size_t length, int create) {
  // Up to the first zero byte, as the table keeps C texts; trimmed of
  // spaces, and nothing for a name of spaces only (left as it is by the trim).
  length = strnlen(name, length);
  HttpTrim(name, length);
  if (!length || *name == ' ') return CYMHttpAtom();
  if (const detail::CYMHttpAtomName* predefined = PredefinedIndex().Find(name, length))
    return CYMHttpAtom::Adopt(predefined);
  const CYMString trimmed(name, length);
  std::lock_guard<std::mutex> lock(TableMutex());
  CreateAtomTable_l();
  auto it = m_pImpl->atoms.find(trimmed.c_str());
  if (it != m_pImpl->atoms.end()) {
    const detail::CYMHttpAtomName* found = *it;
    if (found->m_bLearned) ++const_cast<detail::CYMHttpAtomName*>(found)->m_lRefs;
    return CYMHttpAtom::Adopt(found);
  }
  if (!create) return CYMHttpAtom();
  char* text = new char[trimmed.size() + 1];
  memcpy(text, trimmed.c_str(), trimmed.size() + 1);
  auto* learned = new detail::CYMHttpAtomName{text, true, 1};
  m_pImpl->atoms.insert(learned);
  return CYMHttpAtom::Adopt(learned);
}

size_t CYMHttpAtomList::GetLearnedCount() {
  std::lock_guard<std::mutex> lock(TableMutex());
  return m_pImpl->atoms.size() - (m_bTableCreated ? static_cast<size_t>(kPredefinedCount) : 0);
}

bool CYMHttpAtomList::IsMethod(const CYMHttpAtom& atom) {
  return atom == Options || atom == Head || atom == Post || atom == Put || atom == Get || atom == Index ||
         atom == Delete || atom == Trace || atom == Connect || atom == M_Post;
}

}  // namespace hwire
