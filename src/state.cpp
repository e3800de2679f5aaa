// The library lock, the code index, and the fork handlers, shared by the
// registrar, the tracker and the reporter.
#include <pthread.h>

#include <new>

#include "internal.h"
#include "reportFile.h"

namespace pelko {

namespace {

// Every lock of the library, in the order in which the fork preparation takes
// them (code that holds two takes them in this order too), with what the
// child must do before the lock is released in it.
struct ForkGuarded {
  std::mutex& (*mutex)();
  void (*inChild)();
};
const ForkGuarded kForkGuarded[] = {
    {libraryMutex, nullptr},
    // A report in progress in another thread stays the parent's: the child
    // drops its copies of the descriptors, so that it can never write into
    // the file nor keep the file lock alive.
    {reportFileRegistryMutex, closeReportFilesInChild},
};

void lockAllForFork() {
  for (const ForkGuarded& g : kForkGuarded) g.mutex().lock();
}

void unlockAllAfterFork() {
  for (std::size_t i = std::size(kForkGuarded); i-- > 0;) kForkGuarded[i].mutex().unlock();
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

std::mutex& libraryMutex() {
  static std::mutex mutex;
  return mutex;
}

bool forkHandlersInstalled() { return gForkHandlersInstalled; }

CodeIndex& codeIndex() {
  // Never destroyed: hosts may call in from atexit handlers or other static
  // destructors, after this translation unit's statics would be gone. Built
  // in static storage, so that the first call allocates nothing.
  alignas(CodeIndex) static unsigned char storage[sizeof(CodeIndex)];
  static CodeIndex* index = new (storage) CodeIndex();
  return *index;
}

}  // namespace pelko
