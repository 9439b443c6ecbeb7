#include "runtime/LiveObjectTable.h"

#include <utility>

namespace markvm {

size_t CLiveObjectTable::Probe(uint64_t id) const {
  const size_t mask = m_slots.size() - 1;
  size_t i = Home(id);
  // The table is never more than half full, so a free slot ends every probe.
  while (m_slots[i].id != 0 && m_slots[i].id != id) i = (i + 1) & mask;
  return i;
}

void CLiveObjectTable::Insert(uint64_t id, CValueObject* value) {
  if (id == 0) return;
  if ((m_count + 1) * 2 > m_slots.size()) Resize(m_slots.empty() ? kMinCapacity : m_slots.size() * 2);
  Slot& slot = m_slots[Probe(id)];
  if (slot.id == 0) ++m_count;
  slot.id = id;
  slot.value = value;
}

CValueObject* CLiveObjectTable::Find(uint64_t id) const {
  if (id == 0 || m_count == 0) return nullptr;
  const Slot& slot = m_slots[Probe(id)];
  return slot.id == id ? slot.value : nullptr;
}

bool CLiveObjectTable::Erase(uint64_t id, const CValueObject* value) {
  if (id == 0 || m_count == 0) return false;
  size_t hole = Probe(id);
  if (m_slots[hole].id != id || m_slots[hole].value != value) return false;
  // Later entries of the same run move back into the hole when their home
  // lies at or before it, so that no probe meets a free slot too early.
  const size_t mask = m_slots.size() - 1;
  for (size_t next = (hole + 1) & mask; m_slots[next].id != 0; next = (next + 1) & mask) {
    const size_t home = Home(m_slots[next].id);
    const bool stays = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
    if (stays) continue;
    m_slots[hole] = m_slots[next];
    hole = next;
  }
  m_slots[hole] = Slot();
  --m_count;
  // A table left mostly empty after a burst of values gives memory back.
  if (m_slots.size() > kMinCapacity && m_count * 8 < m_slots.size()) Resize(m_slots.size() / 2);
  return true;
}

void CLiveObjectTable::Resize(size_t capacity) {
  std::vector<Slot> old(capacity);
  old.swap(m_slots);
  m_shift = 64;
  for (size_t bits = capacity; bits > 1; bits >>= 1) --m_shift;
  for (const Slot& slot : old) {
    if (slot.id != 0) m_slots[Probe(slot.id)] = slot;
  }
}

}  // namespace markvm
