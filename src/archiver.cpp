// Measuring a usage data file and the archive request built on it.
#include <sys/stat.h>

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

}  // namespace

extern "C" {

PELKOErrorCode PELKOUsageGetDataFileSize(const char* usageFilePath, int* outSizeInMB) {
  if (usageFilePath == nullptr) return PELKO_NULL_ARGUMENT;
  FILE* file = std::fopen(usageFilePath, "r");
  struct stat info;
  // A directory opens for reading on Linux but has no length to measure.
  if (file == nullptr || fstat(fileno(file), &info) != 0 || S_ISDIR(info.st_mode)) {
    if (file != nullptr) std::fclose(file);
    std::puts(kUnableToOpen);
    return PELKO_FEATURE_USAGE_DATA_UNAVAILABLE;
  }
  off_t length = -1;
  if (fseeko(file, 0, SEEK_END) == 0) length = ftello(file);
  std::fclose(file);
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
