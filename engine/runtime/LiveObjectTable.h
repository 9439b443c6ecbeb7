// The engine's table of live values by object id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace markvm {

class CValueObject;

// Open addressing with linear probing over a power-of-two array of (id,
// value) slots: an insert or removal allocates nothing unless the table
// grows or shrinks, and a lookup reads adjacent slots only. Ids are handed
// out in sequence and live in long runs, so an id's home slot comes from a
// multiplicative hash: taken as they are they would fill one unbroken run
// of slots that every removal would have to walk. Id 0 marks a free slot.
// Not locked: the engine guards it.
class CLiveObjectTable {
 public:
  // Enters `value` under `id` (not 0, not in the table).
  void Insert(uint64_t id, CValueObject* value);
  // The value under the id; null when none is.
  CValueObject* Find(uint64_t id) const;
  // Removes the entry when `value` is the one under the id; false (and
  // nothing changed) otherwise.
  bool Erase(uint64_t id, const CValueObject* value);
  size_t Size() const { return m_count; }
  size_t Capacity() const { return m_slots.size(); }
  // The slot where the probe for an id starts (the table must hold slots).
  size_t Home(uint64_t id) const { return static_cast<size_t>((id * 0x9E3779B97F4A7C15ull) >> m_shift); }

 private:
  struct Slot {
    uint64_t id = 0;
    CValueObject* value = nullptr;
  };
  static constexpr size_t kMinCapacity = 64;

  // Slot of the id, or of the free slot that ends its probe.
  size_t Probe(uint64_t id) const;
  void Resize(size_t capacity);

  std::vector<Slot> m_slots;
  size_t m_count = 0;
  unsigned m_shift = 64;  // 64 less the bits of the capacity
};

}  // namespace markvm
