#include "reportFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "pelkoAPIs.h"
#include "xmlText.h"

#ifndef PELKO_DEFAULT_REPORT_PATH
#error "PELKO_DEFAULT_REPORT_PATH must be defined by the build"
#endif

namespace pelko {

namespace {

const char kDefaultReportPath[] = PELKO_DEFAULT_REPORT_PATH;
constexpr std::string_view kRecordSuffix = PELKO_ROLLBACK_RECORD_SUFFIX;
constexpr std::string_view kRecordMagic = "PELKORB1";
// The empty report document, in the parts the reporter writes it in.
constexpr std::string_view kEmptyDocument[] = {xml::kHeader, xml::kRootOpen, xml::kRootClose};
// How many bytes in front of the splice a record keeps, to recognise the file.
constexpr off_t kFingerprintLength = 256;
// Report files one process may have open at once; more report calls at once
// are refused (700) rather than left out of the fork handling.
constexpr std::size_t kMaxOpenReports = 256;
// How often the path may come to name another file while a report waits for
// the lock before the report gives up.
constexpr int kMaxReopens = 100;

// ---- Test hooks -----------------------------------------------------------

std::atomic<long> gCrashCountdown{-1};
std::atomic<long> gSteps{0};
std::atomic<int> gOpenError{0};
std::atomic<int> gLockError{0};

// Counts a file-system step; true when the hook ends the process at it.
bool crashesHere() {
  gSteps.fetch_add(1, std::memory_order_relaxed);
  if (gCrashCountdown.load(std::memory_order_relaxed) < 0) return false;
  return gCrashCountdown.fetch_sub(1, std::memory_order_relaxed) == 0;
}

[[noreturn]] void crash() {
  raise(SIGKILL);
  _exit(128 + SIGKILL);
}

void step() {
  if (crashesHere()) crash();
}

// ---- File-system steps ------------------------------------------------------

// Moves all n bytes with pread or pwrite, going on after short transfers and
// interruptions; a transfer that moves nothing is an I/O error.
template <typename Byte, typename Transfer>
bool transferAll(Transfer transfer, int fd, Byte* p, std::size_t n, off_t at) {
  while (n > 0) {
    ssize_t done = transfer(fd, p, n, at);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      if (done == 0) errno = EIO;
      return false;
    }
    p += done;
    n -= static_cast<std::size_t>(done);
    at += done;
  }
  return true;
}

bool writeAllAt(int fd, const char* p, std::size_t n, off_t at) {
  if (crashesHere()) {
    if (pwrite(fd, p, n / 2, at) < 0) crash();
    crash();
  }
  return transferAll(pwrite, fd, p, n, at);
}

bool readAllAt(int fd, char* p, std::size_t n, off_t at) { return transferAll(pread, fd, p, n, at); }

bool cutTo(int fd, off_t length) {
  step();
  return ftruncate(fd, length) == 0;
}

bool syncData(int fd) {
  step();
  return fdatasync(fd) == 0;
}

// True when the file is gone afterwards, whether or not it was there.
bool removeFile(const char* path) {
  step();
  return unlink(path) == 0 || errno == ENOENT;
}

// flock locks belong to the open file description, so two threads exclude
// each other just as two processes do; on network file systems Linux maps
// them to whole-file byte-range locks of the server.
bool lockWhole(int fd, int operation) {
  if (int injected = gLockError.exchange(0, std::memory_order_relaxed)) {
    errno = injected;
    return false;
  }
  while (flock(fd, operation) != 0)
    if (errno != EINTR) return false;
  return true;
}

// The file's length, or -1.
off_t lengthOf(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 ? info.st_size : -1;
}

// True when `path` still names the open file.
bool namesFile(const char* path, int fd) {
  struct stat open, named;
  return fstat(fd, &open) == 0 && stat(path, &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

// ---- Descriptors in progress -----------------------------------------------

// fd + 1 of every report file open in this process; 0 marks a free slot.
int gOpenReports[kMaxOpenReports] PELKO_GUARDED_BY(gReportFileRegistryMutex);

// Opens a regular file without blocking on FIFOs or devices and records the
// descriptor, all under the registry mutex so that a fork never copies a
// report descriptor that the child handler does not know of.
int openRegistered(const char* path, int flags, int& error) {
  MutexLock hold(gReportFileRegistryMutex);
  int* slot = nullptr;
  for (int& s : gOpenReports)
    if (s == 0) {
      slot = &s;
      break;
    }
  if (slot == nullptr) {
    error = EMFILE;
    return -1;
  }
  if (int injected = gOpenError.exchange(0, std::memory_order_relaxed)) {
    error = injected;
    return -1;
  }
  struct stat info;
  if (stat(path, &info) == 0 && !S_ISREG(info.st_mode)) {
    error = ENXIO;  // a FIFO, socket, device or folder is no usable report file
    return -1;
  }
  step();
  int fd = ::open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    error = ENXIO;
    return -1;
  }
  *slot = fd + 1;
  return fd;
}

void closeRegistered(int fd) {
  MutexLock hold(gReportFileRegistryMutex);
  for (int& s : gOpenReports)
    if (s == fd + 1) s = 0;
  ::close(fd);
}

// ---- The rollback record ----------------------------------------------------

// What tells one file from another that took its place: the inode number and,
// where the file system keeps it, the birth time. The device number is left
// out, since clients of one network file system see different ones.
struct Identity {
  std::uint64_t inode = 0;
  std::int64_t bornSeconds = 0;
  std::uint32_t bornNanoseconds = 0;
};

bool identityOf(int fd, Identity& out) {
  struct statx info;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &info) != 0) return false;
  out.inode = info.stx_ino;
  if (info.stx_mask & STATX_BTIME) {
    out.bornSeconds = info.stx_btime.tv_sec;
    out.bornNanoseconds = info.stx_btime.tv_nsec;
  }
  return true;
}

