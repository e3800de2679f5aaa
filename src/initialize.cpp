#include "internal.h"
#include "pelkoAPIs.h"

extern "C" PELKOErrorCode PELKOInitialize(const PELKOInitArguments*) {
  // Releases what an earlier run left behind instead of dropping it, so that
  // initialising twice, or without terminating first, leaks nothing.
  pelko::LibraryLock lock(pelko::libraryMutex());
  pelko::checkDoNotTrack();
  pelko::waitForReports(lock);
  pelko::releaseRegistry();
  pelko::releaseTrackingTable(lock);
  pelko::dropThreadKeys();
  return PELKO_SUCCESS;
}
