// The index beside the registry and the tracking table: one entry per feature
// code that is registered or has feature nodes in the live tracking table,
// each with the feature nodes of its code in the live table. It makes registration
// tests, application-name lookups and the filing of a use cost one hash
// lookup, whatever the lengths of the lists. The lists stay the source of
// truth for order and content; the index only points into them.
//
// The codes are kept in an open-addressed array probed linearly, and an
// entry holds its code and the nodes of the usual interfaces and operations
// in one block: filing a use into an existing feature node touches one tag,
// one slot, one entry and the node, which keeps it fast when the table is far
// larger than the caches.
//
// REQUIRES: the library lock is held for every call.
#ifndef PELKO_SRC_CODE_INDEX_H
#define PELKO_SRC_CODE_INDEX_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "alloc.h"
#include "instanceChunks.h"
#include "libraryLock.h"
#include "pelkoAPIs.h"
#include "probeTable.h"

namespace pelko {

// A random value of this process (codeIndex.cpp).
std::uint64_t randomHashSeed();

// The interfaces kPGUI..kPNONE with the operations kREAD and kWRITE are the
// usual ones: their feature nodes sit in the entry itself, at commonKey();
// nodes of other pairs are kept in the index's node table.
constexpr int kCommonInterfaces = kPNONE + 1;
constexpr int kCommonOperations = kWRITE + 1;
constexpr std::uint32_t kCommonKeys = kCommonInterfaces * kCommonOperations;
constexpr bool isCommon(int interfaceCode, int opCode) {
  return interfaceCode >= 0 && interfaceCode < kCommonInterfaces && opCode >= 0 && opCode < kCommonOperations;
}
// The place of a usual pair among the entry's keys. REQUIRES: isCommon().
constexpr std::uint32_t commonKey(int interfaceCode, int opCode) {
  return static_cast<std::uint32_t>(interfaceCode * kCommonOperations + opCode);
}
// The pair of a usual key; the inverse of commonKey().
constexpr int interfaceOfKey(std::uint32_t key) { return static_cast<int>(key / kCommonOperations); }
constexpr int operationOfKey(std::uint32_t key) { return static_cast<int>(key % kCommonOperations); }

// An entry of the index. Why it is kept (its registration, its feature nodes,
// the stages' pins) is private: only the index changes it, and the index
// frees the entry in the call that clears the last reason.
class CodeEntry {
 public:
  struct Tail {
    // Per common key: its feature node and the chunk its instance nodes come
    // from, side by side, since filing a use reads both.
    struct Key {
      PELKOFeatureTrackingNode* node;
      ChunkCursor cursor;
    };
    Key common[kCommonKeys];
    std::size_t hash;
    CodeEntry* entry;  // the entry this tail belongs to

   private:
    friend class CodeIndex;
    // The list link that points at the registration (the registry head or
    // the mNext of the record in front of it), so that removal needs no walk.
    PELKOFeatureObjectRecord** link;
    // Tracking threads that keep this entry in their own code tables; the
    // entry stays while any does, so that their staged uses never dangle.
    std::uint32_t pins;
  };

  static std::size_t tailOffset(std::size_t length) {
    return (length + 1 + alignof(Tail) - 1) / alignof(Tail) * alignof(Tail);
  }
  static std::size_t blockSize(std::size_t length) {
    return sizeof(CodeEntry) + tailOffset(length) + sizeof(Tail);
  }

  char* text() { return reinterpret_cast<char*>(this + 1); }
  const char* text() const { return reinterpret_cast<const char*>(this + 1); }
  std::string_view key() const { return std::string_view(text(), length_); }
  Tail& tail() { return *reinterpret_cast<Tail*>(text() + tailOffset(length_)); }
  const Tail& tail() const { return *reinterpret_cast<const Tail*>(text() + tailOffset(length_)); }
  // The code's registration, or NULL when it is not registered.
  PELKOFeatureObjectRecord* registration() const { return registration_; }

 private:
  friend class CodeIndex;

  // The fields that filing a use reads come first, then (in the same block)
  // the code's text and the Tail, so that a lookup's key compare,
  // registration test and node lookup read neighbouring bytes.
  std::uint32_t length_ = 0;
  std::uint32_t nodes_ = 0;                           // feature nodes of this code in the live table
  PELKOFeatureObjectRecord* registration_ = nullptr;  // NULL when not registered
};

class CodeIndex {
 public:
  // A fast hash of a short byte string, eight bytes at a time; the final mix
  // makes every bit depend on every input bit, since the table uses both the
  // low bits (home slot) and the high bits (slot tag). Seeded once per
  // process, so that codes chosen offline cannot all land in one probe run.
  static std::size_t hashOf(std::string_view code) {
    const char* p = code.data();
    std::size_t n = code.size();
    std::uint64_t h = hashSeed() ^ n;
    for (; n >= 8; p += 8, n -= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      h = (h ^ w) * 0xFF51AFD7ED558CCDULL;
      h ^= h >> 32;
    }
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0xC4CEB9FE1A85EC53ULL;
    h ^= h >> 29;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 32;
    return static_cast<std::size_t>(h);
  }

