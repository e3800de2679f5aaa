// Measuring a usage data file and the archive request built on it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "pelkoAPIs.h"

namespace {

const char kUnableToOpen[] = "PELKOArchive: File unable to open.";

// Thousands of bytes of a 64-bit length, truncated, capped at INT_MAX.
int thousands(off_t bytes) {
  off_t k = bytes / 1000;
  return k > INT_MAX ? INT_MAX : static_cast<int>(k);
}

// The length of what `path` names, or -1 when it has none to measure or
// cannot be opened for reading. The path is opened O_PATH first, which opens
// no device and reads nothing; only a regular file or a block device is then
// opened (read-only, non-blocking, through /proc/self/fd, so the very inode
// checked) to ask for its length. A character device is never opened, since
// opening one can set off what it drives (a watchdog, a tape); folders, named
// pipes and sockets have no length.
off_t lengthOf(const char* path) {
  const int handle = open(path, O_PATH | O_CLOEXEC);
  if (handle < 0) return -1;
  struct stat info;
  off_t length = -1;
  if (fstat(handle, &info) == 0 && (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode))) {
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", handle);
    const int fd = open(self, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      length = S_ISREG(info.st_mode) ? info.st_size : lseek(fd, 0, SEEK_END);
      close(fd);
    }
  }
  close(handle);
  return length;
}

}  // namespace

extern "C" {

PELKOErrorCode PELKOUsageGetDataFileSize(const char* usageFilePath, int* outSizeInMB) {
  if (usageFilePath == nullptr) return PELKO_NULL_ARGUMENT;
  const off_t length = lengthOf(usageFilePath);
  if (length < 0) {
    std::puts(kUnableToOpen);
    return PELKO_FEATURE_USAGE_DATA_UNAVAILABLE;
  }
  if (outSizeInMB != nullptr) *outSizeInMB = thousands(length);
  return PELKO_SUCCESS;
}

PELKOErrorCode PELKOArchive(const PELKOArchiveArguments* inArchiveArg) {
  if (inArchiveArg == nullptr) return PELKO_NULL_ARGUMENT;
  int sizeInMB = 0;
  return PELKOUsageGetDataFileSize(inArchiveArg->mUsageFilePath, &sizeInMB);
}

}  // extern "C"
