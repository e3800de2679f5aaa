#include "collection.h"
#include "libraryLock.h"
#include "pelkoAPIs.h"
#include "registry.h"
#include "staging.h"

extern "C" PELKOErrorCode PELKOInitialize(const PELKOInitArguments*) {
  // Releases what an earlier run left behind instead of dropping it, so that
  // initialising twice, or without terminating first, leaks nothing.
  pelko::LibraryLock lock(pelko::gLibraryMutex);
  pelko::checkDoNotTrack();
  pelko::waitForReports(lock);
  pelko::releaseRegistry();
  pelko::releaseTrackingTable(lock);
  pelko::dropThreadCodes();
  return PELKO_SUCCESS;
}
