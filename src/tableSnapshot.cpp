// Snapshots of the tracking table for reports, with each group's element
// name. The release of what a report-and-clear wrote is snapshotRelease.cpp's.
#include "tableSnapshot.h"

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

// The element name of a group: its application's name made an XML name, the
// separator and the interface's name; empty for the nameless interface.
// Throws std::bad_alloc.
void nameGroup(GroupShot& group, const PELKOInterfaceTrackingTableRecord* record)
    PELKO_REQUIRES(gLibraryMutex) {
  const char* interfaceName = xml::interfaceName(record->mInterfaceCode);
  if (interfaceName == nullptr) return;
  xml::appendName(group.element, groupAppName(record));
  group.element.append(xml::kGroupSeparator).append(interfaceName);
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
        nameGroup(group, r);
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

}  // namespace pelko
