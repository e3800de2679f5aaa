/*
 * Allocation requests first pass a shared atomic countdown, which can turn a chosen one into NULL
 * before the heap is touched.
 */
#include "alloc.h"

#include <atomic>
#include <cstring>

namespace {
std::atomic<long> gFailCountdown{-1};
std::atomic<long> gAllocations{0};

// True when the hook says this allocation must fail.
bool hookFails() {
  // Counted before the decision, so refused requests count too.
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (gFailCountdown.load(std::memory_order_relaxed) < 0) return false;
  // fetch_sub yields the old value: armed with 2, successive calls see 2, 1 and 0; the last fails
  // and leaves -1, disabled.
  return gFailCountdown.fetch_sub(1, std::memory_order_relaxed) == 0;
}
}  // namespace

namespace pelko {

void* allocate(std::size_t size) { return hookFails() ? nullptr : std::malloc(size); }

void* allocateZeroed(std::size_t count, std::size_t size) {
  return hookFails() ? nullptr : std::calloc(count, size);
}

char* copyString(const char* s) {
  if (s == nullptr) return nullptr;
  std::size_t n = std::strlen(s);
  char* copy = static_cast<char*>(allocateZeroed(n + 1, 1));
  // The terminator comes from the zeroed block's extra byte.
  if (copy != nullptr) std::memcpy(copy, s, n);
  return copy;
}

}  // namespace pelko

extern "C" void pelkoTestFailAllocation(long nth) {
  gFailCountdown.store(nth < 0 ? -1 : nth, std::memory_order_relaxed);
}

extern "C" long pelkoTestAllocationCount(void) { return gAllocations.load(std::memory_order_relaxed); }