  CodeEntry* find(std::string_view code) { return find(code, hashOf(code)); }
  CodeEntry* find(std::string_view code, std::size_t hash) {
    CodeSlot* s = codes_.find(hash, [&](const CodeSlot& c) { return c.entry->key() == code; });
    return s == nullptr ? nullptr : s->entry;
  }

  // Throws std::bad_alloc; then the index is as it was.
  CodeEntry& findOrCreate(std::string_view code) {
    const std::size_t hash = hashOf(code);
    if (CodeEntry* e = find(code, hash)) return *e;
    if (code.size() > UINT32_MAX) throw std::bad_alloc();
    codes_.reserveOne();
    void* block = allocateZeroed(CodeEntry::blockSize(code.size()), 1);
    if (block == nullptr) throw std::bad_alloc();
    CodeEntry* e = new (block) CodeEntry();
    e->length_ = static_cast<std::uint32_t>(code.size());
    if (!code.empty()) std::memcpy(e->text(), code.data(), code.size());
    new (&e->tail()) CodeEntry::Tail();
    e->tail().hash = hash;
    e->tail().entry = e;
    codes_.insert(CodeSlot{e});
    return *e;
  }

  // Registers the entry's code: `record` now stands where `link` points.
  void registerEntry(CodeEntry& e, PELKOFeatureObjectRecord* record, PELKOFeatureObjectRecord** link) {
    e.registration_ = record;
    e.tail().link = link;
  }
  // The list link that points at the entry's registration.
  PELKOFeatureObjectRecord** linkOf(const CodeEntry& e) const { return e.tail().link; }
  // The record in front of the registration moved: its mNext is at `link`.
  void relink(CodeEntry& e, PELKOFeatureObjectRecord** link) { e.tail().link = link; }
  // The code is no longer registered; drops the entry when that was its last
  // reason to stay.
  void unregister(CodeEntry& e) {
    e.registration_ = nullptr;
    e.tail().link = nullptr;
    dropIfUnused(e);
  }

  // The feature node of the entry's code under an interface and operation,
  // or NULL.
  PELKOFeatureTrackingNode* findNode(const CodeEntry& e, int interfaceCode, int opCode) const {
    if (isCommon(interfaceCode, opCode)) return e.tail().common[commonKey(interfaceCode, opCode)].node;
    NodeSlot* s = findNodeSlot(e, interfaceCode, opCode);
    return s == nullptr ? nullptr : s->node;
  }

  // The chunk cursor of the entry's feature node under an interface and
  // operation. REQUIRES: findNode() gives a node for them.
  ChunkCursor& cursorOf(CodeEntry& e, int interfaceCode, int opCode) {
    if (isCommon(interfaceCode, opCode)) return e.tail().common[commonKey(interfaceCode, opCode)].cursor;
    return findNodeSlot(e, interfaceCode, opCode)->cursor;
  }

  // Room for one more feature node under this interface and operation.
  // Throws std::bad_alloc; then the index is as it was.
  void reserveNode(int interfaceCode, int opCode) {
    if (!isCommon(interfaceCode, opCode)) nodes_.reserveOne();
  }

  // REQUIRES: reserveNode() for this interface and operation since the last
  // addNode, and no node yet for this key; then nothing can fail.
  void addNode(CodeEntry& e, int interfaceCode, int opCode, PELKOFeatureTrackingNode* node) {
    if (isCommon(interfaceCode, opCode))
      e.tail().common[commonKey(interfaceCode, opCode)].node = node;
    else
      nodes_.insert(
          NodeSlot{nodeHash(&e, interfaceCode, opCode), interfaceCode, opCode, &e, node, ChunkCursor{}});
    ++e.nodes_;
  }

  // Forgets the feature node of this key when the index holds it; the node
  // itself stays the caller's to release.
  void removeNode(CodeEntry& e, int interfaceCode, int opCode, const PELKOFeatureTrackingNode* node) {
    if (isCommon(interfaceCode, opCode)) {
      CodeEntry::Tail::Key& key = e.tail().common[commonKey(interfaceCode, opCode)];
      if (key.node != node) return;
      key.node = nullptr;
      releaseCursor(key.cursor);
    } else {
      NodeSlot* s = findNodeSlot(e, interfaceCode, opCode);
      if (s == nullptr || s->node != node) return;
      releaseCursor(s->cursor);
      nodes_.erase(s);
    }
    --e.nodes_;
    dropIfUnused(e);
  }

