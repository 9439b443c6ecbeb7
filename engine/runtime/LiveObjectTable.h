// The engine's table of live values by object id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace markvm {

class CValueObject;

// Ids are handed out in sequence and most values live briefly or in long
// runs, so an id's slot in a power-of-two array is its low bits: values made
// one after another sit side by side, and entering or removing one
// allocates nothing unless the array grows or shrinks (it stays at most half
// full and halves when it is an eighth full). An id whose slot is held by an
// older live id (one a multiple of the array's size before it) waits in a
// side table until the array is resized. Id 0 marks a free slot. Not
// locked: the engine guards it.
class CLiveObjectTable {
 public:
  // Enters `value` under `id` (not 0, not in the table yet).
  void Insert(uint64_t id, CValueObject* value);
  // The value under the id; null when none is.
  CValueObject* Find(uint64_t id) const;
  // Removes the entry when `value` is the one under the id; false (and
  // nothing changed) otherwise.
  bool Erase(uint64_t id, const CValueObject* value);
  size_t Size() const { return m_count; }
  size_t Capacity() const { return m_slots.size(); }
  // Entries that found their slot taken.
  size_t Displaced() const { return m_displaced.size(); }

 private:
  struct Slot {
    uint64_t id = 0;
    CValueObject* value = nullptr;
  };
  static constexpr size_t kMinCapacity = 64;

  Slot& SlotOf(uint64_t id) { return m_slots[static_cast<size_t>(id) & (m_slots.size() - 1)]; }
  const Slot& SlotOf(uint64_t id) const { return m_slots[static_cast<size_t>(id) & (m_slots.size() - 1)]; }
  // Places an entry in its slot, or beside the array when the slot is taken.
  void Place(uint64_t id, CValueObject* value);
  void Resize(size_t capacity);

  std::vector<Slot> m_slots;
  std::unordered_map<uint64_t, CValueObject*> m_displaced;
  size_t m_count = 0;
};

}  // namespace markvm
