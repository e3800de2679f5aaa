// Every allocation of the library goes through these functions, so that tests
// can make any single one of them fail and prove that nothing is lost, leaked
// or half-linked when memory runs out.
#ifndef PELKO_SRC_ALLOC_H
#define PELKO_SRC_ALLOC_H

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

namespace pelko {

void* allocate(std::size_t size);                           // malloc, or NULL
void* allocateZeroed(std::size_t count, std::size_t size);  // calloc, or NULL

// A fresh copy of s: its length plus one zeroed bytes with the string copied
// in. NULL for NULL, and when memory runs out.
char* copyString(const char* s);

// Standard allocator over allocate(), for the library's containers: a failure
// throws std::bad_alloc, which ends as a result code at the C boundary
// (boundary.h).
template <typename T>
struct Allocator {
  using value_type = T;
  Allocator() = default;
  template <typename U>
  Allocator(const Allocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    void* p = pelko::allocate(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept { std::free(p); }
};
template <typename T, typename U>
bool operator==(const Allocator<T>&, const Allocator<U>&) noexcept {
  return true;
}
template <typename T, typename U>
bool operator!=(const Allocator<T>&, const Allocator<U>&) noexcept {
  return false;
}

using String = std::basic_string<char, std::char_traits<char>, Allocator<char>>;

}  // namespace pelko

// Test-only hook, not exported from the shared object: tests link the static
// build of the same sources.
extern "C" {
// Fail the allocation that comes `nth` allocations from now (0: the next
// one), once; a negative value disables the hook.
void pelkoTestFailAllocation(long nth);
// Allocations attempted since the process started.
long pelkoTestAllocationCount(void);
}

#endif  // PELKO_SRC_ALLOC_H
