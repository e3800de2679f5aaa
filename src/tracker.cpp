// The exported tracking operations: tracking a use, the library's table as a
// whole (its head, its release).
//
// PELKOTrackInstance stages a use in its thread's stage (staging.cpp);
// folding files staged runs into the library's own table (filing.cpp,
// trackingTable.cpp). With a tracking limit set, a use is filed at once under
// the lock instead, so that the limit holds exactly.
#include "tracker.h"
#include "boundary.h"
#include "collection.h"
#include "libraryLock.h"
#include "registry.h"
#include "staging.h"
#include "trackingTable.h"

namespace {

// Files one use at once, under the lock, so that the limit holds exactly.
// The lock is held by others only for bounded steps (a fold batch, a report's
// snapshot, a registration), never while a report writes its file: that is
// the longest a call waits with a limit set.
PELKOErrorCode trackWithinLimit(const PELKOTrackRecordObject* use, unsigned long long limit) {
  pelko::LibraryLock lock(pelko::gLibraryMutex);
  if (pelko::registeredAppName(use->mFeatureCode) == nullptr) return PELKO_FEATURE_NOT_REGISTERED;
  if (!pelko::foldAll(lock).folded) return PELKO_FEATURE_TRACKING_UNSUCCESSFUL;
  if (pelko::heldUseCount() >= limit) return PELKO_TRACKING_LIMIT_REACHED;
  return pelko::fileAtOnce(use);
}

}  // namespace

extern "C" {

PELKOTrackingTableRecord* getTrackingTableHead(void) {
  pelko::LibraryLock lock(pelko::gLibraryMutex);
  PELKOTrackingTableRecord* head = pelko::foldAll(lock).head;
  pelko::markIndexStale();  // the host may change the lists through what it gets
  return head;
}

PELKOErrorCode initializeTrackingData(void) {
  pelko::LibraryLock lock(pelko::gLibraryMutex);
  pelko::releaseTrackingTable(lock);
  return PELKO_SUCCESS;
}

PELKOErrorCode cleanTrackingData(void) {
  pelko::LibraryLock lock(pelko::gLibraryMutex);
  pelko::releaseTrackingTable(lock);
  return PELKO_SUCCESS;
}

PELKOErrorCode PELKOTrackInstance(const PELKOTrackRecordObject* inTrackObject) {
  if (inTrackObject == nullptr) return PELKO_NULL_ARGUMENT;
  if (inTrackObject->mFeatureCode == nullptr) return PELKO_INVALID_ARGUMENTS;
  if (!pelko::collecting()) return PELKO_TRACKING_DISABLED;
  const unsigned long long limit = pelko::trackingLimit();
  return pelko::guarded(PELKO_FEATURE_TRACKING_UNSUCCESSFUL, [&]() {
    return limit != 0 ? trackWithinLimit(inTrackObject, limit) : pelko::stageUse(inTrackObject);
  });
}

PELKOErrorCode PELKOTrackInstanceSuccess(const PELKOTrackRecordObject*) { return PELKO_SUCCESS; }

PELKOErrorCode PELKOTrackInstanceFailure(const PELKOTrackRecordObject*) { return PELKO_SUCCESS; }

}  // extern "C"