  void pin(CodeEntry& e) { ++e.tail().pins; }
  void unpin(CodeEntry& e) {
    --e.tail().pins;
    dropIfUnused(e);
  }

  // The registry was released: no entry is registered any more.
  void forgetRegistrations() {
    codes_.sweep([](CodeSlot& s) {
      s.entry->registration_ = nullptr;
      s.entry->tail().link = nullptr;
      return release(s.entry);
    });
  }

  // The lists are read anew (the host may have changed them): the entries
  // forget their feature nodes but keep each usual key's chunk cursor, so
  // that the node the key gets again goes on filling its chunk. REQUIRES:
  // settleNodes() once the nodes are added again.
  void detachNodes() {
    InstanceReleaser releaser;
    // The lambdas run inside this function's hold of the chunk lock.
    nodes_.sweep([&](NodeSlot& s) PELKO_NO_THREAD_SAFETY_ANALYSIS {
      releaser.release(s.cursor);
      return true;
    });
    nodes_.clear();
    codes_.sweep([](CodeSlot& s) {
      s.entry->nodes_ = 0;
      for (CodeEntry::Tail::Key& key : s.entry->tail().common) key.node = nullptr;
      return false;
    });
  }

  // Gives up the cursors of keys that got no node again, and drops the
  // entries no longer in use.
  void settleNodes() {
    InstanceReleaser releaser;
    codes_.sweep([&](CodeSlot& s) PELKO_NO_THREAD_SAFETY_ANALYSIS {
      for (CodeEntry::Tail::Key& key : s.entry->tail().common)
        if (key.node == nullptr) releaser.release(key.cursor);
      return release(s.entry);
    });
  }

  // The tracking table was released: no entry has feature nodes any more,
  // and their chunks' unused slots go, with the slots of the current slab
  // that no chunk was carved from.
  void forgetTracking() {
    detachNodes();
    settleNodes();
    InstanceReleaser releaser;
    releaser.releaseUncarved();
  }

 private:
  struct CodeSlot {
    CodeEntry* entry;

    std::size_t home() const { return entry->tail().hash; }
  };

  struct NodeSlot {
    std::size_t hash;
    int interfaceCode;
    int opCode;
    CodeEntry* entry;
    PELKOFeatureTrackingNode* node;
    ChunkCursor cursor;

    std::size_t home() const { return hash; }
  };

  NodeSlot* findNodeSlot(const CodeEntry& e, int interfaceCode, int opCode) const {
    return nodes_.find(nodeHash(&e, interfaceCode, opCode), [&](const NodeSlot& n) {
      return n.entry == &e && n.interfaceCode == interfaceCode && n.opCode == opCode;
    });
  }

  static bool inUse(const CodeEntry& e) {
    return e.registration_ != nullptr || e.nodes_ != 0 || e.tail().pins != 0;
  }

  // Drops the entry once it is neither registered nor pinned and has no
  // feature nodes.
  void dropIfUnused(CodeEntry& e) {
    if (inUse(e)) return;
    CodeEntry* target = &e;
    codes_.erase(codes_.find(e.tail().hash, [&](const CodeSlot& c) { return c.entry == target; }));
    std::free(target);
  }

  // Frees an entry that is not in use; true when it did.
  static bool release(CodeEntry* e) {
    if (inUse(*e)) return false;
    std::free(e);
    return true;
  }

  static std::size_t nodeHash(const CodeEntry* e, int interfaceCode, int opCode) {
    std::uint64_t h =
        e->tail().hash ^ ((static_cast<std::uint64_t>(static_cast<std::uint32_t>(interfaceCode)) << 32 |
                           static_cast<std::uint32_t>(opCode)) *
                          0x9E3779B97F4A7C15ULL);
    h ^= h >> 33;  // the final mix of MurmurHash3, so that the low bits depend on all of them
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
  }

  // Fixed at the first use and for the life of the process: stored hashes
  // must stay valid.
  static std::uint64_t hashSeed() {
    static const std::uint64_t seed = randomHashSeed();
    return seed;
  }

  ProbeTable<CodeSlot> codes_;
  ProbeTable<NodeSlot> nodes_;
};

// The index of the process (codeIndex.cpp). Entries are the index's own: it
// frees an entry in the very call that clears the last reason to keep it
// (a registration, a feature node in the table, a stage's pin), and nothing
// else ever frees one.
CodeIndex& codeIndex() PELKO_REQUIRES(gLibraryMutex);

}  // namespace pelko

#endif  // PELKO_SRC_CODE_INDEX_H
