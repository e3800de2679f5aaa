#include "reportInput.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pelkoAPIs.h"
#include "tool.h"

namespace pelko_tool {

namespace {

// How often a reader retries when a report is cut short again between the
// recovery and the shared lock.
constexpr int kAttempts = 10;

// The same kind of lock as the library's reports take (flock).
bool lockShared(int fd) {
  while (flock(fd, LOCK_SH) != 0)
    if (errno != EINTR) return false;
  return true;
}

bool recordPending(const std::string& path) {
  struct stat info;
  return lstat((path + PELKO_ROLLBACK_RECORD_SUFFIX).c_str(), &info) == 0;
}

// The file open and locked for reading, or -1 with `problem` set; `pending`
// tells that a rollback record turned up under the lock.
int openLocked(const std::string& path, bool& pending, std::string& problem) {
  pending = false;
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    problem = path + ": cannot open: " + errorText(errno);
    return -1;
  }
  struct stat info = {};
  bool measured = fstat(fd, &info) == 0;
  if (!measured || !S_ISREG(info.st_mode)) {
    std::string why = !measured               ? errorText(errno)
                      : S_ISDIR(info.st_mode) ? errorText(EISDIR)
                                              : "not a regular file";
    problem = path + ": cannot read: " + why;
    close(fd);
    return -1;
  }
  if (!lockShared(fd)) {
    problem = path + ": cannot lock for reading: " + errorText(errno);
    close(fd);
    return -1;
  }
  // Under the shared lock no report is being written: a record now is one
  // that a report cut short left behind.
  pending = recordPending(path);
  if (pending) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int openReportForReading(const std::string& path, std::string& problem) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    PELKOErrorCode recovered = PELKORecoverReport(path.c_str());
    if (recovered != PELKO_SUCCESS) {
      problem = path + ": a report into it was cut short and cannot be undone here (" + path +
                PELKO_ROLLBACK_RECORD_SUFFIX + "): " + describeResult(recovered);
      return -1;
    }
    bool pending = false;
    int fd = openLocked(path, pending, problem);
    if (fd >= 0 || !pending) return fd;
  }
  problem = path + ": reports into it keep being cut short; try again later";
  return -1;
}

}  // namespace pelko_tool
