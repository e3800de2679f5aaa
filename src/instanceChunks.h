// Instance nodes of the library's own table live in chunks: arrays of nodes
// that one tracking thread fills for one feature key, from the last slot down
// to the first, so that a list's nodes lie side by side in the order a report
// walks them, and a node costs its 16 bytes and no allocator header.
//
// A chunk counts the slots that still hold it alive: every slot does until its
// node is released or, for a slot never handed out, until the chunk's filler
// gives the rest up. The directory of chunks tells a node that lies in a chunk
// from one made by createInstanceTrackingNode, so that the exported delete
// operations release either kind correctly.
#ifndef PELKO_SRC_INSTANCE_CHUNKS_H
#define PELKO_SRC_INSTANCE_CHUNKS_H

#include <cstdint>
#include <mutex>

#include "tracker.h"

namespace pelko {

struct InstanceChunk {
  std::uint32_t capacity;
  std::uint32_t alive;  // slots not yet released or given up; guarded by the directory lock
  PELKOInstanceTrackingNode* slots() { return reinterpret_cast<PELKOInstanceTrackingNode*>(this + 1); }
  bool holds(const PELKOInstanceTrackingNode* node) { return node >= slots() && node < slots() + capacity; }
};

// A new chunk of `capacity` nodes, entered in the directory; NULL when memory
// runs out.
InstanceChunk* allocateInstanceChunk(std::uint32_t capacity);

// The filler gives up `unused` slots it never handed out.
void giveUpChunkSlots(InstanceChunk* chunk, std::uint32_t unused);

// Releases instance nodes of either kind under one hold of the directory
// lock, remembering the last chunk found: consecutive nodes of a list mostly
// share a chunk, so a whole list costs one lookup per chunk.
class InstanceReleaser {
 public:
  InstanceReleaser();
  ~InstanceReleaser();
  InstanceReleaser(const InstanceReleaser&) = delete;
  InstanceReleaser& operator=(const InstanceReleaser&) = delete;

  void release(PELKOInstanceTrackingNode* node);
  // Releases the list from `node` on; returns how many nodes it released.
  unsigned long long releaseList(PELKOInstanceTrackingNode* node);

 private:
  std::unique_lock<std::mutex> lock_;
  InstanceChunk* last_ = nullptr;
};

// The directory lock, for the fork handlers.
std::mutex& instanceChunkMutex();

}  // namespace pelko

#endif  // PELKO_SRC_INSTANCE_CHUNKS_H
