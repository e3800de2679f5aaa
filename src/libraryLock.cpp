// The library lock, the gate of running reports and the fork handlers.
#include "libraryLock.h"

#include <pthread.h>

#include <iterator>

#include "instanceChunks.h"
#include "noDestructor.h"
#include "reportFile.h"

namespace pelko {

// Plain mutexes are built at compile time and need no destruction, so hosts
// may call in from static constructors and exit handlers alike.
Mutex gReportAndClearMutex;
Mutex gLibraryMutex;

namespace {

template <Mutex& M>
void lockOne() PELKO_NO_THREAD_SAFETY_ANALYSIS {
  M.lock();
}
template <Mutex& M>
void unlockOne() PELKO_NO_THREAD_SAFETY_ANALYSIS {
  M.unlock();
}

// Reports running in other threads do not exist in the child: nothing there
// may wait for them.
void forgetRunningReports() PELKO_NO_THREAD_SAFETY_ANALYSIS { reportGate().running = 0; }

// Every lock of the library, in the order in which the fork preparation takes
// them (code that holds two takes them in this order too), with what the
// child must do before the locks are released in it.
struct ForkGuarded {
  void (*lock)();
  void (*unlock)();
  void (*inChild)();
};
const ForkGuarded kForkGuarded[] = {
    {lockOne<gReportAndClearMutex>, unlockOne<gReportAndClearMutex>, nullptr},
    {lockOne<gLibraryMutex>, unlockOne<gLibraryMutex>, forgetRunningReports},
    // Stages have no lock: a use half written by a thread the child does not
    // have was never published to the fold, so the child never reads it.
    {lockOne<gInstanceChunkMutex>, unlockOne<gInstanceChunkMutex>, nullptr},
    // A report in progress in another thread stays the parent's: the child
    // drops its copies of the descriptors, so that it can never write into
    // the file nor keep the file lock alive.
    {lockOne<gReportFileRegistryMutex>, unlockOne<gReportFileRegistryMutex>, closeReportFilesInChild},
};

void lockAllForFork() {
  for (const ForkGuarded& g : kForkGuarded) g.lock();
}

void unlockAllAfterFork() {
  for (std::size_t i = std::size(kForkGuarded); i-- > 0;) kForkGuarded[i].unlock();
}

void resetInChild() {
  for (const ForkGuarded& g : kForkGuarded)
    if (g.inChild != nullptr) g.inChild();
  unlockAllAfterFork();
}

// A thread that forks while another is inside the library would leave the
// child with a lock held by a thread it does not have; the handlers hold
// every lock across the fork instead.
const bool gForkHandlersInstalled = pthread_atfork(lockAllForFork, unlockAllAfterFork, resetInChild) == 0;

}  // namespace

bool forkHandlersInstalled() { return gForkHandlersInstalled; }

ReportGate& reportGate() {
  static NoDestructor<ReportGate> gate;
  return gate.get();
}

void waitForReports(LibraryLock& lock, int others) {
  ReportGate& gate = reportGate();
  lock.wait(gate.done, [&]() PELKO_NO_THREAD_SAFETY_ANALYSIS { return gate.running <= others; });
}

}  // namespace pelko