// A birth time that one side does not know decides nothing.
bool sameIdentity(const Identity& a, const Identity& b) {
  bool bothBorn =
      (a.bornSeconds != 0 || a.bornNanoseconds != 0) && (b.bornSeconds != 0 || b.bornNanoseconds != 0);
  return a.inode == b.inode &&
         (!bothBorn || (a.bornSeconds == b.bornSeconds && a.bornNanoseconds == b.bornNanoseconds));
}

struct Record {
  Identity identity;
  off_t restoreLength = 0;
  off_t position = 0;
  std::string_view fingerprint;  // the bytes in front of position
  std::string_view tail;         // the bytes the report overwrites at position
};

// FNV-1a, 64 bits: enough to tell a torn record from a whole one.
std::uint64_t checksum(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// Fields are little-endian 64-bit numbers, whatever the machine.
void putNumber(String& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

bool takeNumber(std::string_view& in, std::uint64_t& v) {
  if (in.size() < 8) return false;
  v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(8);
  return true;
}

bool takeBytes(std::string_view& in, std::uint64_t n, std::string_view& out) {
  if (in.size() < n) return false;
  out = in.substr(0, n);
  in.remove_prefix(n);
  return true;
}

// magic, inode, birth seconds, birth nanoseconds, restore length, position,
// fingerprint length, tail length, fingerprint, tail, checksum of all before.
String encode(const Record& r) {
  String out;
  out.append(kRecordMagic);
  for (std::uint64_t v :
       {std::uint64_t(r.identity.inode), std::uint64_t(r.identity.bornSeconds),
        std::uint64_t(r.identity.bornNanoseconds), std::uint64_t(r.restoreLength), std::uint64_t(r.position),
        std::uint64_t(r.fingerprint.size()), std::uint64_t(r.tail.size())})
    putNumber(out, v);
  out.append(r.fingerprint).append(r.tail);
  putNumber(out, checksum(out));
  return out;
}

// False for a torn or foreign record.
bool decode(std::string_view bytes, Record& r) {
  if (bytes.size() < kRecordMagic.size() + 8) return false;
  std::string_view body = bytes.substr(0, bytes.size() - 8), sum = bytes.substr(bytes.size() - 8);
  std::uint64_t stored = 0, born = 0, nanos = 0, length = 0, position = 0, fingerprint = 0, tail = 0;
  if (!takeNumber(sum, stored) || stored != checksum(body)) return false;
  if (body.substr(0, kRecordMagic.size()) != kRecordMagic) return false;
  body.remove_prefix(kRecordMagic.size());
  if (!takeNumber(body, r.identity.inode) || !takeNumber(body, born) || !takeNumber(body, nanos) ||
      !takeNumber(body, length) || !takeNumber(body, position) || !takeNumber(body, fingerprint) ||
      !takeNumber(body, tail) || !takeBytes(body, fingerprint, r.fingerprint) ||
      !takeBytes(body, tail, r.tail) || !body.empty())
    return false;
  const std::uint64_t maxOffset = std::uint64_t(INT64_MAX);
  if (length > maxOffset || position > length || tail != length - position || fingerprint > position)
    return false;
  r.identity.bornSeconds = static_cast<std::int64_t>(born);
  r.identity.bornNanoseconds = static_cast<std::uint32_t>(nanos);
  r.restoreLength = static_cast<off_t>(length);
  r.position = static_cast<off_t>(position);
  return true;
}

// True when the record belongs to the open file as it is now: the same file,
// at least as long as the splice position, with the same bytes in front of it.
bool recordMatches(int fd, const Record& r) {
  Identity now;
  if (!identityOf(fd, now) || !sameIdentity(now, r.identity) || lengthOf(fd) < r.position) return false;
  char before[kFingerprintLength];
  std::size_t n = r.fingerprint.size();
  return readAllAt(fd, before, n, r.position - off_t(n)) && std::string_view(before, n) == r.fingerprint;
}

// Puts the saved bytes back at the splice, then cuts the file to its old
// length. The bytes go first: they land on bytes the file still has, so this
// needs no new space, and cutting first could lose the closing tag if the
// write then failed. A failed write at the start of the file leaves it empty,
// which later reports start afresh.
bool restoreFile(int fd, off_t position, std::string_view tail, off_t length) {
  bool wrote = tail.empty() || writeAllAt(fd, tail.data(), tail.size(), position);
  if (!wrote && position == 0) {
    cutTo(fd, 0);
    return false;
  }
  return cutTo(fd, length) && wrote;
}

bool writeRecord(const char* path, const String& bytes, mode_t mode, int& error) {
  step();
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) {
    error = errno;
    return false;
  }
  struct stat info;
  bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  bool ok = regular && writeAllAt(fd, bytes.data(), bytes.size(), 0) && syncData(fd);
  if (!ok) error = regular ? lastReportError() : ENXIO;
  ::close(fd);
  if (!ok && regular) removeFile(path);
  return ok;
}

// Reads the whole record; false with `error` when it cannot be read.
bool readRecord(int fd, String& out, int& error) {
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    error = ENXIO;
    return false;
  }
  out.resize(static_cast<std::size_t>(info.st_size));
  if (!readAllAt(fd, &out[0], out.size(), 0)) {
    error = lastReportError();
    return false;
  }
  return true;
}

