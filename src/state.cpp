// The library lock, the code index, the gate of running reports and the fork
// handlers, shared by the registrar, the tracker and the reporter.
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <new>

#include "instanceChunks.h"
#include "internal.h"
#include "noDestructor.h"
#include "reportFile.h"

namespace pelko {

namespace {

template <std::mutex& (*Mutex)()>
void lockOne() {
  Mutex().lock();
}
template <std::mutex& (*Mutex)()>
void unlockOne() {
  Mutex().unlock();
}

// Reports running in other threads do not exist in the child: nothing there
// may wait for them.
void forgetRunningReports() { reportGate().running = 0; }

// Every lock of the library, in the order in which the fork preparation takes
// them (code that holds two takes them in this order too), with what the
// child must do before the locks are released in it.
struct ForkGuarded {
  void (*lock)();
  void (*unlock)();
  void (*inChild)();
};
const ForkGuarded kForkGuarded[] = {
    {lockOne<reportAndClearMutex>, unlockOne<reportAndClearMutex>, nullptr},
    {lockOne<libraryMutex>, unlockOne<libraryMutex>, forgetRunningReports},
    // Every thread's stage, so that no stage is caught in the middle of a use.
    {lockAllStages, unlockAllStages, nullptr},
    {lockOne<instanceChunkMutex>, unlockOne<instanceChunkMutex>, nullptr},
    // A report in progress in another thread stays the parent's: the child
    // drops its copies of the descriptors, so that it can never write into
    // the file nor keep the file lock alive.
    {lockOne<reportFileRegistryMutex>, unlockOne<reportFileRegistryMutex>, closeReportFilesInChild},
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

std::mutex& libraryMutex() {
  static std::mutex mutex;
  return mutex;
}

bool forkHandlersInstalled() { return gForkHandlersInstalled; }

CodeIndex& codeIndex() {
  // Never destroyed: hosts may call in from atexit handlers or other static
  // destructors, after this translation unit's statics would be gone. Built
  // in static storage, so that the first call allocates nothing.
  static NoDestructor<CodeIndex> index;
  return index.get();
}

std::uint64_t randomHashSeed() {
  std::uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
    // No entropy yet (early boot): still differs between processes.
    seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<std::uint64_t>(getpid()) << 32) ^ reinterpret_cast<std::uintptr_t>(&seed);
  }
  return seed | 1;
}

ReportGate& reportGate() {
  static NoDestructor<ReportGate> gate;
  return gate.get();
}

void waitForReports(LibraryLock& lock, int others) {
  ReportGate& gate = reportGate();
  gate.done.wait(lock, [&] { return gate.running <= others; });
}

}  // namespace pelko
