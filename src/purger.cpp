/*
 * Deletes the file at the given path; a missing file counts as unsuccessful.
 */
#include <cstdio>

#include "pelkoAPIs.h"

extern "C" PELKOErrorCode PELKOPurge(const char* inUsageDataFilePath) {
  if (inUsageDataFilePath == nullptr) return PELKO_NULL_ARGUMENT;
  return std::remove(inUsageDataFilePath) == 0 ? PELKO_SUCCESS : PELKO_PURGE_UNSUCCESSFUL;
}
