// The library lock and what goes with it: the gate that operations releasing
// nodes wait at while reports write, and the lock that runs report-and-clear
// calls one at a time. The fork handlers that keep every lock usable in a
// child are forkHandlers.cpp's.
#ifndef PELKO_SRC_LIBRARY_LOCK_H
#define PELKO_SRC_LIBRARY_LOCK_H

#include <condition_variable>

#include "mutex.h"

namespace pelko {

// Held by a report-and-clear from its start to its end, so that no two of
// them write the same uses; taken before the library lock.
extern Mutex gReportAndClearMutex;

// One lock serialises every operation that reads or changes the registry or
// the tracking table. The functions that require it never take it again; a
// public operation holds it for bounded steps (a report-and-clear takes it
// for its snapshot and again for its release, a fold in batches once a
// batch). A tracked use takes it only the first time a thread meets a code
// (staging.h).
extern Mutex gLibraryMutex PELKO_ACQUIRED_AFTER(gReportAndClearMutex);
using LibraryLock = MutexLock;

// Reports write their bodies outside the library lock, from a snapshot of
// the table's list heads: new uses go in front and the nodes a snapshot
// reaches do not change. Whatever releases nodes waits until no report runs.
struct ReportGate {
  int running PELKO_GUARDED_BY(gLibraryMutex) = 0;  // reports between their snapshot and their end
  std::condition_variable done;
};
ReportGate& reportGate();
// Waits (releasing the lock meanwhile) until at most `others` reports run.
void waitForReports(LibraryLock& lock, int others = 0) PELKO_REQUIRES(gLibraryMutex);
// In a forked child: no report runs there (for the fork handlers).
void forgetRunningReportsInChild();

}  // namespace pelko

#endif  // PELKO_SRC_LIBRARY_LOCK_H
