// What the modules share behind the public interface: the library lock, the
// code index, and the unlocked forms of operations that one public operation
// calls inside another.
#ifndef PELKO_SRC_INTERNAL_H
#define PELKO_SRC_INTERNAL_H

#include <mutex>

#include "codeIndex.h"
#include "pelkoAPIs.h"

namespace pelko {

// One lock serialises every operation that reads or changes the registry or
// the tracking table. Each public operation takes it once; the functions
// below expect it held and never take it again.
std::mutex& libraryMutex();
using LibraryLock = std::lock_guard<std::mutex>;

// True when the fork handlers are in place: they take every lock of the
// library before a fork and release it on both sides, so that a child forked
// while another thread is inside the library can call it.
bool forkHandlersInstalled();

// REQUIRES: libraryMutex() held, for everything below.
CodeIndex& codeIndex();

// The registered application name of a code, still owned by the registry, or
// NULL when the code is not registered.
const char* registeredAppName(const char* code);
void releaseRegistry();

PELKOTrackingTableRecord* trackingHead();
void releaseTrackingTable();

}  // namespace pelko

#endif  // PELKO_SRC_INTERNAL_H
