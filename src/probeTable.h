// An open-addressed hash table of small slots, for the library's indexes.
#ifndef PELKO_SRC_PROBE_TABLE_H
#define PELKO_SRC_PROBE_TABLE_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "alloc.h"

namespace pelko {

// A linearly probed table of trivially copyable slots, with one tag byte per
// slot beside them: 0 for a free slot, otherwise eight bits of the slot's
// hash with the top bit set. Probes test the small tag array first and touch
// a slot only when its tag matches. A Slot gives its home (its full hash).
// Grows to keep at most three quarters of the slots in use.
template <typename Slot>
class ProbeTable {
 public:
  ProbeTable() = default;
  ProbeTable(const ProbeTable&) = delete;
  ProbeTable& operator=(const ProbeTable&) = delete;
  ~ProbeTable() { std::free(slots_); }

  // The first slot with this hash for which match(slot) holds.
  template <typename Match>
  Slot* find(std::size_t hash, Match match) const {
    if (size_ == 0) return nullptr;
    const std::uint8_t tag = tagOf(hash);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      if (tags_[i] == 0) return nullptr;
      if (tags_[i] == tag && match(slots_[i])) return &slots_[i];
    }
  }

  // Makes room for one more slot. Throws std::bad_alloc; the table is then
  // as it was.
  void reserveOne() {
    if ((size_ + 1) * 4 <= capacity() * 3) return;
    std::size_t grown = capacity() == 0 ? 16 : capacity() * 2;
    if (grown > static_cast<std::size_t>(-1) / 2 / (sizeof(Slot) + 1)) throw std::bad_alloc();
    // Slots and tags share one block.
    Slot* fresh = static_cast<Slot*>(allocateZeroed(grown, sizeof(Slot) + 1));
    if (fresh == nullptr) throw std::bad_alloc();
    Slot* old = slots_;
    const std::uint8_t* oldTags = tags_;
    std::size_t oldCapacity = capacity();
    slots_ = fresh;
    tags_ = reinterpret_cast<std::uint8_t*>(fresh + grown);
    mask_ = grown - 1;
    for (std::size_t i = 0; i < oldCapacity; ++i)
      if (oldTags[i] != 0) place(old[i]);
    std::free(old);
  }

  // REQUIRES: reserveOne() since the last insertion; then nothing can fail.
  void insert(const Slot& s) {
    place(s);
    ++size_;
  }

  // Removes the slot and moves later slots of its probe run back, so that
  // every remaining slot stays reachable from its home.
  void erase(Slot* s) {
    std::size_t hole = static_cast<std::size_t>(s - slots_);
    for (std::size_t i = (hole + 1) & mask_; tags_[i] != 0; i = (i + 1) & mask_) {
      std::size_t home = slots_[i].home() & mask_;
      // Moves when its home does not lie cyclically in (hole, i].
      if (((i - home) & mask_) >= ((i - hole) & mask_)) {
        slots_[hole] = slots_[i];
        tags_[hole] = tags_[i];
        hole = i;
      }
    }
    slots_[hole] = Slot{};
    tags_[hole] = 0;
    --size_;
  }

  // Calls visit(slot) for every slot; visit returns true to erase it (erase
  // reads only the homes of the slots after it, so visit may release what
  // the erased slot points to). A slot may be visited twice when erasing
  // moves it, so visit must give the same answer again.
  template <typename Visit>
  void sweep(Visit visit) {
    for (std::size_t i = 0; i < capacity();) {
      if (tags_[i] != 0 && visit(slots_[i]))
        erase(&slots_[i]);  // slot i now holds a later slot, or is free
      else
        ++i;
    }
  }

  // Drops every slot and releases the array.
  void clear() {
    std::free(slots_);
    slots_ = nullptr;
    tags_ = nullptr;
    mask_ = static_cast<std::size_t>(-1);
    size_ = 0;
  }

 private:
  static std::uint8_t tagOf(std::size_t hash) { return static_cast<std::uint8_t>(hash >> 56 | 0x80); }
  std::size_t capacity() const { return slots_ == nullptr ? 0 : mask_ + 1; }
  void place(const Slot& s) {
    const std::size_t hash = s.home();
    std::size_t i = hash & mask_;
    while (tags_[i] != 0) i = (i + 1) & mask_;
    slots_[i] = s;
    tags_[i] = tagOf(hash);
  }

  Slot* slots_ = nullptr;
  std::uint8_t* tags_ = nullptr;
  std::size_t mask_ = static_cast<std::size_t>(-1);
  std::size_t size_ = 0;
};

}  // namespace pelko

#endif  // PELKO_SRC_PROBE_TABLE_H
