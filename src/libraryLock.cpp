// The library lock, the report-and-clear lock and the gate of running
// reports. The fork handlers that take them are forkHandlers.cpp's.
#include "libraryLock.h"

#include "noDestructor.h"

namespace pelko {

// Plain mutexes are built at compile time and need no destruction, so hosts
// may call in from static constructors and exit handlers alike.
Mutex gReportAndClearMutex;
Mutex gLibraryMutex;

ReportGate& reportGate() {
  static NoDestructor<ReportGate> gate;
  return gate.get();
}

void waitForReports(LibraryLock& lock, int others) {
  ReportGate& gate = reportGate();
  lock.wait(gate.done, [&]() PELKO_NO_THREAD_SAFETY_ANALYSIS { return gate.running <= others; });
}

// Reports running in other threads do not exist in the child: nothing there
// may wait for them. Runs while the fork preparation holds the lock.
void forgetRunningReportsInChild() PELKO_NO_THREAD_SAFETY_ANALYSIS { reportGate().running = 0; }

}  // namespace pelko
