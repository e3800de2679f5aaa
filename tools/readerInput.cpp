// Opening the inputs of a report reader: a named report file, a FIFO given
// by name (waiting a bounded time for its writer) or standard input, checked
// for their kind; and a stream kept in an unnamed file, so that it can be
// read twice.
#include "readerInput.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "report.h"
#include "reportInput.h"
#include "tool.h"

namespace pelko_tool {

namespace {

// How long a FIFO given by name may wait for its first writer.
constexpr int kWriterWaitSeconds = 10;

std::string typeName(mode_t mode) {
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Opens the named regular report file `path` for reading and returns its
// descriptor, or -1 with `problem` set: the one place a named report file is
// opened. What is read is a private copy of its last complete report, made
// under the file's lock, which is let go before reading starts
// (reportInput.cpp).
int openReportFile(const std::string& path, std::string& problem) {
  return openReportForReading(path, problem);
}

// Opens a FIFO given by name without waiting in open, then waits a bounded
// time for a writer to send data or to come and go; after that it is read
// like standard input.
int openFifo(const std::string& path, std::string& problem) {
  struct stat info;
  int fd = openOnlyAs(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, S_IFIFO, info);
  if (fd < 0) {
    problem = path + ((info.st_mode & S_IFMT) == 0
                          ? ": cannot open: " + errorText(errno)
                          : ": cannot read: " + typeName(info.st_mode) + ", not a usage report file");
    return -1;
  }
  pollfd waiting = {fd, POLLIN, 0};
  int ready;
  do ready = poll(&waiting, 1, kWriterWaitSeconds * 1000);
  while (ready < 0 && errno == EINTR);
  int flags = ready > 0 ? fcntl(fd, F_GETFL) : -1;
  if (ready == 0) {
    problem = path + ": cannot read: nothing was written to the FIFO within " +
              std::to_string(kWriterWaitSeconds) + " seconds";
  } else if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    problem = path + ": cannot read: " + errorText(errno);
  } else {
    return fd;
  }
  close(fd);
  return -1;
}

// An unnamed file of this user's in TMPDIR (or /tmp), gone once closed.
int unnamedFile(std::string& problem) {
  const char* folder = std::getenv("TMPDIR");
  std::string dir = folder != nullptr && folder[0] == '/' ? folder : "/tmp";
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == ENOENT)) {
    std::string name = dir + "/pelko-export-XXXXXX";
    fd = mkostemp(&name[0], O_CLOEXEC);
    if (fd >= 0) unlink(name.c_str());
  }
  if (fd < 0) problem = "cannot make a temporary file in " + dir + ": " + errorText(errno);
  return fd;
}

bool writeAll(int fd, const char* bytes, std::size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, bytes, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    bytes += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

bool openInput(const std::string& path, Input& input, std::string& problem) {
  struct stat info;
  if (path == "-") {
    input.fd = STDIN_FILENO;
  } else if (stat(path.c_str(), &info) != 0) {
    problem = path + ": cannot open: " + errorText(errno);
    return false;
  } else if (S_ISDIR(info.st_mode)) {
    problem = path + ": cannot read: " + errorText(EISDIR);
    return false;
  } else if (S_ISFIFO(info.st_mode)) {
    input.fd = openFifo(path, problem);
  } else if (S_ISREG(info.st_mode)) {
    input.fd = openReportFile(path, problem);
  } else {
    problem = path + ": cannot read: " + typeName(info.st_mode) + ", not a usage report file";
    return false;
  }
  if (input.fd < 0) return false;
  input.owned = path != "-";
  if (fstat(input.fd, &info) != 0) {
    problem = inputName(path) + ": cannot read: " + errorText(errno);
    return false;
  }
  if (S_ISDIR(info.st_mode) || (input.owned && !S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode))) {
    problem = inputName(path) +
              ": cannot read: " + (S_ISDIR(info.st_mode) ? errorText(EISDIR) : typeName(info.st_mode));
    return false;
  }
  if (S_ISREG(info.st_mode)) input.size = static_cast<std::uint64_t>(info.st_size);
  return true;
}

bool keepStream(const std::string& path, Input& input, std::string& problem) {
  int copy = unnamedFile(problem);
  if (copy < 0) {
    problem = inputName(path) + ": " + problem;
    return false;
  }
  std::vector<char> buffer(kReadChunkBytes);
  for (;;) {
    ssize_t n = read(input.fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    if (n < 0 || !writeAll(copy, buffer.data(), static_cast<std::size_t>(n))) {
      problem = inputName(path) + ": cannot " + (n < 0 ? "read: " : "keep a copy: ") + errorText(errno);
      close(copy);
      return false;
    }
  }
  if (input.owned) close(input.fd);
  input = {copy, true, 0};
  return lseek(copy, 0, SEEK_SET) == 0 || (problem = inputName(path) + ": " + errorText(errno), false);
}

}  // namespace pelko_tool
