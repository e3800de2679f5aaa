// Chunks of instance nodes and the directory that finds the chunk of a node.
#include "instanceChunks.h"

#include <cstdlib>
#include <functional>
#include <map>

#include "alloc.h"
#include "noDestructor.h"

namespace pelko {
namespace {

// Chunks by the address of their first slot.
using Directory = std::map<std::uintptr_t, InstanceChunk*, std::less<std::uintptr_t>,
                           Allocator<std::pair<const std::uintptr_t, InstanceChunk*>>>;

// Never destroyed: nodes may be released from exit handlers.
Directory& directory() {
  static NoDestructor<Directory> d;
  return d.get();
}

std::uintptr_t addressOf(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

InstanceChunk* chunkOf(const PELKOInstanceTrackingNode* node) PELKO_REQUIRES(gInstanceChunkMutex) {
  Directory& d = directory();
  auto it = d.upper_bound(addressOf(node));
  if (it == d.begin()) return nullptr;
  InstanceChunk* chunk = (--it)->second;
  return chunk->holds(node) ? chunk : nullptr;
}

void dropSlots(InstanceChunk* chunk, std::uint32_t n) PELKO_REQUIRES(gInstanceChunkMutex) {
  chunk->alive -= n;
  if (chunk->alive != 0) return;
  directory().erase(addressOf(chunk->slots()));
  std::free(chunk);
}

}  // namespace

Mutex gInstanceChunkMutex;

InstanceChunk* allocateInstanceChunk(std::uint32_t capacity) {
  void* block = allocate(sizeof(InstanceChunk) + std::size_t{capacity} * sizeof(PELKOInstanceTrackingNode));
  if (block == nullptr) return nullptr;
  auto* chunk = static_cast<InstanceChunk*>(block);
  chunk->capacity = capacity;
  try {  // chunks are taken while folding, where running out is an outcome
    MutexLock lock(gInstanceChunkMutex);
    chunk->alive = capacity;
    directory().emplace(addressOf(chunk->slots()), chunk);
  } catch (const std::bad_alloc&) {
    std::free(block);
    return nullptr;
  }
  return chunk;
}

void releaseCursor(ChunkCursor& cursor) {
  if (cursor.chunk != nullptr && cursor.unused != 0) {
    MutexLock lock(gInstanceChunkMutex);
    dropSlots(cursor.chunk, cursor.unused);
  }
  cursor = ChunkCursor{};
}

void InstanceReleaser::release(ChunkCursor& cursor) {
  if (cursor.chunk != nullptr && cursor.unused != 0) {
    if (last_ == cursor.chunk && cursor.chunk->alive <= cursor.unused) last_ = nullptr;
    dropSlots(cursor.chunk, cursor.unused);
  }
  cursor = ChunkCursor{};
}

InstanceReleaser::InstanceReleaser() : lock_(gInstanceChunkMutex) {}
InstanceReleaser::~InstanceReleaser() = default;

void InstanceReleaser::release(PELKOInstanceTrackingNode* node) {
  InstanceChunk* chunk = last_ != nullptr && last_->holds(node) ? last_ : chunkOf(node);
  if (chunk == nullptr) {
    std::free(node);  // made by createInstanceTrackingNode
    return;
  }
  // The chunk may go with this slot; remember it only while it stays.
  last_ = chunk->alive > 1 ? chunk : nullptr;
  dropSlots(chunk, 1);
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
