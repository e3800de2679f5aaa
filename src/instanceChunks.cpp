// Slabs of instance nodes, the chunks carved from them, and the directory
// that finds the slab of a node.
#include "instanceChunks.h"

#include <cstdlib>
#include <functional>
#include <map>
#include <new>

#include "alloc.h"
#include "noDestructor.h"

namespace pelko {

// A slab: this header, then `capacity` node slots. Chunks are carved from the
// top down, one after another, whichever keys ask for them.
struct InstanceSlab {
  std::uint32_t capacity;
  std::uint32_t alive PELKO_GUARDED_BY(gInstanceChunkMutex);  // slots not released nor given up
  std::uint64_t padding;  // keeps the slots 16-byte aligned, as malloc's blocks are
  PELKOInstanceTrackingNode* slots() { return reinterpret_cast<PELKOInstanceTrackingNode*>(this + 1); }
  bool holds(const PELKOInstanceTrackingNode* node) { return node >= slots() && node < slots() + capacity; }
};
static_assert(sizeof(InstanceSlab) == 16, "the header keeps the slots 16-byte aligned");

namespace {

// Slabs grow with the table: a new slab holds as many slots as the live slabs
// together, at least the chunk asked for (so that a small table costs what
// its chunks do) and at most 4,096 nodes (64 KiB, so that the directory stays
// small while a slab still goes soon once its nodes are released).
constexpr std::uint32_t kLargestSlab = 4096;
static_assert(ChunkCursor::kLargestChunk <= kLargestSlab, "a slab holds the largest chunk");

// Slabs by the address of their first slot, and the slab chunks are carved
// from: its slots [0, uncarved) are not carved yet.
struct Slabs {
  std::map<std::uintptr_t, InstanceSlab*, std::less<std::uintptr_t>,
           Allocator<std::pair<const std::uintptr_t, InstanceSlab*>>>
      directory;
  std::uint64_t liveSlots = 0;  // the capacities of the slabs in the directory
  InstanceSlab* carving = nullptr;
  std::uint32_t uncarved = 0;
};

// Never destroyed: nodes may be released from exit handlers.
Slabs& slabs() PELKO_REQUIRES(gInstanceChunkMutex) {
  static NoDestructor<Slabs> s;
  return s.get();
}

std::uintptr_t addressOf(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

InstanceSlab* findSlab(const PELKOInstanceTrackingNode* node) PELKO_REQUIRES(gInstanceChunkMutex) {
  auto& d = slabs().directory;
  auto it = d.upper_bound(addressOf(node));
  if (it == d.begin()) return nullptr;
  InstanceSlab* slab = (--it)->second;
  return slab->holds(node) ? slab : nullptr;
}

// Gives up `n` slots of the slab; frees it with its last.
void dropSlots(InstanceSlab* slab, std::uint32_t n) PELKO_REQUIRES(gInstanceChunkMutex) {
  slab->alive -= n;
  if (slab->alive != 0) return;
  Slabs& s = slabs();
  s.directory.erase(addressOf(slab->slots()));
  s.liveSlots -= slab->capacity;
  std::free(slab);
}

// The current slab's slots that no chunk was carved from go; chunks come
// from a new slab next.
void giveUpUncarved() PELKO_REQUIRES(gInstanceChunkMutex) {
  Slabs& s = slabs();
  InstanceSlab* slab = s.carving;
  const std::uint32_t n = s.uncarved;
  s.carving = nullptr;
  s.uncarved = 0;
  if (slab != nullptr && n != 0) dropSlots(slab, n);
}

// A new slab for chunks of at least `chunk` nodes, entered in the directory;
// NULL when memory runs out, and then nothing changed.
InstanceSlab* newSlab(std::uint32_t chunk) PELKO_REQUIRES(gInstanceChunkMutex) {
  Slabs& s = slabs();
  std::uint64_t want = s.liveSlots < kLargestSlab ? s.liveSlots : kLargestSlab;
  if (want < chunk) want = chunk;
  const auto capacity = static_cast<std::uint32_t>(want);
  void* block = allocate(sizeof(InstanceSlab) + std::size_t{capacity} * sizeof(PELKOInstanceTrackingNode));
  if (block == nullptr) return nullptr;
  auto* slab = new (block) InstanceSlab{capacity, capacity, 0};
  try {  // chunks are taken while folding, where running out is an outcome
    s.directory.emplace(addressOf(slab->slots()), slab);
  } catch (const std::bad_alloc&) {
    std::free(block);
    return nullptr;
  }
  s.liveSlots += capacity;
  return slab;
}

}  // namespace

Mutex gInstanceChunkMutex;

PELKOInstanceTrackingNode* allocateInstanceChunk(std::uint32_t& capacity) {
  MutexLock lock(gInstanceChunkMutex);
  Slabs& s = slabs();
  // The current slab's last slots are the chunk when they are at least half
  // of what was asked: given up instead, they would be lost until the slab
  // goes (chunks cut to fit come in any size, and would leave some at the
  // end of most slabs).
  if (s.uncarved < capacity && s.uncarved * 2 >= capacity) capacity = s.uncarved;
  if (s.uncarved < capacity) {
    InstanceSlab* fresh = newSlab(capacity);
    if (fresh == nullptr) return nullptr;
    giveUpUncarved();  // too few to be the chunk asked for
    s.carving = fresh;
    s.uncarved = fresh->capacity;
  }
  s.uncarved -= capacity;
  PELKOInstanceTrackingNode* chunk = s.carving->slots() + s.uncarved;
  if (s.uncarved == 0) s.carving = nullptr;  // its every slot now belongs to a chunk
  return chunk;
}

void releaseCursor(ChunkCursor& cursor) {
  if (cursor.slots != nullptr && cursor.unused != 0) {
    MutexLock lock(gInstanceChunkMutex);
    dropSlots(findSlab(cursor.slots), cursor.unused);
  }
  cursor = ChunkCursor{};
}

InstanceReleaser::InstanceReleaser() : lock_(gInstanceChunkMutex) {}
InstanceReleaser::~InstanceReleaser() = default;

InstanceSlab* InstanceReleaser::slabOf(const PELKOInstanceTrackingNode* node) {
  return last_ != nullptr && last_->holds(node) ? last_ : findSlab(node);
}

void InstanceReleaser::drop(InstanceSlab* slab, std::uint32_t slots) {
  // The slab may go with these slots; remember it only while it stays.
  last_ = slab->alive > slots ? slab : nullptr;
  dropSlots(slab, slots);
}

void InstanceReleaser::release(ChunkCursor& cursor) {
  if (cursor.slots != nullptr && cursor.unused != 0) drop(slabOf(cursor.slots), cursor.unused);
  cursor = ChunkCursor{};
}

void InstanceReleaser::releaseUncarved() {
  if (last_ == slabs().carving) last_ = nullptr;
  giveUpUncarved();
}

void InstanceReleaser::release(PELKOInstanceTrackingNode* node) {
  InstanceSlab* slab = slabOf(node);
  if (slab == nullptr) {
    std::free(node);  // made by createInstanceTrackingNode
    return;
  }
  drop(slab, 1);
}

unsigned long long InstanceReleaser::releaseList(PELKOInstanceTrackingNode* node) {
  unsigned long long n = 0;
  while (node != nullptr) {
    PELKOInstanceTrackingNode* next = node->mNext;
    release(node);
    node = next;
    ++n;
  }
  return n;
}

}  // namespace pelko

extern "C" long pelkoTestLiveInstanceSlabs(void) {
  pelko::MutexLock lock(pelko::gInstanceChunkMutex);
  return static_cast<long>(pelko::slabs().directory.size());
}

extern "C" long long pelkoTestHeldInstanceSlots(void) {
  pelko::MutexLock lock(pelko::gInstanceChunkMutex);
  const auto& s = pelko::slabs();
  long long alive = 0;
  for (const auto& entry : s.directory) alive += entry.second->alive;
  return alive - s.uncarved;
}
