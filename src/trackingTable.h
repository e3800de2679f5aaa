// The library's own tracking table (trackingTable.cpp): its lists, the
// index of its interface records and the feature nodes the code index points
// at, rebuilt from the lists when a host may have changed them. Uses reach
// it through filing.h; staged ones only through the fold (staging.h), the
// one way to read the table with every use tracked before it.
#ifndef PELKO_SRC_TRACKING_TABLE_H
#define PELKO_SRC_TRACKING_TABLE_H

#include "libraryLock.h"
#include "tracker.h"

namespace pelko {

class CodeEntry;  // codeIndex.h: the readers of the table need not see the index

// The table as the fold leaves it: `head` holds every staged use when
// `folded` is true; false when memory ran out while filing (what could not
// be filed stays staged).
struct FoldedTable {
  PELKOTrackingTableRecord* head;
  bool folded;
};

// The table's head before any fold, for the fold alone (staging.h): every
// other reader asks foldAll() for it.
class UnfoldedTable {
  friend FoldedTable foldAll(LibraryLock& lock);
  static PELKOTrackingTableRecord* head() PELKO_REQUIRES(gLibraryMutex);
};

// Whether `table` is the library's top record, and whether the library holds
// a table at all; both without the lock (a published copy of the pointer).
bool isLibraryTable(const PELKOTrackingTableRecord* table);
bool libraryHasTable();

// Uses the tracking table holds, for the tracking limit: counted by filing,
// given back by the release of reported uses.
unsigned long long heldUseCount() PELKO_REQUIRES(gLibraryMutex);
void countFiledUses(unsigned long long uses) PELKO_REQUIRES(gLibraryMutex);
void forgetReleasedUses(unsigned long long uses) PELKO_REQUIRES(gLibraryMutex);

// A host may have changed the library's lists (through the add operations or
// by hand after getTrackingTableHead): the index is built again from the
// lists before it is used next.
void markIndexStale();
// Builds the index again when it is marked stale. False when memory runs
// out; it stays marked stale then.
bool indexReady() PELKO_REQUIRES(gLibraryMutex);

// The feature node of a key that has none yet, linked in front of its
// interface record (made when missing). NULL when memory runs out; nothing
// is linked then.
PELKOFeatureTrackingNode* addFeatureNode(CodeEntry& entry, int interfaceCode, int opCode)
    PELKO_REQUIRES(gLibraryMutex);

// Releases the feature nodes and interface records the caller emptied.
void dropEmptiedNodes(PELKOInterfaceTrackingTableRecord* record) PELKO_REQUIRES(gLibraryMutex);

// Releases the whole table and forgets its nodes in the index. REQUIRES: no
// report runs and nothing staged is left to fold (releaseTrackingTable in
// staging.h sees to both).
void releaseLibraryTable() PELKO_REQUIRES(gLibraryMutex);

}  // namespace pelko

#endif  // PELKO_SRC_TRACKING_TABLE_H
