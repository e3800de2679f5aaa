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

// Directories open for reading on Linux, and pipes and sockets open too, but
// none of them has a length to measure.
bool hasLength(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 && !S_ISDIR(info.st_mode) && !S_ISFIFO(info.st_mode) &&
         !S_ISSOCK(info.st_mode);
}

}  // namespace

extern "C" {

PELKOErrorCode PELKOUsageGetDataFileSize(const char* usageFilePath, int* outSizeInMB) {
  if (usageFilePath == nullptr) return PELKO_NULL_ARGUMENT;
  // Non-blocking, so that a named pipe without a writer cannot hang the host
  // in the open; the file's contents are never read.
  int fd = open(usageFilePath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  off_t length = -1;
  if (fd >= 0) {
    if (hasLength(fd)) length = lseek(fd, 0, SEEK_END);
    close(fd);
  }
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
