#include "internal.h"
#include "pelkoAPIs.h"

extern "C" PELKOErrorCode PELKOTerminate(const char*) {
  pelko::LibraryLock lock(pelko::libraryMutex());
  pelko::releaseRegistry();
  pelko::releaseTrackingTable();
  return PELKO_SUCCESS;
}
