// What the modules share behind the public interface: the library lock, the
// code index, the gate of running reports, the staging of uses, and the
// unlocked forms of operations that one public operation calls inside
// another.
#ifndef PELKO_SRC_INTERNAL_H
#define PELKO_SRC_INTERNAL_H

#include <condition_variable>
#include <mutex>

#include "codeIndex.h"
#include "pelkoAPIs.h"

namespace pelko {

// One lock serialises every operation that reads or changes the registry or
// the tracking table. Each public operation takes it once; the functions
// below expect it held and never take it again.
std::mutex& libraryMutex();
using LibraryLock = std::unique_lock<std::mutex>;

// True when the fork handlers are in place: they take every lock of the
// library before a fork and release it on both sides, so that a child forked
// while another thread is inside the library can call it.
bool forkHandlersInstalled();

// REQUIRES: libraryMutex() held, for everything below.
CodeIndex& codeIndex();

// Reports write their bodies outside the library lock, from a snapshot of
// the table's list heads: new uses go in front and the nodes a snapshot
// reaches do not change. Whatever releases nodes waits until no report runs.
struct ReportGate {
  int running = 0;  // reports between their snapshot and their end
  std::condition_variable done;
};
ReportGate& reportGate();
// Waits (releasing the lock meanwhile) until at most `others` reports run.
void waitForReports(LibraryLock& lock, int others = 0);
// Held by a report-and-clear from its start to its end, so that no two of
// them write the same uses; taken before the library lock.
std::mutex& reportAndClearMutex();

// The registered application name of a code, still owned by the registry, or
// NULL when the code is not registered.
const char* registeredAppName(const char* code);
void releaseRegistry();
// Tells tracking threads that registrations went away, so that they check
// their codes again.
void registrationsChanged();
// Reads DO_NOT_TRACK again: once set, collection stays off.
void checkDoNotTrack();

// The tracking table, with every staged use folded in when foldStagedUses()
// returned true.
PELKOTrackingTableRecord* trackingHead();
// Releases the whole table and every staged use; waits for running reports.
void releaseTrackingTable(LibraryLock& lock);
// Releases the feature nodes and interface records the caller emptied.
void dropEmptiedNodes(PELKOInterfaceTrackingTableRecord* record);
// Files one use in front of the feature node of its key, made when missing.
// False when memory runs out; nothing is linked then.
bool fileUse(CodeEntry::Tail& code, int interfaceCode, int opCode, time_t time);
// Starts loading what filing a use of this key will touch, in two steps some
// uses apart, the second needing what the first loaded: the entry's node and
// cursor fields, then the feature node and the next slot.
constexpr int kPrefetchTail = 40;
constexpr int kPrefetchTargets = 20;
void prefetchUse(const CodeEntry::Tail& tail, std::uint32_t commonKey, int distance);
// Uses the tracking table holds, for the tracking limit.
unsigned long long& heldUses();

// Per-thread staging (staging.cpp). A tracked use first goes into its
// thread's own stage, with no write that other threads share; whatever
// reads or releases the table folds the stages in first. dropThreadKeys
// forgets the codes the stages know (their entries are unpinned).
// stageUse takes no lock unless the thread meets a code it has not checked
// since registrations last changed. stageUseLocked checks the registration
// under the lock and, with `fold`, files the use into the table at once.
// Both: 0, 501 not registered, 800 out of memory (nothing staged).
PELKOErrorCode stageUse(const PELKOTrackRecordObject* use);
PELKOErrorCode stageUseLocked(const PELKOTrackRecordObject* use, bool fold);
bool foldStagedUses();
bool stagedUsesPending();
void discardStagedUses();
void dropThreadKeys();
void lockAllStages();
void unlockAllStages();

}  // namespace pelko

#endif  // PELKO_SRC_INTERNAL_H
