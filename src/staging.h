// Per-thread staging of tracked uses (staging.cpp).
#ifndef PELKO_SRC_STAGING_H
#define PELKO_SRC_STAGING_H

#include <cstddef>

#include "libraryLock.h"
#include "pelkoAPIs.h"
#include "trackingTable.h"

namespace pelko {

// Per-thread staging (staging.cpp). A tracked use first goes into its
// thread's own stage, with no write that other threads share; whatever
// reads or releases the table folds the stages in first. dropThreadCodes
// forgets the codes the stages know (their entries are unpinned; a live
// thread drops its own at its next use).
// stageUse takes no lock and allocates nothing unless the thread meets a code
// it has not checked since registrations last changed, or its reserve of log
// blocks is empty. stageUseLocked checks the registration under the lock and
// stages the use. fileAtOnce folds every stage and files the use into the
// table at once. All three: 0, 501 not registered, 800 out of memory (nothing
// staged nor filed); stageUse and stageUseLocked may throw std::bad_alloc,
// with nothing staged.
PELKOErrorCode stageUse(const PELKOTrackRecordObject* use) PELKO_EXCLUDES(gLibraryMutex);
PELKOErrorCode stageUseLocked(const PELKOTrackRecordObject* use) PELKO_REQUIRES(gLibraryMutex);
PELKOErrorCode fileAtOnce(const PELKOTrackRecordObject* use) PELKO_REQUIRES(gLibraryMutex);
// The one way to read the library's table: every staged use folded in
// (unless memory ran out: then `folded` is false and what could not be filed
// stays staged), under the caller's lock.
FoldedTable foldAll(LibraryLock& lock) PELKO_REQUIRES(gLibraryMutex);
// Releases the whole table and every staged use; waits for running reports.
void releaseTrackingTable(LibraryLock& lock) PELKO_REQUIRES(gLibraryMutex);
// Folds most of what is staged in batches, taking the library lock for each
// and releasing it between them, so that what waits for the lock (a thread's
// first use of a code, a registration) waits one batch at most; the caller
// folds what is left under its own hold of the lock.
void foldInBatches() PELKO_EXCLUDES(gLibraryMutex);
bool stagedUsesPending() PELKO_REQUIRES(gLibraryMutex);
void discardStagedUses() PELKO_REQUIRES(gLibraryMutex);
void dropThreadCodes() PELKO_REQUIRES(gLibraryMutex);
// The stages the library holds (of live threads, and of ended ones whose uses
// could not be filed yet), for the tests.
std::size_t stageCount() PELKO_EXCLUDES(gLibraryMutex);

}  // namespace pelko

#endif  // PELKO_SRC_STAGING_H
