#include "reportInput.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "pelkoAPIs.h"
#include "tool.h"

namespace pelko_tool {

namespace {

// ---- The fixed texts of reading and repairing report files ----------------------

const char kCutShortNotice[] = ": a report into it was cut short; reading its last complete state";
const char kRepairHint[] = " (pelko recover %s repairs it)";
const char kCannotReadCommitted[] = ": cannot read its last complete state: ";
const char kNoPrivateCopy[] = ": cannot read: no private file for a copy of it: ";
const char kNotRecovered[] = ": not recovered: ";
const char kHardLinked[] =
    "it has more than one hard link, and the library takes no report file with two names";
const char kRecovered[] =
    ": recovered: a report into it was cut short; it is back to its last complete state\n";
const char kNothingPending[] = ": nothing to recover: no report into it was cut short\n";
const char kRecoveredOrNone[] = ": it is at its last complete state (recovered, or nothing was pending)\n";

// Why the library's reading or repair of a report file failed, per result.
struct FailureText {
  PELKOErrorCode result;
  const char* reading;
  const char* repairing;
};

const FailureText kFailureTexts[] = {
    {PELKO_REPORT_GENERATION_UNSUCCESSFUL,
     "it cannot be opened, locked or read, or the copy cannot be written",
     "the file or its rollback record cannot be opened, locked, read or written by this user (a repair needs "
     "write permission on the file and its folder)"},
    {PELKO_REPORT_INSUFFICIENT_MEMORY, "out of memory, or no room left for the copy",
     "out of memory, or the device is full"},
};

std::string failureText(PELKOErrorCode result, bool repairing) {
  std::string why = "failed";
  for (const FailureText& f : kFailureTexts)
    if (f.result == result) why = repairing ? f.repairing : f.reading;
  return why + " (" + describeResult(result) + ")";
}

// ---- Checks before the library is called ------------------------------------------

// Makes sure `path` opens and is a regular file, without opening a device or
// blocking on a FIFO, so that a missing or odd file gets the system's own
// words.
bool openableReport(const std::string& path, std::string& problem) {
  struct stat info;
  int fd = openOnlyAs(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, S_IFREG, info);
  if (fd < 0 && (info.st_mode & S_IFMT) == 0) {
    problem = path + ": cannot open: " + errorText(errno);
    return false;
  }
  std::string why = S_ISDIR(info.st_mode)    ? errorText(EISDIR)
                    : !S_ISREG(info.st_mode) ? "not a regular file"
                    : info.st_nlink > 1      ? kHardLinked
                                             : "";
  if (fd >= 0) close(fd);
  if (!why.empty()) problem = path + ": cannot read: " + why;
  return why.empty();
}

// ---- The private copy ---------------------------------------------------------------

// An unnamed file that only this process can reach: nothing in a shared
// folder can be swapped for it or read by another user while it lives.
int unnamedFileIn(const char* folder) { return open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); }

int temporaryFile() {
  const char* folder = std::getenv("TMPDIR");
  return unnamedFileIn(folder != nullptr && *folder != '\0' ? folder : "/tmp");
}

int memoryFile() { return memfd_create("pelko-report-copy", MFD_CLOEXEC); }

// Where a copy goes, in order: a file system that may not take O_TMPFILE, or
// may be full, leaves memory.
int (*const kCopyPlaces[])() = {&temporaryFile, &memoryFile};

// Copies the last complete state of `path` into a private file and returns
// its descriptor at offset 0, or -1 with `problem` set. A full place gives
// way to the next one.
int privateCopy(const std::string& path, bool& pending, std::string& problem) {
  problem.clear();
  int error = 0;
  for (auto place : kCopyPlaces) {
    int fd = place();
    if (fd < 0) {
      error = errno;
      continue;
    }
    int recordPending = 0;
    PELKOErrorCode result = PELKOCopyCommittedReport(path.c_str(), fd, &recordPending);
    if (result == PELKO_SUCCESS && lseek(fd, 0, SEEK_SET) == 0) {
      pending = recordPending != 0;
      return fd;
    }
    std::string why = result == PELKO_SUCCESS ? errorText(errno) : failureText(result, false);
    close(fd);
    problem = path + kCannotReadCommitted + why;
    if (result != PELKO_REPORT_INSUFFICIENT_MEMORY) return -1;
  }
  if (problem.empty()) problem = path + kNoPrivateCopy + errorText(error);
  return -1;
}

// Says once per file that a report into it was cut short.
void noticeCutShort(const std::string& path) {
  static std::set<std::string> noticed;
  if (!noticed.insert(path).second) return;
  std::string hint(sizeof kRepairHint + path.size(), '\0');
  hint.resize(static_cast<std::size_t>(std::snprintf(&hint[0], hint.size(), kRepairHint, path.c_str())));
  std::fprintf(stderr, "pelko: %s%s%s\n", path.c_str(), kCutShortNotice, hint.c_str());
}

// Learns whether a trusted record is pending without keeping a copy: the
// library copies into /dev/null. False when that could not be learned.
bool recordPending(const std::string& path, bool& pending) {
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int recordPending = 0;
  bool known = PELKOCopyCommittedReport(path.c_str(), fd, &recordPending) == PELKO_SUCCESS;
  close(fd);
  pending = recordPending != 0;
  return known;
}

}  // namespace

int openReportForReading(const std::string& path, std::string& problem) {
  if (!openableReport(path, problem)) return -1;
  bool pending = false;
  int fd = privateCopy(path, pending, problem);
  if (fd >= 0 && pending) noticeCutShort(path);
  return fd;
}

bool recoverReport(const std::string& path, Recovery& done, std::string& problem) {
  if (!openableReport(path, problem)) return false;
  bool pending = false;
  bool known = recordPending(path, pending);
  PELKOErrorCode result = PELKORecoverReport(path.c_str());
  if (result != PELKO_SUCCESS) {
    problem = path + kNotRecovered + failureText(result, true);
    return false;
  }
  done = !known ? Recovery::kRecoveredOrNone : pending ? Recovery::kRecovered : Recovery::kNothingPending;
  return true;
}

std::string recoveryText(const std::string& path, Recovery done) {
  switch (done) {
    case Recovery::kNothingPending:
      return path + kNothingPending;
    case Recovery::kRecovered:
      return path + kRecovered;
    case Recovery::kRecoveredOrNone:
      return path + kRecoveredOrNone;
  }
  return path + kRecoveredOrNone;
}

}  // namespace pelko_tool
