/*
 * Waits for running reports, then releases registrations, the table, staged uses and thread codes
 * under the library lock.
 */
#include "libraryLock.h"
#include "pelkoAPIs.h"
#include "registry.h"
#include "staging.h"

extern "C" PELKOErrorCode PELKOTerminate(const char*) {
  pelko::LibraryLock lock(pelko::gLibraryMutex);
  pelko::waitForReports(lock);
  pelko::releaseRegistry();
  pelko::releaseTrackingTable(lock);
  pelko::dropThreadCodes();
  return PELKO_SUCCESS;
}
