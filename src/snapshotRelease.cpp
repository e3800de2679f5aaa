// The release of what a report-and-clear wrote: exactly the uses its snapshot
// held (inside the window, with one), whatever was tracked since.
#include "instanceChunks.h"
#include "libraryLock.h"
#include "tableSnapshot.h"
#include "trackingTable.h"

namespace pelko {
namespace {

bool inWindow(time_t t, time_t from, time_t to) { return t >= from && t <= to; }

// The link that points at `head` in the node's current list: uses tracked
// after the snapshot stand in front of it.
PELKOInstanceTrackingNode** linkTo(PELKOFeatureTrackingNode* node, const PELKOInstanceTrackingNode* head) {
  PELKOInstanceTrackingNode** link = &node->mFeatureInstanceTrackingListHead;
  while (*link != head && *link != nullptr) link = &(*link)->mNext;
  return link;
}

// Unlinks and releases the nodes from `*link` on (inside the window, with
// one); returns how many it released.
unsigned long long releaseFrom(PELKOInstanceTrackingNode** link, bool window, time_t from, time_t to) {
  InstanceReleaser releaser;
  if (!window) {
    PELKOInstanceTrackingNode* rest = *link;
    *link = nullptr;
    return releaser.releaseList(rest);
  }
  unsigned long long released = 0;
  while (PELKOInstanceTrackingNode* node = *link) {
    if (!inWindow(node->mTime, from, to)) {
      link = &node->mNext;
      continue;
    }
    *link = node->mNext;
    releaser.release(node);
    ++released;
  }
  return released;
}

}  // namespace

void TableSnapshot::releaseHeldUses(bool window, time_t from, time_t to) {
  LibraryLock lock(gLibraryMutex);
  waitForReports(lock, 1);  // this snapshot's own report still counts
  for (const GroupShot& group : groups_) {
    bool released = false;
    for (std::size_t i = group.firstFeature; i < group.endFeature; ++i) {
      const FeatureShot& shot = features_[i];
      if (shot.head == nullptr) continue;
      auto* node = const_cast<PELKOFeatureTrackingNode*>(shot.node);
      const unsigned long long n = releaseFrom(linkTo(node, shot.head), window, from, to);
      forgetReleasedUses(n);
      released = released || n != 0;
    }
    if (released && libraryHasTable()) dropEmptiedNodes(group.record);
  }
}

}  // namespace pelko
