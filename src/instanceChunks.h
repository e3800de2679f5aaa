// Instance nodes of the library's own table live in chunks: arrays of nodes
// that the filing of one feature key fills (under the library lock, whichever
// thread folds), from the last slot down to the first, so that a list's nodes
// lie side by side in the order a report walks them, and a node costs its 16
// bytes and no allocator header.
//
// Chunks are carved one after another out of slabs, larger blocks that each
// hold the chunks of many keys. A slab counts the slots that still hold it
// alive: every slot does until its node is released or, for a slot never
// handed out, until the chunk's filler (or, for a slot never carved, the
// carving) gives it up; the slab is freed with its last slot. The directory of
// slabs tells a node that lies in a slab from one made by
// createInstanceTrackingNode, so that the exported delete operations release
// either kind correctly. It holds one entry per slab, not per chunk: a chunk
// costs nothing beyond its slots.
#ifndef PELKO_SRC_INSTANCE_CHUNKS_H
#define PELKO_SRC_INSTANCE_CHUNKS_H

#include <cstdint>
#include "mutex.h"

#include "tracker.h"

namespace pelko {

// Guards the directory of slabs, every slab's count of live slots and the
// slab that chunks are carved from.
extern Mutex gInstanceChunkMutex;

struct InstanceSlab;  // instanceChunks.cpp

// A new chunk of at most `capacity` nodes (itself at most
// ChunkCursor::kLargestChunk) and at least half as many, carved from the
// current slab or from a new one; `capacity` is set to its size. NULL when
// memory runs out, and then nothing changed.
PELKOInstanceTrackingNode* allocateInstanceChunk(std::uint32_t& capacity);

// What a fold knows of the uses of one key it is about to file: how many it
// files in all, and how many of them are still to come, the next one
// included. Zeros: nothing known (uses filed at once, or other keys).
struct FoldShare {
  std::uint32_t total = 0;
  std::uint32_t left = 0;
};

// Where the next node of one feature node's list comes from: its current
// chunk, filled from the last slot down. Chunks start small and double, so
// that rarely used features cost little and busy ones get long runs. A fold
// that knows how many more uses of the key it files cuts the chunk it takes
// to fit them (see fitted), so that a table at rest keeps few slots ready
// that it may never use; the doubling goes on from the chunk's full size.
struct ChunkCursor {
  PELKOInstanceTrackingNode* slots = nullptr;  // the first slot of the current chunk
  std::uint32_t unused = 0;                    // slots not handed out yet; the next is slots[unused - 1]
  std::uint32_t capacity = 0;                  // of the chunk before any cut: where the doubling goes on from

  static constexpr std::uint32_t kFirstChunk = 8;
  static constexpr std::uint32_t kLargestChunk = 256;  // 4 KiB of nodes

  // The slots to ask for, for a chunk of full size `size`: all of them,
  // unless the fold's uses of the key fill less. Then as many as those uses,
  // when the fold files at least half a chunk's worth of the key's uses in
  // all (its chunks in this fold are long runs together); else at least half
  // the full size, so that lists filed by many small folds, a few uses each,
  // still lie in long runs, and the slots left over wait for the next fold.
  static constexpr std::uint32_t fitted(std::uint32_t size, FoldShare share) {
    if (share.left == 0 || share.left >= size) return size;
    const std::uint32_t least = share.total >= size / 2 ? 1 : size / 2;
    return share.left > least ? share.left : least;
  }

  // Makes sure a slot is ready: takes the next chunk when the current one is
  // full, cut to fit the fold's uses of the key. The slab may hand out as
  // few as half the slots asked for. False when memory runs out; the cursor
  // is then as it was.
  bool reserve(FoldShare share = FoldShare{}) {
    if (unused != 0) return true;
    const std::uint32_t grown = slots == nullptr ? kFirstChunk : capacity * 2;
    const std::uint32_t size = grown < kLargestChunk ? grown : kLargestChunk;
    std::uint32_t cut = fitted(size, share);
    PELKOInstanceTrackingNode* fresh = allocateInstanceChunk(cut);
    if (fresh == nullptr) return false;
    slots = fresh;  // the old chunk is full: nothing of it to give up
    capacity = size;
    unused = cut;
    return true;
  }
  // REQUIRES: reserve() returned true since the last take().
  PELKOInstanceTrackingNode* take() { return slots + --unused; }
  PELKOInstanceTrackingNode* peek() const { return unused != 0 ? slots + unused - 1 : nullptr; }
};

// The cursor's owner gives up the slots it never handed out; the cursor is
// empty after.
void releaseCursor(ChunkCursor& cursor);

// Releases instance nodes of either kind under one hold of the directory
// lock, remembering the last slab found: consecutive nodes of a list mostly
// share a slab, so a whole list costs few lookups.
class PELKO_SCOPED_CAPABILITY InstanceReleaser {
 public:
  InstanceReleaser() PELKO_ACQUIRE(gInstanceChunkMutex);
  ~InstanceReleaser() PELKO_RELEASE();
  InstanceReleaser(const InstanceReleaser&) = delete;
  InstanceReleaser& operator=(const InstanceReleaser&) = delete;

  void release(PELKOInstanceTrackingNode* node) PELKO_REQUIRES(gInstanceChunkMutex);
  void release(ChunkCursor& cursor) PELKO_REQUIRES(gInstanceChunkMutex);
  // Gives up the slots of the current slab that no chunk was carved from yet,
  // so that a table released as a whole leaves no slab behind; the next
  // chunk comes from a new slab.
  void releaseUncarved() PELKO_REQUIRES(gInstanceChunkMutex);
  // Releases the list from `node` on; returns how many nodes it released.
  unsigned long long releaseList(PELKOInstanceTrackingNode* node) PELKO_REQUIRES(gInstanceChunkMutex);

 private:
  InstanceSlab* slabOf(const PELKOInstanceTrackingNode* node) PELKO_REQUIRES(gInstanceChunkMutex);
  void drop(InstanceSlab* slab, std::uint32_t slots) PELKO_REQUIRES(gInstanceChunkMutex);

  MutexLock lock_;
  InstanceSlab* last_ = nullptr;  // the slab of the last node released, while it stays
};

}  // namespace pelko

// Test-only hook, not exported from the shared object: the slabs the library
// holds now, so that tests can prove that releasing every node frees them.
extern "C" long pelkoTestLiveInstanceSlabs(void);
// Test-only hook too: the slots that chunks hold now, their nodes and the
// slots kept ready for the next uses, so that tests can see how chunks are cut.
extern "C" long long pelkoTestHeldInstanceSlots(void);

#endif  // PELKO_SRC_INSTANCE_CHUNKS_H
