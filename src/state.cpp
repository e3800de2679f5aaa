// The library lock and the code index, shared by the registrar, the tracker
// and the reporter.
#include "internal.h"

namespace pelko {

std::mutex& libraryMutex() {
  static std::mutex mutex;
  return mutex;
}

CodeIndex& codeIndex() {
  // Never destroyed: hosts may call in from atexit handlers or other static
  // destructors, after this translation unit's statics would be gone.
  static CodeIndex* index = new CodeIndex();
  return *index;
}

}  // namespace pelko
