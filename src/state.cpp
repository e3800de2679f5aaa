// The library lock and the code index, shared by the registrar, the tracker
// and the reporter.
#include <new>

#include "internal.h"

namespace pelko {

std::mutex& libraryMutex() {
  static std::mutex mutex;
  return mutex;
}

CodeIndex& codeIndex() {
  // Never destroyed: hosts may call in from atexit handlers or other static
  // destructors, after this translation unit's statics would be gone. Built
  // in static storage, so that the first call allocates nothing.
  alignas(CodeIndex) static unsigned char storage[sizeof(CodeIndex)];
  static CodeIndex* index = new (storage) CodeIndex();
  return *index;
}

}  // namespace pelko
