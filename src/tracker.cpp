// The tracking table and the filing of tracked uses.
//
// The exported node operations are plain list operations over nodes the caller
// hands in. PELKOTrackInstance stages a use in its thread's stage
// (staging.cpp); folding files staged runs into the library's own table. The
// feature node of a key is found through the code index, so filing costs the
// same however many features and nodes the table holds, while the lists keep
// exactly the shape and order that a linear search would build.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>

#include "alloc.h"
#include "boundary.h"
#include "codeIndex.h"
#include "instanceChunks.h"
#include "libraryLock.h"
#include "noDestructor.h"
#include "registry.h"
#include "staging.h"
#include "tracker.h"
#include "trackingTable.h"

namespace {

PELKOTrackingTableRecord* gTrackingTable PELKO_GUARDED_BY(pelko::gLibraryMutex) = nullptr;
// The same pointer, for the unlocked test of whether a host hands in the
// library's own table.
std::atomic<PELKOTrackingTableRecord*> gPublishedTable{nullptr};
unsigned long long gHeldUses PELKO_GUARDED_BY(pelko::gLibraryMutex) = 0;

// Set when a host may have changed the library's lists itself (through the
// add operations or by hand after getTrackingTableHead): the index is then
// built again from the lists before it is used.
std::atomic<bool> gIndexStale{false};

// The tracking limit (0: none) and the collection switch.
std::atomic<unsigned long long> gTrackingLimit{0};
std::atomic<bool> gCollecting{true};
// DO_NOT_TRACK: 0 not read yet, 1 read and not set, 2 set: collection stays
// off for the life of the process.
std::atomic<int> gDoNotTrack{0};

void setTable(PELKOTrackingTableRecord* table) PELKO_REQUIRES(pelko::gLibraryMutex) {
  gTrackingTable = table;
  gPublishedTable.store(table, std::memory_order_release);
}

// The interface records of the live table by interface code.
using InterfaceIndex =
    std::unordered_map<int, PELKOInterfaceTrackingTableRecord*, std::hash<int>, std::equal_to<int>,
                       pelko::Allocator<std::pair<const int, PELKOInterfaceTrackingTableRecord*>>>;
// Never destroyed, like the code index: hosts may call in from exit handlers.
InterfaceIndex& interfaces() PELKO_REQUIRES(pelko::gLibraryMutex) {
  static pelko::NoDestructor<InterfaceIndex> index;
  return index.get();
}

bool featureMatches(const PELKOFeatureTrackingNode* node, const char* code, int opCode) {
  return node->opCode == opCode && std::strcmp(node->mFeatureCode, code) == 0;
}

template <typename Node, typename Delete>
PELKOErrorCode deleteList(Node* node, Delete deleteOne) {
  if (node == nullptr) return PELKO_NULL_ARGUMENT;
  while (node != nullptr) {
    Node* next = node->mNext;
    deleteOne(node);
    node = next;
  }
  return PELKO_SUCCESS;
}

// The nodes a new key needs, allocated before anything is linked.
struct NewNodes {
  PELKOTrackingTableRecord* top = nullptr;
  PELKOInterfaceTrackingTableRecord* interfaceRecord = nullptr;
  PELKOFeatureTrackingNode* feature = nullptr;

