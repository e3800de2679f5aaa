// What the registrar (featureFacilitator.cpp) offers the other modules.
#ifndef PELKO_SRC_REGISTRY_H
#define PELKO_SRC_REGISTRY_H

#include "libraryLock.h"

namespace pelko {

// The registered application name of a code, still owned by the registry, or
// NULL when the code is not registered.
const char* registeredAppName(const char* code) PELKO_REQUIRES(gLibraryMutex);
// Releases every registration.
void releaseRegistry() PELKO_REQUIRES(gLibraryMutex);
// Tells tracking threads that registrations went away, so that they check
// their codes again (staging.cpp).
void registrationsChanged();

}  // namespace pelko

#endif  // PELKO_SRC_REGISTRY_H
