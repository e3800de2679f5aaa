// The index beside the registry and the tracking table: one entry per feature
// code that is registered or has feature nodes in the live tracking table.
// It makes registration tests, application-name lookups and the filing of a
// use cost one hash lookup, whatever the lengths of the lists. The lists stay
// the source of truth for order and content; the index only points into them.
//
// REQUIRES: the library lock is held for every call.
#ifndef PELKO_SRC_CODE_INDEX_H
#define PELKO_SRC_CODE_INDEX_H

#include <cstddef>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "alloc.h"
#include "pelkoAPIs.h"

namespace pelko {

// One feature node of the live tracking table, by its interface and operation.
struct FeatureSlot {
  int interfaceCode;
  int opCode;
  PELKOFeatureTrackingNode* node;
};

struct CodeEntry {
  char* code = nullptr;                              // the entry's own copy; the map key points into it
  PELKOFeatureObjectRecord* registration = nullptr;  // NULL when not registered
  // The list link that points at `registration` (the registry head or the
  // mNext of the record in front of it), so that removal needs no walk.
  PELKOFeatureObjectRecord** link = nullptr;
  std::vector<FeatureSlot, Allocator<FeatureSlot>> slots;  // usually <= 10

  PELKOFeatureTrackingNode* findNode(int interfaceCode, int opCode) const {
    for (const FeatureSlot& s : slots)
      if (s.interfaceCode == interfaceCode && s.opCode == opCode) return s.node;
    return nullptr;
  }
};

class CodeIndex {
 public:
  CodeEntry* find(std::string_view code) {
    auto it = map_.find(code);
    return it == map_.end() ? nullptr : &it->second;
  }

  // Throws std::bad_alloc; then the index is as it was.
  CodeEntry& findOrCreate(std::string_view code) {
    if (CodeEntry* e = find(code)) return *e;
    char* copy = copyBytes(code.data(), code.size());
    if (copy == nullptr) throw std::bad_alloc();
    try {
      CodeEntry& e = map_.emplace(std::string_view(copy, code.size()), CodeEntry{}).first->second;
      e.code = copy;
      return e;
    } catch (...) {
      std::free(copy);
      throw;
    }
  }

  // Drops the entry once it neither is registered nor has feature nodes.
  void dropIfUnused(CodeEntry& e) {
    if (e.registration != nullptr || !e.slots.empty()) return;
    char* copy = e.code;
    map_.erase(std::string_view(copy));
    std::free(copy);
  }

  // The registry was released: no entry is registered any more.
  void forgetRegistrations() {
    forEachThenDrop([](CodeEntry& e) {
      e.registration = nullptr;
      e.link = nullptr;
    });
  }

  // The tracking table was released: no entry has feature nodes any more.
  void forgetTracking() {
    forEachThenDrop([](CodeEntry& e) { decltype(e.slots)().swap(e.slots); });
  }

 private:
  template <typename F>
  void forEachThenDrop(F change) {
    for (auto it = map_.begin(); it != map_.end();) {
      change(it->second);
      if (it->second.registration == nullptr && it->second.slots.empty()) {
        char* copy = it->second.code;
        it = map_.erase(it);
        std::free(copy);
      } else {
        ++it;
      }
    }
  }

  using Map = std::unordered_map<std::string_view, CodeEntry, std::hash<std::string_view>,
                                 std::equal_to<std::string_view>,
                                 Allocator<std::pair<const std::string_view, CodeEntry>>>;
  Map map_;
};

}  // namespace pelko

#endif  // PELKO_SRC_CODE_INDEX_H
