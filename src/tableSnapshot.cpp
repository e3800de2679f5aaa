// Snapshots of the tracking table for reports, and the release of what a
// report wrote.
#include "tableSnapshot.h"

#include "instanceChunks.h"
#include "libraryLock.h"
#include "registry.h"
#include "staging.h"
#include "trackingTable.h"
#include "xmlText.h"

namespace pelko {
namespace {

// A group is named after the application of its first feature node whose code
// is still registered; with none, the name is empty.
const char* groupAppName(const PELKOInterfaceTrackingTableRecord* record) PELKO_REQUIRES(gLibraryMutex) {
  for (const PELKOFeatureTrackingNode* n = record->mFeatureTrackingTableHead; n != nullptr; n = n->mNext)
    if (const char* app = registeredAppName(n->mFeatureCode)) return app;
  return "";
}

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

bool TableSnapshot::take(LibraryLock& lock) {
  const FoldedTable table = foldAll(lock);
  if (!table.folded) return false;
  // Throws std::bad_alloc; what was copied goes with the snapshot.
  {
    for (const PELKOTrackingTableRecord* top = table.head; top != nullptr; top = top->mNext) {
      for (PELKOInterfaceTrackingTableRecord* r = top->mInterfaceTrackingTableListHead; r != nullptr;
           r = r->mNext) {
        GroupShot group{r, r->mInterfaceCode, String(), features_.size(), 0};
        if (const char* interfaceName = xml::interfaceName(r->mInterfaceCode)) {
          xml::appendName(group.element, groupAppName(r));
          group.element.append(xml::kGroupSeparator).append(interfaceName);
        }
        for (const PELKOFeatureTrackingNode* n = r->mFeatureTrackingTableHead; n != nullptr; n = n->mNext)
          features_.push_back(FeatureShot{n, n->mFeatureInstanceTrackingListHead});
        group.endFeature = features_.size();
        groups_.push_back(std::move(group));
      }
    }
  }
  ++reportGate().running;
  joined_ = true;
  return true;
}

TableSnapshot::~TableSnapshot() {
  if (!joined_) return;
  LibraryLock lock(gLibraryMutex);
  --reportGate().running;
  reportGate().done.notify_all();
}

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