// Applies the pending record of a locked file, or discards it when it does
// not match the file. True when no record is left; false with `error` when a
// record is there that could not be read, applied or removed.
bool recoverLocked(int fd, const char* recordPath, int& error) {
  int recordFd = ::open(recordPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (recordFd < 0) {
    error = errno;
    return errno == ENOENT;
  }
  String bytes;
  bool read = readRecord(recordFd, bytes, error);
  ::close(recordFd);
  if (!read) return false;
  Record r;
  if (decode(bytes, r) && recordMatches(fd, r) &&
      !(restoreFile(fd, r.position, r.tail, r.restoreLength) && syncData(fd))) {
    error = lastReportError();
    return false;
  }
  if (!removeFile(recordPath)) {
    error = lastReportError();
    return false;
  }
  return true;
}

// The record's path beside the file, built without allocating, so that a
// report finds out whether the file is a report before it needs memory.
// False (ENAMETOOLONG) when it does not fit.
bool recordPathOf(const char* path, RecordPath& out) {
  std::size_t n = std::strlen(path);
  if (n + kRecordSuffix.size() >= sizeof out) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(out, path, n);
  std::memcpy(out + n, kRecordSuffix.data(), kRecordSuffix.size());
  out[n + kRecordSuffix.size()] = '\0';
  return true;
}

// Opens the report file at `path`, creating it when missing.
int openReport(const char* path, int& error) { return openRegistered(path, O_RDWR | O_CREAT, error); }

// Resources the process ran out of: the default report path would not help.
bool outOfResources(int error) { return error == ENOMEM || error == EMFILE || error == ENFILE; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// True when the record beside the file exists. One that cannot be looked at
// belongs to a file that cannot be opened either.
bool recordPending(const char* recordPath) {
  struct stat info;
  return lstat(recordPath, &info) == 0;
}

// A reader who may not write the file can still tell whether a report is
// pending: under the shared lock no report runs, so a record then is one that
// only a writer can apply.
PELKOErrorCode checkReadOnly(const char* path, const char* recordPath) {
  int error = 0;
  int fd = openRegistered(path, O_RDONLY, error);
  if (fd < 0) return error == ENOENT ? PELKO_SUCCESS : reportFailureCode(error);
  bool locked = lockWhole(fd, LOCK_SH);
  bool pending = !locked || recordPending(recordPath);
  closeRegistered(fd);
  return pending ? PELKO_REPORT_GENERATION_UNSUCCESSFUL : PELKO_SUCCESS;
}

}  // namespace

PELKOErrorCode reportFailureCode(int error) {
  return error == ENOSPC || error == EDQUOT || error == ENOMEM ? PELKO_REPORT_INSUFFICIENT_MEMORY
                                                               : PELKO_REPORT_GENERATION_UNSUCCESSFUL;
}

int lastReportError() { return errno != 0 ? errno : EIO; }

Mutex gReportFileRegistryMutex;

void closeReportFilesInChild() {
  for (int& s : gOpenReports)
    if (s != 0) {
      ::close(s - 1);
      s = 0;
    }
}

// ---- ReportFile -------------------------------------------------------------

ReportFile::~ReportFile() {
  if (fd_ < 0) return;
  if (begun_) {
    undo();
  } else if (resetOnFailure_) {
    // Overwrite mode that failed before its record: the empty document, as
    // for any failed overwrite.
    cutTo(fd_, 0);
    off_t at = 0;
    for (std::string_view part : kEmptyDocument) {
      if (!writeAllAt(fd_, part.data(), part.size(), at)) {
        cutTo(fd_, 0);
        break;
      }
      at += off_t(part.size());
    }
  }
  close();
}

std::string_view ReportFile::trailingSpace() const {
  if (!append_ || tail_.empty()) return {};
  return std::string_view(tail_).substr(xml::kRootClose.size());
}

PELKOErrorCode ReportFile::open(const char* requestedPath, bool append) {
  append_ = append;
  const char* path = requestedPath;
  int error = 0;
  fd_ = openReport(path, error);
  if (fd_ < 0 && !outOfResources(error)) fd_ = openReport(path = kDefaultReportPath, error);
  if (fd_ < 0 || !lockAndRecover(path, error)) return reportFailureCode(error);
  if (append_) return locateSplice();
  // Overwrite mode is a report appended to the empty document: undoing it
  // leaves the empty document.
  for (std::string_view part : kEmptyDocument) tail_.append(part);
  restoreLength_ = off_t(tail_.size());
  position_ = 0;
  return PELKO_SUCCESS;
}

bool ReportFile::lockAndRecover(const char* path, int& error) {
  for (int reopened = 0;; ++reopened) {
    if (!lockWhole(fd_, LOCK_EX)) {
      error = errno;
      return false;
    }
    if (namesFile(path, fd_)) break;
    // Renamed or removed while this report waited: report into the file the
    // path names now.
    closeRegistered(fd_);
    fd_ = reopened < kMaxReopens ? openReport(path, error) : -1;
    if (fd_ < 0) return false;
  }
  resetOnFailure_ = !append_;
  struct stat info;
  if (fstat(fd_, &info) != 0) {
    error = lastReportError();
    return false;
  }
  mode_ = info.st_mode & 0666;
  if (!recordPathOf(path, recordPath_)) {
    error = errno;
    return false;
  }
  if (recoverLocked(fd_, recordPath_, error)) return true;
  resetOnFailure_ = false;  // a record is pending: the file may be half written, leave it
  return false;
}

// Finds the closing root tag of an existing report, allowing whitespace after
// it. 700 when the file is no usage report.
PELKOErrorCode ReportFile::locateSplice() {
  const off_t length = lengthOf(fd_);
  if (length < 0) return PELKO_REPORT_GENERATION_UNSUCCESSFUL;
  restoreLength_ = length;
  position_ = 0;
  if (length == 0) return PELKO_SUCCESS;
  off_t end = length;  // one past the last byte that is not whitespace
  char chunk[4096];
  for (bool found = false; !found && end > 0;) {
    std::size_t n = static_cast<std::size_t>(end < off_t(sizeof chunk) ? end : off_t(sizeof chunk));
    if (!readAllAt(fd_, chunk, n, end - off_t(n))) return PELKO_REPORT_GENERATION_UNSUCCESSFUL;
    std::size_t i = n;
    while (i > 0 && isSpace(chunk[i - 1])) --i;
    found = i > 0;
    end -= off_t(n - i);
  }
  const off_t tagLength = off_t(xml::kRootClose.size());
  if (end < tagLength || !readAllAt(fd_, chunk, xml::kRootClose.size(), end - tagLength) ||
      std::string_view(chunk, xml::kRootClose.size()) != xml::kRootClose)
    return PELKO_REPORT_GENERATION_UNSUCCESSFUL;
  position_ = end - tagLength;
  tail_.resize(static_cast<std::size_t>(length - position_));
  if (!readAllAt(fd_, &tail_[0], tail_.size(), position_)) return PELKO_REPORT_GENERATION_UNSUCCESSFUL;
  return PELKO_SUCCESS;
}

PELKOErrorCode ReportFile::begin() {
  Record r;
  if (!identityOf(fd_, r.identity)) return finish(lastReportError());
  char before[kFingerprintLength];
  std::size_t n = static_cast<std::size_t>(position_ < kFingerprintLength ? position_ : kFingerprintLength);
  if (!readAllAt(fd_, before, n, position_ - off_t(n))) return finish(lastReportError());
  r.fingerprint = std::string_view(before, n);
  r.restoreLength = restoreLength_;
  r.position = position_;
  r.tail = tail_;
  int error = 0;
  if (!writeRecord(recordPath_, encode(r), mode_, error)) return finish(error);
  begun_ = true;
  if (!append_ && !cutTo(fd_, 0)) return finish(lastReportError());
  return PELKO_SUCCESS;
}

bool ReportFile::write(const char* data, std::size_t size) {
  if (!writeAllAt(fd_, data, size, position_ + written_)) return false;
  written_ += off_t(size);
  // Hands what is written to the device as the report goes on, without
  // waiting, so that the sync at the end finds little left to write.
  constexpr off_t kFlushEvery = 8 << 20;
  if (written_ - flushed_ >= kFlushEvery) {
    sync_file_range(fd_, position_ + flushed_, written_ - flushed_, SYNC_FILE_RANGE_WRITE);
    flushed_ = written_;
  }
  return true;
}

PELKOErrorCode ReportFile::finish(int error) {
  if (fd_ < 0) return reportFailureCode(error != 0 ? error : EBADF);
  if (begun_ && error == 0 && !syncData(fd_)) error = lastReportError();
  if (begun_ && error == 0 && !removeFile(recordPath_)) error = lastReportError();
  if (begun_ && error != 0) undo();
  begun_ = false;
  if (error == 0) resetOnFailure_ = false;
  if (!resetOnFailure_) close();  // otherwise the destructor resets, then closes
  return error == 0 ? PELKO_SUCCESS : reportFailureCode(error);
}

// Puts the file back as it was before the report; the record goes only once
// the file is back and synced, so that a failed undo is finished by the next
// report.
bool ReportFile::undo() {
  bool restored = restoreFile(fd_, position_, tail_, restoreLength_) && syncData(fd_);
  if (restored) removeFile(recordPath_);
  begun_ = false;
  resetOnFailure_ = false;
  return restored;
}

void ReportFile::close() {
  if (fd_ >= 0) closeRegistered(fd_);
  fd_ = -1;
}

PELKOErrorCode recoverReportFile(const char* path) {
  RecordPath recordPath;
  if (!recordPathOf(path, recordPath)) return PELKO_REPORT_GENERATION_UNSUCCESSFUL;
  if (!recordPending(recordPath)) return PELKO_SUCCESS;
  int error = 0;
  int fd = openRegistered(path, O_RDWR, error);
  if (fd < 0 && (error == EACCES || error == EPERM || error == EROFS)) return checkReadOnly(path, recordPath);
  if (fd < 0) return error == ENOENT ? PELKO_SUCCESS : reportFailureCode(error);
  bool recovered = lockWhole(fd, LOCK_EX) && recoverLocked(fd, recordPath, error);
  if (!recovered && error == 0) error = lastReportError();
  closeRegistered(fd);
  return recovered ? PELKO_SUCCESS : reportFailureCode(error);
}

}  // namespace pelko

extern "C" void pelkoTestCrashAtStep(long nth) {
  pelko::gCrashCountdown.store(nth < 0 ? -1 : nth, std::memory_order_relaxed);
}

extern "C" long pelkoTestReportSteps(void) { return pelko::gSteps.load(std::memory_order_relaxed); }

extern "C" void pelkoTestFailReportOpen(int error) {
  pelko::gOpenError.store(error, std::memory_order_relaxed);
}

extern "C" void pelkoTestFailReportLock(int error) {
  pelko::gLockError.store(error, std::memory_order_relaxed);
}
