// What a report reads of the tracking table, taken under the library lock so
// that the report can write its body without it: every interface group in
// list order with its element name, and every feature node with the head of
// its instance list at that moment. New uses go in front of those heads and
// the nodes behind them do not change, so the report shows one consistent
// table while tracking goes on. While a snapshot lives, whatever releases
// nodes waits for it.
#ifndef PELKO_SRC_TABLE_SNAPSHOT_H
#define PELKO_SRC_TABLE_SNAPSHOT_H

#include <ctime>
#include <vector>

#include "alloc.h"
#include "libraryLock.h"
#include "tracker.h"

namespace pelko {

struct FeatureShot {
  const PELKOFeatureTrackingNode* node;
  PELKOInstanceTrackingNode* head;
};

struct GroupShot {
  PELKOInterfaceTrackingTableRecord* record;
  int interfaceCode;
  String element;  // the group's element name; empty for the nameless interface
  std::size_t firstFeature;
  std::size_t endFeature;
};

class TableSnapshot {
 public:
  TableSnapshot() = default;
  ~TableSnapshot() PELKO_EXCLUDES(gLibraryMutex);
  TableSnapshot(const TableSnapshot&) = delete;
  TableSnapshot& operator=(const TableSnapshot&) = delete;

  // Folds the staged uses (foldAll) and takes the snapshot. False when
  // folding ran out of memory; throws std::bad_alloc when copying does.
  bool take(LibraryLock& lock) PELKO_REQUIRES(gLibraryMutex);

  // Releases the uses this snapshot holds: all of them, or with a window only
  // those inside it. Waits until no other report runs. REQUIRES: the library
  // lock not held; take() succeeded.
  void releaseHeldUses(bool window, time_t from, time_t to) PELKO_EXCLUDES(gLibraryMutex);

  const std::vector<GroupShot, Allocator<GroupShot>>& groups() const { return groups_; }
  const FeatureShot& feature(std::size_t i) const { return features_[i]; }

 private:
  std::vector<GroupShot, Allocator<GroupShot>> groups_;
  std::vector<FeatureShot, Allocator<FeatureShot>> features_;
  bool joined_ = false;
};

}  // namespace pelko

#endif  // PELKO_SRC_TABLE_SNAPSHOT_H
