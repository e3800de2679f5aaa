// Instance nodes of the library's own table live in chunks: arrays of nodes
// that the filing of one feature key fills (under the library lock, whichever
// thread folds), from the last slot down to the first, so that a list's nodes
// lie side by side in the order a report walks them, and a node costs its 16
// bytes and no allocator header.
//
// A chunk counts the slots that still hold it alive: every slot does until its
// node is released or, for a slot never handed out, until the chunk's filler
// gives the rest up. The directory of chunks tells a node that lies in a chunk
// from one made by createInstanceTrackingNode, so that the exported delete
// operations release either kind correctly.
#ifndef PELKO_SRC_INSTANCE_CHUNKS_H
#define PELKO_SRC_INSTANCE_CHUNKS_H

#include <cstdint>
#include "mutex.h"

#include "tracker.h"

namespace pelko {

// Guards the directory of chunks and every chunk's count of live slots.
extern Mutex gInstanceChunkMutex;

struct InstanceChunk {
  std::uint32_t capacity;
  std::uint32_t alive PELKO_GUARDED_BY(gInstanceChunkMutex);  // slots not yet released or given up
  PELKOInstanceTrackingNode* slots() { return reinterpret_cast<PELKOInstanceTrackingNode*>(this + 1); }
  bool holds(const PELKOInstanceTrackingNode* node) { return node >= slots() && node < slots() + capacity; }
};

// A new chunk of `capacity` nodes, entered in the directory; NULL when memory
// runs out.
InstanceChunk* allocateInstanceChunk(std::uint32_t capacity);

// Where the next node of one feature node's list comes from: its current
// chunk, filled from the last slot down. Chunks start small and double, so
// that rarely used features cost little and busy ones get long runs.
struct ChunkCursor {
  InstanceChunk* chunk = nullptr;
  std::uint32_t unused = 0;    // slots not handed out yet; the next is slots()[unused - 1]
  std::uint32_t capacity = 0;  // of the chunk

  static constexpr std::uint32_t kFirstChunk = 8;
  static constexpr std::uint32_t kLargestChunk = 256;  // 4 KiB of nodes

  // Makes sure a slot is there, taking a new chunk when the current one is
  // full. False when memory runs out; the cursor is then as it was.
  bool reserve() {
    if (unused != 0) return true;
    const std::uint32_t grown = chunk == nullptr ? kFirstChunk : capacity * 2;
    const std::uint32_t size = grown < kLargestChunk ? grown : kLargestChunk;
    InstanceChunk* fresh = allocateInstanceChunk(size);
    if (fresh == nullptr) return false;
    chunk = fresh;  // the old one is full: nothing of it to give up
    capacity = unused = size;
    return true;
  }
  // REQUIRES: reserve() returned true since the last take().
  PELKOInstanceTrackingNode* take() { return chunk->slots() + --unused; }
  PELKOInstanceTrackingNode* peek() const { return unused != 0 ? chunk->slots() + unused - 1 : nullptr; }
};

// The cursor's owner gives up the slots it never handed out; the cursor is
// empty after.
void releaseCursor(ChunkCursor& cursor);

// Releases instance nodes of either kind under one hold of the directory
// lock, remembering the last chunk found: consecutive nodes of a list mostly
// share a chunk, so a whole list costs one lookup per chunk.
class PELKO_SCOPED_CAPABILITY InstanceReleaser {
 public:
  InstanceReleaser() PELKO_ACQUIRE(gInstanceChunkMutex);
  ~InstanceReleaser() PELKO_RELEASE();
  InstanceReleaser(const InstanceReleaser&) = delete;
  InstanceReleaser& operator=(const InstanceReleaser&) = delete;

  void release(PELKOInstanceTrackingNode* node) PELKO_REQUIRES(gInstanceChunkMutex);
  void release(ChunkCursor& cursor) PELKO_REQUIRES(gInstanceChunkMutex);
  // Releases the list from `node` on; returns how many nodes it released.
  unsigned long long releaseList(PELKOInstanceTrackingNode* node) PELKO_REQUIRES(gInstanceChunkMutex);

 private:
  MutexLock lock_;
  InstanceChunk* last_ = nullptr;
};

}  // namespace pelko

#endif  // PELKO_SRC_INSTANCE_CHUNKS_H
