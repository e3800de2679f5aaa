// The library's own tracking table: its lists, the index of its interface
// records, and the rebuild of the code index's feature nodes from the lists.
// The feature node of a key is found through the code index, so adding one
// costs the same however many features and nodes the table holds, while the
// lists keep exactly the shape and order that a linear search would build.
#include "trackingTable.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <unordered_map>

#include "alloc.h"
#include "codeIndex.h"
#include "noDestructor.h"

namespace {

PELKOTrackingTableRecord* gTrackingTable PELKO_GUARDED_BY(pelko::gLibraryMutex) = nullptr;
// The same pointer, for the unlocked test of whether a host hands in the
// library's own table.
std::atomic<PELKOTrackingTableRecord*> gPublishedTable{nullptr};
unsigned long long gHeldUses PELKO_GUARDED_BY(pelko::gLibraryMutex) = 0;

// Set when a host may have changed the library's lists itself: the index is
// then built again from the lists before it is used.
std::atomic<bool> gIndexStale{false};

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

// Links what `n` holds in front of the table and `record` (NULL: n's new
// record); nothing here can fail.
PELKOFeatureTrackingNode* linkNewNodes(NewNodes& n, PELKOInterfaceTrackingTableRecord* record)
    PELKO_REQUIRES(pelko::gLibraryMutex) {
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

// Unlinks `record` from the table and frees it, once it holds no feature
// node; frees the top record too once it holds no interface record.
void dropEmptiedRecord(PELKOInterfaceTrackingTableRecord* record) PELKO_REQUIRES(pelko::gLibraryMutex) {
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

}  // namespace

namespace pelko {

PELKOTrackingTableRecord* UnfoldedTable::head() { return gTrackingTable; }

bool isLibraryTable(const PELKOTrackingTableRecord* table) {
  return table == gPublishedTable.load(std::memory_order_acquire);
}

bool libraryHasTable() { return gPublishedTable.load(std::memory_order_acquire) != nullptr; }

unsigned long long heldUseCount() { return gHeldUses; }
void countFiledUses(unsigned long long uses) { gHeldUses += uses; }
void forgetReleasedUses(unsigned long long uses) { gHeldUses -= uses < gHeldUses ? uses : gHeldUses; }

void markIndexStale() { gIndexStale.store(true, std::memory_order_release); }

bool indexReady() {
  if (!gIndexStale.load(std::memory_order_acquire)) return true;
  if (!rebuildIndex()) return false;
  gIndexStale.store(false, std::memory_order_release);
  return true;
}

PELKOFeatureTrackingNode* addFeatureNode(CodeEntry& entry, int interfaceCode, int opCode) {
  NewNodes n;
  auto found = interfaces().find(interfaceCode);
  PELKOInterfaceTrackingTableRecord* record = found == interfaces().end() ? nullptr : found->second;
  if (gTrackingTable == nullptr) {
    n.top = static_cast<PELKOTrackingTableRecord*>(allocate(sizeof(PELKOTrackingTableRecord)));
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
    codeIndex().reserveNode(interfaceCode, opCode);
    if (record == nullptr) interfaces().emplace(interfaceCode, n.interfaceRecord);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  PELKOFeatureTrackingNode* node = linkNewNodes(n, record);
  codeIndex().addNode(entry, interfaceCode, opCode, node);
  return node;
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
  if (record->mFeatureTrackingTableHead == nullptr) dropEmptiedRecord(record);
}

void releaseLibraryTable() {
  // Every node kind, chunked or not.
  if (gTrackingTable != nullptr) deleteTrackingTable(gTrackingTable);
  setTable(nullptr);
  gHeldUses = 0;
  InterfaceIndex().swap(interfaces());  // releases the buckets too
  codeIndex().forgetTracking();
  gIndexStale.store(false, std::memory_order_release);
}

}  // namespace pelko
