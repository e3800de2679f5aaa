#include "internal.h"
#include "pelkoAPIs.h"

extern "C" PELKOErrorCode PELKOTerminate(const char*) {
  pelko::LibraryLock lock(pelko::libraryMutex());
  pelko::waitForReports(lock);
  pelko::releaseRegistry();
  pelko::releaseTrackingTable(lock);
  pelko::dropThreadKeys();
  return PELKO_SUCCESS;
}
