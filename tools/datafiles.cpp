// pelko size and pelko purge: the library's data-file operations.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pelkoAPIs.h"
#include "tool.h"

namespace pelko_tool {
namespace {

const char kSizeHelp[] =
    "Usage: pelko size FILE\n"
    "\n"
    "Prints the size of the usage data file FILE in thousands of bytes (rounded down).\n"
    "\n"
    "Options:\n"
    "  -h, --help  show this help\n";

const char kPurgeHelp[] =
    "Usage: pelko purge FILE\n"
    "\n"
    "Deletes the usage data file FILE and prints the size it had, in thousands of\n"
    "bytes (rounded down). Directories are refused.\n"
    "\n"
    "Options:\n"
    "  -h, --help  show this help\n";

// Checks that the library can measure the file, so that its own console
// line never takes the place of the tool's message.
bool measurable(const std::string& file, std::string& problem) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    problem = file + ": cannot open: " + errorText(errno);
    return false;
  }
  struct stat info;
  bool ok = fstat(fd, &info) == 0;
  int error = ok ? (S_ISDIR(info.st_mode) ? EISDIR : 0) : errno;
  close(fd);
  if (error != 0) {
    problem = file + ": cannot measure: " + errorText(error);
    return false;
  }
  // A pipe or a device has no length, and opening it could wait forever.
  if (!S_ISREG(info.st_mode)) problem = file + ": cannot measure: not a regular file";
  return S_ISREG(info.st_mode);
}

bool measure(const std::string& file, int& thousands) {
  std::string problem;
  if (!measurable(file, problem)) {
    fail(problem);
    return false;
  }
  PELKOErrorCode result = PELKOUsageGetDataFileSize(file.c_str(), &thousands);
  if (result != PELKO_SUCCESS) fail(file + ": size not measured: " + describeResult(result));
  return result == PELKO_SUCCESS;
}

}  // namespace

int runSize(int argc, char** argv) {
  std::string file;
  int done = oneFileCommand("size", kSizeHelp, argc, argv, file);
  if (done >= 0) return done;
  int thousands = 0;
  if (!measure(file, thousands)) return kExitFailure;
  return writeOutput(file + ": " + std::to_string(thousands) + " thousand bytes\n");
}

int runPurge(int argc, char** argv) {
  std::string file;
  int done = oneFileCommand("purge", kPurgeHelp, argc, argv, file);
  if (done >= 0) return done;
  struct stat info;
  if (lstat(file.c_str(), &info) != 0) return fail(file + ": cannot remove: " + errorText(errno));
  if (S_ISDIR(info.st_mode)) return fail(file + ": cannot remove: " + errorText(EISDIR));
  int thousands = 0;
  if (!measure(file, thousands)) return kExitFailure;
  PELKOErrorCode result = PELKOPurge(file.c_str());
  if (result != PELKO_SUCCESS) return fail(file + ": not removed: " + describeResult(result));
  return writeOutput("removed " + file + " (" + std::to_string(thousands) + " thousand bytes)\n");
}

}  // namespace pelko_tool
