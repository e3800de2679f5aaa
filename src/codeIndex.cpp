// The one code index of the process and the seed of its hash.
#include <sys/random.h>
#include <unistd.h>

#include <chrono>

#include "codeIndex.h"
#include "noDestructor.h"

namespace pelko {

CodeIndex& codeIndex() {
  // Never destroyed: hosts may call in from atexit handlers or other static
  // destructors, after this translation unit's statics would be gone. Built
  // in static storage, so that the first call allocates nothing.
  static NoDestructor<CodeIndex> index;
  return index.get();
}

std::uint64_t randomHashSeed() {
  std::uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
    // No entropy yet (early boot): still differs between processes.
    seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<std::uint64_t>(getpid()) << 32) ^ reinterpret_cast<std::uintptr_t>(&seed);
  }
  return seed | 1;
}

}  // namespace pelko
