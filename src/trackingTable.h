// What the tracker (tracker.cpp) offers the other modules: the library's own
// tracking table and the filing of uses into it.
#ifndef PELKO_SRC_TRACKING_TABLE_H
#define PELKO_SRC_TRACKING_TABLE_H

#include <ctime>

#include "codeIndex.h"
#include "libraryLock.h"
#include "tracker.h"

namespace pelko {

// The tracking table, with every staged use folded in when foldStagedUses()
// returned true.
PELKOTrackingTableRecord* trackingHead() PELKO_REQUIRES(gLibraryMutex);
// Releases the whole table and every staged use; waits for running reports.
void releaseTrackingTable(LibraryLock& lock) PELKO_REQUIRES(gLibraryMutex);
// Releases the feature nodes and interface records the caller emptied.
void dropEmptiedNodes(PELKOInterfaceTrackingTableRecord* record) PELKO_REQUIRES(gLibraryMutex);
// Files one use in front of the feature node of its key, made when missing.
// False when memory runs out; nothing is linked then.
bool fileUse(CodeEntry::Tail& code, int interfaceCode, int opCode, time_t time) PELKO_REQUIRES(gLibraryMutex);
// Starts loading what filing a use of this key will touch, in two steps some
// uses apart, the second needing what the first loaded: the entry's node and
// cursor fields, then the feature node and the next slot.
constexpr int kPrefetchTail = 40;
constexpr int kPrefetchTargets = 20;
void prefetchUse(const CodeEntry::Tail& tail, std::uint32_t commonKey, int distance)
    PELKO_REQUIRES(gLibraryMutex);
// Uses the tracking table holds, for the tracking limit.
unsigned long long& heldUses() PELKO_REQUIRES(gLibraryMutex);

// Reads DO_NOT_TRACK again: once set, collection stays off.
void checkDoNotTrack();

}  // namespace pelko

#endif  // PELKO_SRC_TRACKING_TABLE_H
