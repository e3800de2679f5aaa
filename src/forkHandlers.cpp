// The fork handlers: every lock of the library taken before a fork and
// released on both sides, so that a child forked while another thread is
// inside the library can call it. The unit sits above every other: it takes
// each lock as the unit that owns it exports it, and asks each owner to
// reset what the child must not keep.
#include "forkHandlers.h"

#include <pthread.h>

#include <iterator>

#include "instanceChunks.h"
#include "libraryLock.h"
#include "reportFile.h"

namespace pelko {
namespace {

template <Mutex& M>
void lockOne() PELKO_NO_THREAD_SAFETY_ANALYSIS {
  M.lock();
}
template <Mutex& M>
void unlockOne() PELKO_NO_THREAD_SAFETY_ANALYSIS {
  M.unlock();
}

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
    {lockOne<gLibraryMutex>, unlockOne<gLibraryMutex>, forgetRunningReportsInChild},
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

}  // namespace pelko
