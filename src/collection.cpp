// The tracking limit, the collection switch and DO_NOT_TRACK, with the
// exported operations that set them.
#include "collection.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "libraryLock.h"
#include "staging.h"
#include "tracker.h"

namespace {

// The tracking limit (0: none) and the collection switch.
std::atomic<unsigned long long> gTrackingLimit{0};
std::atomic<bool> gCollecting{true};
// DO_NOT_TRACK: 0 not read yet, 1 read and not set, 2 set: collection stays
// off for the life of the process.
std::atomic<int> gDoNotTrack{0};

bool doNotTrackSet() {
  const char* value = std::getenv("DO_NOT_TRACK");
  return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

bool collectionForcedOff() {
  int state = gDoNotTrack.load(std::memory_order_acquire);
  if (state == 0) {
    int expected = 0;
    gDoNotTrack.compare_exchange_strong(expected, doNotTrackSet() ? 2 : 1);
    state = gDoNotTrack.load(std::memory_order_acquire);
  }
  return state == 2;
}

}  // namespace

namespace pelko {

bool collecting() { return gCollecting.load(std::memory_order_acquire) && !collectionForcedOff(); }

unsigned long long trackingLimit() { return gTrackingLimit.load(std::memory_order_acquire); }

void checkDoNotTrack() {
  if (doNotTrackSet())
    gDoNotTrack.store(2, std::memory_order_release);
  else if (gDoNotTrack.load(std::memory_order_acquire) == 0)
    gDoNotTrack.store(1, std::memory_order_release);
}

}  // namespace pelko

extern "C" {

PELKOErrorCode PELKOSetTrackingLimit(unsigned long long inMaxUses) {
  pelko::LibraryLock lock(pelko::gLibraryMutex);
  pelko::foldAll(lock);  // so that the count starts from every use held
  gTrackingLimit.store(inMaxUses, std::memory_order_release);
  return PELKO_SUCCESS;
}

PELKOErrorCode PELKOSetCollection(bool inEnabled) {
  if (collectionForcedOff()) {
    gCollecting.store(false, std::memory_order_release);
    return inEnabled ? PELKO_TRACKING_DISABLED : PELKO_SUCCESS;
  }
  pelko::LibraryLock lock(pelko::gLibraryMutex);
  gCollecting.store(inEnabled, std::memory_order_release);
  if (!inEnabled) pelko::releaseTrackingTable(lock);
  return PELKO_SUCCESS;
}

}  // extern "C"
