// The exported list operations (add, get, is-present) over nodes the caller
// hands in. They may be handed the library's own table or its nodes, so they
// fold the staged uses first: what they hand out or link then comes after
// every use tracked before.
#include <atomic>
#include <cstring>

#include "libraryLock.h"
#include "staging.h"
#include "tracker.h"
#include "trackingTable.h"

namespace {

bool featureMatches(const PELKOFeatureTrackingNode* node, const char* code, int opCode) {
  return node->opCode == opCode && std::strcmp(node->mFeatureCode, code) == 0;
}

// Folds the stages when a host hands in the library's own top record, so
// that what it reads holds every use tracked before.
void foldIfLibraryTable(const PELKOTrackingTableRecord* table) {
  if (table == nullptr || !pelko::isLibraryTable(table)) return;
  pelko::LibraryLock lock(pelko::gLibraryMutex);
  pelko::foldAll(lock);
}

// Folds the stages whenever the library holds a table, for the operations
// handed an interface record or a feature node, which may be the library's
// own: what they hand out or link then comes after every use tracked before.
// (Telling a library node from a host's would cost a walk of the table; a
// fold with nothing staged costs a look at each thread's log.)
void foldIfLibraryHasTable() {
  if (!pelko::libraryHasTable()) return;
  pelko::LibraryLock lock(pelko::gLibraryMutex);
  pelko::foldAll(lock);
}

}  // namespace

extern "C" {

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
  pelko::markIndexStale();  // the record may be one of the library's own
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
  pelko::markIndexStale();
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

}  // extern "C"
