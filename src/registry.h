// What the registrar (featureFacilitator.cpp) offers the other modules.
#ifndef PELKO_SRC_REGISTRY_H
#define PELKO_SRC_REGISTRY_H

#include <cstdint>

#include "libraryLock.h"

namespace pelko {

// The registered application name of a code, still owned by the registry, or
// NULL when the code is not registered.
const char* registeredAppName(const char* code) PELKO_REQUIRES(gLibraryMutex);
// Releases every registration.
void releaseRegistry() PELKO_REQUIRES(gLibraryMutex);
// Tells tracking threads that registrations went away, so that they check
// their codes again: the registry generation moves on.
void registrationsChanged();
// The registry generation, read without the lock (acquire: pairs with
// registrationsChanged). A thread whose check of a code is of this generation
// may trust it; a use that races with a deregistration is staged or refused,
// as if it came just before or after.
std::uint64_t registryGeneration();

}  // namespace pelko

#endif  // PELKO_SRC_REGISTRY_H
