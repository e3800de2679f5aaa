// Filing uses: each one's feature node found through the code index (made
// when missing), its instance node taken from the key's chunk.
#include "filing.h"

#include "instanceChunks.h"
#include "trackingTable.h"

namespace pelko {

namespace {

// The feature node of a key that has none yet, with the first chunk of its
// instance nodes. The chunk comes before the node, so that running out of
// memory never leaves a feature node without its use. NULL then.
PELKOFeatureTrackingNode* newKey(CodeEntry& entry, int interfaceCode, int opCode)
    PELKO_REQUIRES(gLibraryMutex) {
  ChunkCursor first;
  if (!first.reserve()) return nullptr;
  PELKOFeatureTrackingNode* node = addFeatureNode(entry, interfaceCode, opCode);
  if (node == nullptr) {
    releaseCursor(first);
    return nullptr;
  }
  codeIndex().cursorOf(entry, interfaceCode, opCode) = first;
  return node;
}

}  // namespace

Filing::~Filing() { countFiledUses(filed_); }

bool Filing::file(CodeEntry::Tail& code, int interfaceCode, int opCode, time_t time, FoldShare share) {
  if (!indexReady_ && !(indexReady_ = indexReady())) return false;
  CodeIndex& index = codeIndex();
  CodeEntry& entry = *code.entry;
  // The usual keys are read straight from the tail that the caller prefetched.
  const bool common = isCommon(interfaceCode, opCode);
  PELKOFeatureTrackingNode* node = common ? code.common[commonKey(interfaceCode, opCode)].node
                                          : index.findNode(entry, interfaceCode, opCode);
  if (node == nullptr && (node = newKey(entry, interfaceCode, opCode)) == nullptr) return false;
  ChunkCursor& cursor = common ? code.common[commonKey(interfaceCode, opCode)].cursor
                               : index.cursorOf(entry, interfaceCode, opCode);
  if (!cursor.reserve(share)) return false;
  PELKOInstanceTrackingNode* instance = cursor.take();
  instance->mTime = time;
  instance->mNext = node->mFeatureInstanceTrackingListHead;
  node->mFeatureInstanceTrackingListHead = instance;
  ++filed_;
  return true;
}

void prefetchUse(const CodeEntry::Tail& tail, std::uint32_t key, int distance) {
  const CodeEntry::Tail::Key& slot = tail.common[key];
  if (distance == kPrefetchTail) return __builtin_prefetch(&slot);
  if (slot.node != nullptr) __builtin_prefetch(slot.node, 1);
  if (const PELKOInstanceTrackingNode* next = slot.cursor.peek()) __builtin_prefetch(next, 1);
}

}  // namespace pelko
