// pelko size and pelko purge: the library's data-file operations.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
    "  -h, --help  show this help\n"
    "\n"
    "Examples:\n"
    "  pelko size UsageReport.xml\n"
    "  pelko size /var/lib/myhost/UsageReport.xml\n";

const char kPurgeHelp[] =
    "Usage: pelko purge FILE [--force]\n"
    "\n"
    "Deletes the usage data file FILE and prints the size it had, in thousands of\n"
    "bytes (rounded down). FILE must be a usage report (its root element is\n"
    "UsageReport) or empty; anything else, a symbolic link among them, is refused\n"
    "unless --force is given. Directories are always refused.\n"
    "\n"
    "Options:\n"
    "      --force  delete FILE whatever it holds\n"
    "  -h, --help   show this help\n"
    "\n"
    "Examples:\n"
    "  pelko purge UsageReport.xml\n"
    "  pelko purge --force old-report.xml.bak\n";

// Checks that the library can measure the file, so that its own console
// line never takes the place of the tool's message.
bool measurable(const std::string& file, std::string& problem) {
  struct stat info;
  int fd = openOnlyAs(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, S_IFREG, info);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  // A pipe or a device has no length, and opening it could act by itself.
  problem = (info.st_mode & S_IFMT) == 0 ? file + ": cannot open: " + errorText(errno)
            : S_ISDIR(info.st_mode)      ? file + ": cannot measure: " + errorText(EISDIR)
                                         : file + ": cannot measure: not a regular file";
  return false;
}

// Measures `file`, reached by the library as `reached` (the same file by
// another name, or `file` itself).
bool measure(const std::string& file, const std::string& reached, int& thousands) {
  std::string problem;
  if (!measurable(reached, problem)) {
    fail(file + problem.substr(reached.size()));
    return false;
  }
  PELKOErrorCode result = PELKOUsageGetDataFileSize(reached.c_str(), &thousands);
  if (result != PELKO_SUCCESS) fail(file + ": size not measured: " + describeResult(result));
  return result == PELKO_SUCCESS;
}

// The folder of a file to purge, opened once, and the file's name in it:
// every check and the removal go through this folder, so a folder on the
// path swapped for a symbolic link meanwhile sends none of them elsewhere.
struct InFolder {
  int folder = -1;
  std::string name;
  std::string reached;  // the file's name for the library: through this folder where /proc shows it
  InFolder() = default;
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;
  ~InFolder() {
    if (folder >= 0) close(folder);
  }
};

// Opens the folder of `file`; false with errno set when it cannot be.
bool openFolderOf(const std::string& file, InFolder& in) {
  std::size_t slash = file.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  in.name = slash == std::string::npos ? file : file.substr(slash + 1);
  in.folder = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (in.folder < 0) return false;
  // The library is given the folder that was opened, not its path again.
  std::string self = "/proc/self/fd/" + std::to_string(in.folder);
  struct stat opened, shown;
  bool same = fstat(in.folder, &opened) == 0 && stat(self.c_str(), &shown) == 0 &&
              opened.st_dev == shown.st_dev && opened.st_ino == shown.st_ino;
  in.reached = same ? self + "/" + in.name : file;
  return true;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The start of a file, enough to find its root element behind the XML
// declaration, comments and a byte order mark.
constexpr std::size_t kHeadBytes = 4096;

// Skips whitespace, the declaration and comments before the root element.
std::size_t rootStart(const std::string& head) {
  std::size_t i = head.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  for (;;) {
    i = head.find_first_not_of(" \t\r\n", i);
    if (i == std::string::npos) return head.size();
    const char* close = head.compare(i, 2, "<?") == 0     ? "?>"
                        : head.compare(i, 4, "<!--") == 0 ? "-->"
                                                          : nullptr;
    if (close == nullptr) return i;
    std::size_t end = head.find(close, i + 2);
    if (end == std::string::npos) return head.size();
    i = end + std::strlen(close);
  }
}

// True when the file is a usage data file: a regular file, reached without
// following a symbolic link, that is empty or whose root element is a usage
// report's. Only its first bytes are read, without waiting on a pipe or a
// device. `why` tells what it is otherwise; `checked` receives the identity
// of the file read.
bool usageDataFile(const InFolder& in, std::string& why, struct stat& checked) {
  int fd = openat(in.folder, in.name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) {
    why = errno == ELOOP ? "is a symbolic link" : "cannot be read (" + errorText(errno) + ")";
    return false;
  }
  struct stat& info = checked;
  std::string head(kHeadBytes, '\0');
  bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  ssize_t got = regular ? pread(fd, &head[0], head.size(), 0) : -1;
  close(fd);
  if (!regular || got < 0) {
    why = regular ? "cannot be read" : "is not a regular file";
    return false;
  }
  head.resize(static_cast<std::size_t>(got));
  static const std::string kRoot = "<UsageReport";
  std::size_t at = rootStart(head);
  bool report = head.compare(at, kRoot.size(), kRoot) == 0 && at + kRoot.size() < head.size() &&
                std::strchr(" \t\r\n/>", head[at + kRoot.size()]) != nullptr;
  if (!report && got > 0) why = "is not a usage report";
  return report || got == 0;
}

}  // namespace

int runSize(int argc, char** argv) {
  std::string file;
  int done = oneFileCommand("size", kSizeHelp, argc, argv, file);
  if (done >= 0) return done;
  int thousands = 0;
  if (!measure(file, file, thousands)) return kExitFailure;
  return writeOutput(file + ": " + std::to_string(thousands) + " thousand bytes\n");
}

int runPurge(int argc, char** argv) {
  std::string file;
  bool force = false;
  int done = oneFileCommand("purge", kPurgeHelp, argc, argv, file, &force);
  if (done >= 0) return done;
  InFolder in;
  struct stat info;
  if (!openFolderOf(file, in) || fstatat(in.folder, in.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(file + ": cannot remove: " + errorText(errno));
  if (S_ISDIR(info.st_mode)) return fail(file + ": cannot remove: " + errorText(EISDIR));
  std::string why;
  struct stat checked = info;
  if (!force && !usageDataFile(in, why, checked))
    return fail(file + ": not removed: it " + why + " (--force removes it anyway)");
  const std::string replaced = file + ": not removed: it was replaced while it was checked";
  if (!sameFile(info, checked)) return fail(replaced);
  int thousands = 0;
  if (!measure(file, in.reached, thousands)) return kExitFailure;
  // The name must still be the file that was checked; the library removes
  // it from the same folder, never following a link or removing a folder.
  if (fstatat(in.folder, in.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(info, checked))
    return fail(replaced);
  PELKOErrorCode result = PELKOPurge(in.reached.c_str());
  if (result != PELKO_SUCCESS) return fail(file + ": not removed: " + describeResult(result));
  return writeOutput("removed " + file + " (" + std::to_string(thousands) + " thousand bytes)\n");
}

}  // namespace pelko_tool