  ~NewNodes() {  // releases whatever was not linked
    if (top != nullptr) std::free(top);
    if (interfaceRecord != nullptr) std::free(interfaceRecord);
    if (feature != nullptr) deleteFeatureTrackingNode(feature);
  }
};

// The feature node of a key that has none yet, linked in front of its
// interface record (made when missing). NULL when memory runs out; nothing
// is linked then.
PELKOFeatureTrackingNode* addFeatureNode(pelko::CodeEntry& entry, int interfaceCode, int opCode)
    PELKO_REQUIRES(pelko::gLibraryMutex) {
  NewNodes n;
  auto found = interfaces().find(interfaceCode);
  PELKOInterfaceTrackingTableRecord* record = found == interfaces().end() ? nullptr : found->second;
  if (gTrackingTable == nullptr) {
    n.top = static_cast<PELKOTrackingTableRecord*>(pelko::allocate(sizeof(PELKOTrackingTableRecord)));
    if (n.top == nullptr) return nullptr;
  }
  if (record == nullptr) {
    n.interfaceRecord = createInterfaceTrackingRecord(interfaceCode);
    if (n.interfaceRecord == nullptr) return nullptr;
  }
  n.feature = createFeatureTrackingNode(entry.text(), opCode);
  if (n.feature == nullptr) return nullptr;
  // Folding runs inside calls that do not fail for lack of memory (the use
  // just stays staged), so here running out is an outcome, not an exception.
  try {
    pelko::codeIndex().reserveNode(interfaceCode, opCode);
    if (record == nullptr) interfaces().emplace(interfaceCode, n.interfaceRecord);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }

  // Nothing below can fail.
  if (n.top != nullptr) {
    n.top->mInterfaceTrackingTableListHead = nullptr;
    n.top->mNext = nullptr;
    setTable(n.top);
    n.top = nullptr;
  }
  if (record == nullptr) {
    record = n.interfaceRecord;
    record->mNext = gTrackingTable->mInterfaceTrackingTableListHead;
    gTrackingTable->mInterfaceTrackingTableListHead = record;
    n.interfaceRecord = nullptr;
  }
  PELKOFeatureTrackingNode* node = n.feature;
  node->mNext = record->mFeatureTrackingTableHead;
  record->mFeatureTrackingTableHead = node;
  n.feature = nullptr;
  pelko::codeIndex().addNode(entry, interfaceCode, opCode, node);
  return node;
}

// Builds the index's feature nodes and interface records again from the
// lists, the first match from the front winning as in a linear search.
// False when memory runs out; the index stays marked stale then.
bool rebuildIndex() PELKO_REQUIRES(pelko::gLibraryMutex) {
  pelko::CodeIndex& index = pelko::codeIndex();
  index.detachNodes();
  InterfaceIndex().swap(interfaces());
  try {  // like addFeatureNode: an outcome of folding, not an exception
    for (PELKOInterfaceTrackingTableRecord* r =
             gTrackingTable != nullptr ? gTrackingTable->mInterfaceTrackingTableListHead : nullptr;
         r != nullptr; r = r->mNext) {
      if (!interfaces().emplace(r->mInterfaceCode, r).second) continue;
      for (PELKOFeatureTrackingNode* n = r->mFeatureTrackingTableHead; n != nullptr; n = n->mNext) {
        pelko::CodeEntry& entry = index.findOrCreate(n->mFeatureCode);
        if (index.findNode(entry, r->mInterfaceCode, n->opCode) != nullptr) continue;
        index.reserveNode(r->mInterfaceCode, n->opCode);
        index.addNode(entry, r->mInterfaceCode, n->opCode, n);
      }
    }
  } catch (const std::bad_alloc&) {
    return false;  // the next attempt starts again from the lists
  }
  index.settleNodes();
  return true;
}

bool indexReady() PELKO_REQUIRES(pelko::gLibraryMutex) {
  if (!gIndexStale.load(std::memory_order_acquire)) return true;
  if (!rebuildIndex()) return false;
  gIndexStale.store(false, std::memory_order_release);
  return true;
}

void markIndexStale() { gIndexStale.store(true, std::memory_order_release); }

// Folds the stages when a host hands in the library's own top record, so
// that what it reads holds every use tracked before.
void foldIfLibraryTable(const PELKOTrackingTableRecord* table) {
  if (table == nullptr || table != gPublishedTable.load(std::memory_order_acquire)) return;
  pelko::LibraryLock lock(pelko::gLibraryMutex);
  pelko::foldStagedUses();
}

// Folds the stages whenever the library holds a table, for the operations
// handed an interface record or a feature node, which may be the library's
// own: what they hand out or link then comes after every use tracked before.
// (Telling a library node from a host's would cost a walk of the table; a
// fold with nothing staged costs a look at each thread's log.)
void foldIfLibraryHasTable() {
  if (gPublishedTable.load(std::memory_order_acquire) == nullptr) return;
  pelko::LibraryLock lock(pelko::gLibraryMutex);
  pelko::foldStagedUses();
}

// Releases the feature nodes, interface records and top record of a table
// (every node kind, chunked or not).
void releaseTable(PELKOTrackingTableRecord* table) {
  if (table != nullptr) deleteTrackingTable(table);
}

bool doNotTrackSet() {
  const char* value = std::getenv("DO_NOT_TRACK");
  return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

bool collectionForcedOff() {
  int state = gDoNotTrack.load(std::memory_order_acquire);
  if (state == 0) {
    int expected = 0;
    gDoNotTrack.compare_exchange_strong(expected, doNotTrackSet() ? 2 : 1);
    state = gDoNotTrack.load(std::memory_order_acquire);
  }
  return state == 2;
}

// Files one use at once, under the lock, so that the limit holds exactly.
// The lock is held by others only for bounded steps (a fold batch, a report's
// snapshot, a registration), never while a report writes its file: that is
// the longest a call waits with a limit set.
PELKOErrorCode trackWithinLimit(const PELKOTrackRecordObject* use, unsigned long long limit) {
  pelko::LibraryLock lock(pelko::gLibraryMutex);
  if (pelko::registeredAppName(use->mFeatureCode) == nullptr) return PELKO_FEATURE_NOT_REGISTERED;
  if (!pelko::foldStagedUses()) return PELKO_FEATURE_TRACKING_UNSUCCESSFUL;
  if (gHeldUses >= limit) return PELKO_TRACKING_LIMIT_REACHED;
  return pelko::fileAtOnce(use);
}

}  // namespace

namespace pelko {

PELKOTrackingTableRecord* trackingHead() { return gTrackingTable; }

unsigned long long& heldUses() { return gHeldUses; }

void checkDoNotTrack() {
  if (doNotTrackSet())
    gDoNotTrack.store(2, std::memory_order_release);
  else if (gDoNotTrack.load(std::memory_order_acquire) == 0)
    gDoNotTrack.store(1, std::memory_order_release);
}

bool fileUse(CodeEntry::Tail& code, int interfaceCode, int opCode, time_t time) {
  if (!indexReady()) return false;
  CodeIndex& index = codeIndex();
  CodeEntry& entry = *code.entry;
  // The usual keys are read straight from the tail that the caller prefetched.
  const bool common = CodeEntry::isCommon(interfaceCode, opCode);
  PELKOFeatureTrackingNode* node =
      common ? code.common[interfaceCode * 2 + opCode].node : index.findNode(entry, interfaceCode, opCode);
  if (node == nullptr) {
    // The first chunk comes before the node, so that running out of memory
    // never leaves a feature node without its use.
    ChunkCursor first;
    if (!first.reserve()) return false;
    node = addFeatureNode(entry, interfaceCode, opCode);
    if (node == nullptr) {
      releaseCursor(first);
      return false;
    }
    index.cursorOf(entry, interfaceCode, opCode) = first;
  }
  ChunkCursor& cursor =
      common ? code.common[interfaceCode * 2 + opCode].cursor : index.cursorOf(entry, interfaceCode, opCode);
  if (!cursor.reserve()) return false;
  PELKOInstanceTrackingNode* instance = cursor.take();
  instance->mTime = time;
  instance->mNext = node->mFeatureInstanceTrackingListHead;
  node->mFeatureInstanceTrackingListHead = instance;
  ++gHeldUses;
  return true;
}

void prefetchUse(const CodeEntry::Tail& tail, std::uint32_t commonKey, int distance) {
  const CodeEntry::Tail::Key& key = tail.common[commonKey];
  if (distance == kPrefetchTail) return __builtin_prefetch(&key);
  if (key.node != nullptr) __builtin_prefetch(key.node, 1);
  if (const PELKOInstanceTrackingNode* slot = key.cursor.peek()) __builtin_prefetch(slot, 1);
}

void releaseTrackingTable(LibraryLock& lock) {
  waitForReports(lock);
  discardStagedUses();
  releaseTable(gTrackingTable);
  setTable(nullptr);
  gHeldUses = 0;
  InterfaceIndex().swap(interfaces());  // releases the buckets too
  codeIndex().forgetTracking();
  gIndexStale.store(false, std::memory_order_release);
}

void dropEmptiedNodes(PELKOInterfaceTrackingTableRecord* record) {
  for (PELKOFeatureTrackingNode** link = &record->mFeatureTrackingTableHead; *link != nullptr;) {
    PELKOFeatureTrackingNode* node = *link;
    if (node->mFeatureInstanceTrackingListHead != nullptr) {
      link = &node->mNext;
      continue;
    }
    *link = node->mNext;
    if (CodeEntry* entry = codeIndex().find(node->mFeatureCode))
      codeIndex().removeNode(*entry, record->mInterfaceCode, node->opCode, node);
    deleteFeatureTrackingNode(node);
  }
  if (record->mFeatureTrackingTableHead != nullptr) return;
  for (PELKOInterfaceTrackingTableRecord** link = &gTrackingTable->mInterfaceTrackingTableListHead;
       *link != nullptr; link = &(*link)->mNext) {
    if (*link != record) continue;
    *link = record->mNext;
    auto found = interfaces().find(record->mInterfaceCode);
    if (found != interfaces().end() && found->second == record) interfaces().erase(found);
    std::free(record);
    break;
  }
  if (gTrackingTable->mInterfaceTrackingTableListHead != nullptr) return;
  std::free(gTrackingTable);
  setTable(nullptr);
}

}  // namespace pelko

extern "C" {

PELKOInstanceTrackingNode* createInstanceTrackingNode(time_t inTime) {
  auto* node = static_cast<PELKOInstanceTrackingNode*>(pelko::allocate(sizeof(PELKOInstanceTrackingNode)));
  if (node == nullptr) return nullptr;
  node->mTime = inTime;
  node->mNext = nullptr;
  return node;
}

PELKOFeatureTrackingNode* createFeatureTrackingNode(const char* inFeatureCode, int opCode) {
  if (inFeatureCode == nullptr) return nullptr;
  auto* node = static_cast<PELKOFeatureTrackingNode*>(pelko::allocate(sizeof(PELKOFeatureTrackingNode)));
  if (node == nullptr) return nullptr;
  node->mFeatureCode = pelko::copyString(inFeatureCode);
  if (node->mFeatureCode == nullptr) {
    std::free(node);
    return nullptr;
  }
  node->opCode = opCode;
  node->mFeatureInstanceTrackingListHead = nullptr;
  node->mNext = nullptr;
  return node;
}

PELKOInterfaceTrackingTableRecord* createInterfaceTrackingRecord(int inInterfaceCode) {
  auto* record = static_cast<PELKOInterfaceTrackingTableRecord*>(
      pelko::allocate(sizeof(PELKOInterfaceTrackingTableRecord)));
  if (record == nullptr) return nullptr;
  record->mInterfaceCode = inInterfaceCode;
  record->mFeatureTrackingTableHead = nullptr;
  record->mNext = nullptr;
  return record;
}

PELKOErrorCode addInstanceToFeatureTrackingNode(time_t inTime, PELKOFeatureTrackingNode* inFeatureTable) {
  if (inFeatureTable == nullptr) return PELKO_NULL_ARGUMENT;
  foldIfLibraryHasTable();
  PELKOInstanceTrackingNode* node = createInstanceTrackingNode(inTime);
  if (node == nullptr) return PELKO_GENERIC_FAILURE;
  node->mNext = inFeatureTable->mFeatureInstanceTrackingListHead;
  inFeatureTable->mFeatureInstanceTrackingListHead = node;
  return PELKO_SUCCESS;
}

PELKOErrorCode addFeatureTrackingNodeToInterfaceTrackingTable(
    const char* inFeatureCode, int opCode, PELKOInterfaceTrackingTableRecord* inInterfaceTrackingTable) {
  if (inFeatureCode == nullptr || inInterfaceTrackingTable == nullptr) return PELKO_NULL_ARGUMENT;
  foldIfLibraryHasTable();
  markIndexStale();  // the record may be one of the library's own
  PELKOFeatureTrackingNode* node = createFeatureTrackingNode(inFeatureCode, opCode);
  if (node == nullptr) return PELKO_GENERIC_FAILURE;
  node->mNext = inInterfaceTrackingTable->mFeatureTrackingTableHead;
  inInterfaceTrackingTable->mFeatureTrackingTableHead = node;
  return PELKO_SUCCESS;
}

PELKOErrorCode addInterfaceNodeToTrackingTable(int inInterfaceCode,
                                               PELKOTrackingTableRecord* inTrackingTable) {
  if (inTrackingTable == nullptr) return PELKO_NULL_ARGUMENT;
  foldIfLibraryTable(inTrackingTable);
  markIndexStale();
  PELKOInterfaceTrackingTableRecord* record = createInterfaceTrackingRecord(inInterfaceCode);
  if (record == nullptr) return PELKO_GENERIC_FAILURE;
  record->mNext = inTrackingTable->mInterfaceTrackingTableListHead;
  inTrackingTable->mInterfaceTrackingTableListHead = record;
  return PELKO_SUCCESS;
}

bool isInterfaceNodePresentInTrackingTable(int inInterfaceCode,
                                           const PELKOTrackingTableRecord* inTrackingTable) {
  return getInterfaceTrackingTable(inInterfaceCode, const_cast<PELKOTrackingTableRecord*>(inTrackingTable)) !=
         nullptr;
}

bool isFeatureTrackingNodePresentInInterfaceTrackingTable(
    const char* inFeatureCode, int opCode,
    const PELKOInterfaceTrackingTableRecord* inInterfaceTrackingTable) {
  return getFeatureTrackingNode(inFeatureCode, opCode,
                                const_cast<PELKOInterfaceTrackingTableRecord*>(inInterfaceTrackingTable)) !=
         nullptr;
}

PELKOInterfaceTrackingTableRecord* getInterfaceTrackingTable(int inInterfaceCode,
                                                             PELKOTrackingTableRecord* inTrackingTable) {
  if (inTrackingTable == nullptr) return nullptr;
  foldIfLibraryTable(inTrackingTable);
  for (PELKOInterfaceTrackingTableRecord* r = inTrackingTable->mInterfaceTrackingTableListHead; r != nullptr;
       r = r->mNext)
    if (r->mInterfaceCode == inInterfaceCode) return r;
  return nullptr;
}

PELKOFeatureTrackingNode* getFeatureTrackingNode(
    const char* inFeatureCode, int opCode, PELKOInterfaceTrackingTableRecord* inInterfaceTrackingTable) {
  if (inFeatureCode == nullptr || inInterfaceTrackingTable == nullptr) return nullptr;
  foldIfLibraryHasTable();
  for (PELKOFeatureTrackingNode* n = inInterfaceTrackingTable->mFeatureTrackingTableHead; n != nullptr;
       n = n->mNext)
    if (featureMatches(n, inFeatureCode, opCode)) return n;
  return nullptr;
}

PELKOErrorCode deleteInstanceTrackingNode(PELKOInstanceTrackingNode* inInstanceRecord) {
  if (inInstanceRecord == nullptr) return PELKO_NULL_ARGUMENT;
  pelko::InstanceReleaser releaser;
  releaser.release(inInstanceRecord);
  return PELKO_SUCCESS;
}

PELKOErrorCode deleteInstanceTrackingList(PELKOInstanceTrackingNode* inInstanceList) {
  if (inInstanceList == nullptr) return PELKO_NULL_ARGUMENT;
  pelko::InstanceReleaser releaser;
  releaser.releaseList(inInstanceList);
  return PELKO_SUCCESS;
}

PELKOErrorCode deleteFeatureTrackingNode(PELKOFeatureTrackingNode* inFeatureTrackingNode) {
  if (inFeatureTrackingNode == nullptr) return PELKO_NULL_ARGUMENT;
  if (inFeatureTrackingNode->mFeatureInstanceTrackingListHead != nullptr)
    deleteInstanceTrackingList(inFeatureTrackingNode->mFeatureInstanceTrackingListHead);
  std::free(inFeatureTrackingNode->mFeatureCode);
  std::free(inFeatureTrackingNode);
  return PELKO_SUCCESS;
}

PELKOErrorCode deleteFeatureTrackingList(PELKOFeatureTrackingNode* inFeatureTrackingList) {
  return deleteList(inFeatureTrackingList, deleteFeatureTrackingNode);
}

PELKOErrorCode deleteInterfaceTrackingTableRecord(PELKOInterfaceTrackingTableRecord* inRecord) {
  if (inRecord == nullptr) return PELKO_NULL_ARGUMENT;
  if (inRecord->mFeatureTrackingTableHead != nullptr)
    deleteFeatureTrackingList(inRecord->mFeatureTrackingTableHead);
  std::free(inRecord);
  return PELKO_SUCCESS;
}

PELKOErrorCode deleteInterfaceTrackingTable(PELKOInterfaceTrackingTableRecord* inHead) {
  return deleteList(inHead, deleteInterfaceTrackingTableRecord);
}

PELKOErrorCode deleteTrackingTableRecord(PELKOTrackingTableRecord* inRecord) {
  if (inRecord == nullptr) return PELKO_NULL_ARGUMENT;
  if (inRecord->mInterfaceTrackingTableListHead != nullptr)
    deleteInterfaceTrackingTable(inRecord->mInterfaceTrackingTableListHead);
  std::free(inRecord);
  return PELKO_SUCCESS;
}

PELKOErrorCode deleteTrackingTable(PELKOTrackingTableRecord* inHead) {
  return deleteList(inHead, deleteTrackingTableRecord);
}

PELKOTrackingTableRecord* getTrackingTableHead(void) {
  pelko::LibraryLock lock(pelko::gLibraryMutex);
  pelko::foldStagedUses();
  markIndexStale();  // the host may change the lists through what it gets
  return gTrackingTable;
}

PELKOErrorCode initializeTrackingData(void) {
  pelko::LibraryLock lock(pelko::gLibraryMutex);
  pelko::releaseTrackingTable(lock);
  return PELKO_SUCCESS;
}

PELKOErrorCode cleanTrackingData(void) {
  pelko::LibraryLock lock(pelko::gLibraryMutex);
  pelko::releaseTrackingTable(lock);
  return PELKO_SUCCESS;
}

PELKOErrorCode PELKOTrackInstance(const PELKOTrackRecordObject* inTrackObject) {
  if (inTrackObject == nullptr) return PELKO_NULL_ARGUMENT;
  if (inTrackObject->mFeatureCode == nullptr) return PELKO_INVALID_ARGUMENTS;
  if (!gCollecting.load(std::memory_order_acquire) || collectionForcedOff()) return PELKO_TRACKING_DISABLED;
  const unsigned long long limit = gTrackingLimit.load(std::memory_order_acquire);
  return pelko::guarded(PELKO_FEATURE_TRACKING_UNSUCCESSFUL, [&]() {
    return limit != 0 ? trackWithinLimit(inTrackObject, limit) : pelko::stageUse(inTrackObject);
  });
}

PELKOErrorCode PELKOSetTrackingLimit(unsigned long long inMaxUses) {
  pelko::LibraryLock lock(pelko::gLibraryMutex);
  pelko::foldStagedUses();  // so that the count starts from every use held
  gTrackingLimit.store(inMaxUses, std::memory_order_release);
  return PELKO_SUCCESS;
}

PELKOErrorCode PELKOSetCollection(bool inEnabled) {
  if (collectionForcedOff()) {
    gCollecting.store(false, std::memory_order_release);
    return inEnabled ? PELKO_TRACKING_DISABLED : PELKO_SUCCESS;
  }
  pelko::LibraryLock lock(pelko::gLibraryMutex);
  gCollecting.store(inEnabled, std::memory_order_release);
  if (!inEnabled) pelko::releaseTrackingTable(lock);
  return PELKO_SUCCESS;
}

PELKOErrorCode PELKOTrackInstanceSuccess(const PELKOTrackRecordObject*) { return PELKO_SUCCESS; }

PELKOErrorCode PELKOTrackInstanceFailure(const PELKOTrackRecordObject*) { return PELKO_SUCCESS; }

}  // extern "C"
