// The exported node operations that make and free nodes: plain allocation and
// release of the nodes a host (or the library's own table) links, with no
// library state. Instance nodes may come from a chunk (instanceChunks.h).
#include <cstdlib>

#include "alloc.h"
#include "instanceChunks.h"
#include "tracker.h"

namespace {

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

}  // namespace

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

}  // extern "C"
