// The tracking table and the filing of tracked uses.
//
// The exported node operations are plain list operations over nodes the caller
// hands in. PELKOTrackInstance files uses into the library's own table; it
// finds the feature node of a use through the code index, so filing a use
// costs the same however many features and nodes the table holds, while the
// lists keep exactly the shape and order that a linear search would build.
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>

#include "alloc.h"
#include "internal.h"
#include "tracker.h"

namespace {

PELKOTrackingTableRecord* gTrackingTable = nullptr;

// The interface records of the live table by interface code.
using InterfaceIndex =
    std::unordered_map<int, PELKOInterfaceTrackingTableRecord*, std::hash<int>, std::equal_to<int>,
                       pelko::Allocator<std::pair<const int, PELKOInterfaceTrackingTableRecord*>>>;
// Never destroyed, like the code index: hosts may call in from exit handlers.
InterfaceIndex& interfaces() {
  alignas(InterfaceIndex) static unsigned char storage[sizeof(InterfaceIndex)];
  static InterfaceIndex* index = new (storage) InterfaceIndex();
  return *index;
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
  PELKOInstanceTrackingNode* instance = nullptr;

  ~NewNodes() {  // releases whatever was not linked
    if (top != nullptr) std::free(top);
    if (interfaceRecord != nullptr) std::free(interfaceRecord);
    if (feature != nullptr) deleteFeatureTrackingNode(feature);
    if (instance != nullptr) std::free(instance);
  }
};

// Files a use whose (interface, code, operation) has no feature node yet.
PELKOErrorCode fileNewKey(pelko::CodeEntry& entry, const PELKOTrackRecordObject* use) {
  NewNodes n;
  auto found = interfaces().find(use->mInterfaceName);
  PELKOInterfaceTrackingTableRecord* record = found == interfaces().end() ? nullptr : found->second;
  if (gTrackingTable == nullptr) {
    n.top = static_cast<PELKOTrackingTableRecord*>(pelko::allocate(sizeof(PELKOTrackingTableRecord)));
    if (n.top == nullptr) return PELKO_FEATURE_TRACKING_UNSUCCESSFUL;
  }
  if (record == nullptr) {
    n.interfaceRecord = createInterfaceTrackingRecord(use->mInterfaceName);
    if (n.interfaceRecord == nullptr) return PELKO_FEATURE_TRACKING_UNSUCCESSFUL;
  }
  n.feature = createFeatureTrackingNode(use->mFeatureCode, use->mOpCode);
  n.instance = createInstanceTrackingNode(use->mTime);
  if (n.feature == nullptr || n.instance == nullptr) return PELKO_FEATURE_TRACKING_UNSUCCESSFUL;
  try {
    pelko::codeIndex().reserveNode(use->mInterfaceName, use->mOpCode);
    if (record == nullptr) interfaces().emplace(use->mInterfaceName, n.interfaceRecord);
  } catch (const std::bad_alloc&) {
    return PELKO_FEATURE_TRACKING_UNSUCCESSFUL;
  }

  // Nothing below can fail.
  if (n.top != nullptr) {
    n.top->mInterfaceTrackingTableListHead = nullptr;
    n.top->mNext = nullptr;
    gTrackingTable = n.top;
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
  node->mFeatureInstanceTrackingListHead = n.instance;
  n.feature = nullptr;
  n.instance = nullptr;
  pelko::codeIndex().addNode(entry, use->mInterfaceName, use->mOpCode, node);
  return PELKO_SUCCESS;
}

PELKOErrorCode trackLocked(const PELKOTrackRecordObject* use) {
  pelko::CodeEntry* entry = pelko::codeIndex().find(use->mFeatureCode);
  if (entry == nullptr || entry->registration == nullptr) return PELKO_FEATURE_NOT_REGISTERED;
  PELKOFeatureTrackingNode* node = pelko::codeIndex().findNode(*entry, use->mInterfaceName, use->mOpCode);
  if (node == nullptr) return fileNewKey(*entry, use);
  PELKOInstanceTrackingNode* instance = createInstanceTrackingNode(use->mTime);
  if (instance == nullptr) return PELKO_FEATURE_TRACKING_UNSUCCESSFUL;
  instance->mNext = node->mFeatureInstanceTrackingListHead;
  node->mFeatureInstanceTrackingListHead = instance;
  return PELKO_SUCCESS;
}

}  // namespace

namespace pelko {

PELKOTrackingTableRecord* trackingHead() { return gTrackingTable; }

void releaseTrackingTable() {
  if (gTrackingTable != nullptr) deleteTrackingTable(gTrackingTable);
  gTrackingTable = nullptr;
  InterfaceIndex().swap(interfaces());  // releases the buckets too
  codeIndex().forgetTracking();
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
  PELKOInstanceTrackingNode* node = createInstanceTrackingNode(inTime);
  if (node == nullptr) return PELKO_GENERIC_FAILURE;
  node->mNext = inFeatureTable->mFeatureInstanceTrackingListHead;
  inFeatureTable->mFeatureInstanceTrackingListHead = node;
  return PELKO_SUCCESS;
}

PELKOErrorCode addFeatureTrackingNodeToInterfaceTrackingTable(
    const char* inFeatureCode, int opCode, PELKOInterfaceTrackingTableRecord* inInterfaceTrackingTable) {
  if (inFeatureCode == nullptr || inInterfaceTrackingTable == nullptr) return PELKO_NULL_ARGUMENT;
  PELKOFeatureTrackingNode* node = createFeatureTrackingNode(inFeatureCode, opCode);
  if (node == nullptr) return PELKO_GENERIC_FAILURE;
  node->mNext = inInterfaceTrackingTable->mFeatureTrackingTableHead;
  inInterfaceTrackingTable->mFeatureTrackingTableHead = node;
  return PELKO_SUCCESS;
}

PELKOErrorCode addInterfaceNodeToTrackingTable(int inInterfaceCode,
                                               PELKOTrackingTableRecord* inTrackingTable) {
  if (inTrackingTable == nullptr) return PELKO_NULL_ARGUMENT;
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
  for (PELKOInterfaceTrackingTableRecord* r = inTrackingTable->mInterfaceTrackingTableListHead; r != nullptr;
       r = r->mNext)
    if (r->mInterfaceCode == inInterfaceCode) return r;
  return nullptr;
}

PELKOFeatureTrackingNode* getFeatureTrackingNode(
    const char* inFeatureCode, int opCode, PELKOInterfaceTrackingTableRecord* inInterfaceTrackingTable) {
  if (inFeatureCode == nullptr || inInterfaceTrackingTable == nullptr) return nullptr;
  for (PELKOFeatureTrackingNode* n = inInterfaceTrackingTable->mFeatureTrackingTableHead; n != nullptr;
       n = n->mNext)
    if (featureMatches(n, inFeatureCode, opCode)) return n;
  return nullptr;
}

PELKOErrorCode deleteInstanceTrackingNode(PELKOInstanceTrackingNode* inInstanceRecord) {
  if (inInstanceRecord == nullptr) return PELKO_NULL_ARGUMENT;
  std::free(inInstanceRecord);
  return PELKO_SUCCESS;
}

PELKOErrorCode deleteInstanceTrackingList(PELKOInstanceTrackingNode* inInstanceList) {
  return deleteList(inInstanceList, deleteInstanceTrackingNode);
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
  pelko::LibraryLock lock(pelko::libraryMutex());
  return gTrackingTable;
}

PELKOErrorCode initializeTrackingData(void) {
  pelko::LibraryLock lock(pelko::libraryMutex());
  pelko::releaseTrackingTable();
  return PELKO_SUCCESS;
}

PELKOErrorCode cleanTrackingData(void) {
  pelko::LibraryLock lock(pelko::libraryMutex());
  pelko::releaseTrackingTable();
  return PELKO_SUCCESS;
}

PELKOErrorCode PELKOTrackInstance(const PELKOTrackRecordObject* inTrackObject) {
  if (inTrackObject == nullptr) return PELKO_NULL_ARGUMENT;
  if (inTrackObject->mFeatureCode == nullptr) return PELKO_INVALID_ARGUMENTS;
  pelko::LibraryLock lock(pelko::libraryMutex());
  return trackLocked(inTrackObject);
}

PELKOErrorCode PELKOTrackInstanceSuccess(const PELKOTrackRecordObject*) { return PELKO_SUCCESS; }

PELKOErrorCode PELKOTrackInstanceFailure(const PELKOTrackRecordObject*) { return PELKO_SUCCESS; }

}  // extern "C"
