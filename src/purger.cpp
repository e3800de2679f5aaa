#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "boundary.h"
#include "pelkoAPIs.h"

namespace {

// Removes the last name of `path` from the folder that the rest of it names.
// The folder is opened once and the name unlinked relative to it: a folder
// on the path swapped for a symbolic link afterwards changes nothing, the
// last name is never followed, and a folder is never removed.
bool removeFileName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return false;  // "dir/" names a folder
  const int dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool removed = unlinkat(dir, name.c_str(), 0) == 0;
  close(dir);
  return removed;
}

}  // namespace

extern "C" PELKOErrorCode PELKOPurge(const char* inUsageDataFilePath) {
  if (inUsageDataFilePath == nullptr) return PELKO_NULL_ARGUMENT;
  return pelko::guarded(PELKO_PURGE_UNSUCCESSFUL, [&] {
    return removeFileName(inUsageDataFilePath) ? PELKO_SUCCESS : PELKO_PURGE_UNSUCCESSFUL;
  });
}
