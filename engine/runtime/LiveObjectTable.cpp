/*
 * Maps object ids to value pointers it never deletes; an id sits in its array slot or in the side
 * map, not both. Insert, Find and Erase try the slot first, then the map, and m_count covers both.
 * Resize empties both and places every entry anew.
 */
#include "runtime/LiveObjectTable.h"

namespace markvm {

void CLiveObjectTable::Place(uint64_t id, CValueObject* value) {
  Slot& slot = SlotOf(id);
  if (slot.id == 0) {
    slot.id = id;
    slot.value = value;
  } else {
    m_displaced[id] = value;
  }
}

void CLiveObjectTable::Insert(uint64_t id, CValueObject* value) {
  if (id == 0) return;
  if (m_slots.empty()) Resize(kMinCapacity);
  // An id already there only changes its value, where it is.
  Slot& slot = SlotOf(id);
  if (slot.id == id) {
    slot.value = value;
    return;
  }
  // Erase frees a slot without moving a displaced id back, so an id can be in the map while its
  // slot is free.
  if (!m_displaced.empty()) {
    auto it = m_displaced.find(id);
    if (it != m_displaced.end()) {
      it->second = value;
      return;
    }
  }
  // The 33rd entry doubles 64 slots to 128, and `slot` is stale from then on.
  if ((m_count + 1) * 2 > m_slots.size()) Resize(m_slots.size() * 2);
  Place(id, value);
  ++m_count;
}

CValueObject* CLiveObjectTable::Find(uint64_t id) const {
  if (id == 0 || m_count == 0) return nullptr;
  const Slot& slot = SlotOf(id);
  if (slot.id == id) return slot.value;
  if (m_displaced.empty()) return nullptr;
  auto it = m_displaced.find(id);
  return it == m_displaced.end() ? nullptr : it->second;
}

bool CLiveObjectTable::Erase(uint64_t id, const CValueObject* value) {
  if (id == 0 || m_count == 0) return false;
  Slot& slot = SlotOf(id);
  if (slot.id == id) {
    if (slot.value != value) return false;
    slot = Slot();
  } else {
    auto it = m_displaced.find(id);
    if (it == m_displaced.end() || it->second != value) return false;
    m_displaced.erase(it);
  }
  --m_count;
  // A table left mostly empty after a burst of values gives memory back.
  if (m_slots.size() > kMinCapacity && m_count * 8 < m_slots.size()) Resize(m_slots.size() / 2);
  return true;
}

void CLiveObjectTable::Resize(size_t capacity) {
  std::vector<Slot> old(capacity);
  old.swap(m_slots);
  std::unordered_map<uint64_t, CValueObject*> displaced;
  displaced.swap(m_displaced);
  // Ids 5 and 69 share slot 5 of 64 but part at 128.
  for (const Slot& slot : old) {
    if (slot.id != 0) Place(slot.id, slot.value);
  }
  for (const auto& entry : displaced) Place(entry.first, entry.second);
}

}  // namespace markvm
