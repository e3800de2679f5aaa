#include "reportFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pelkoAPIs.h"
#include "xmlText.h"

#ifndef PELKO_DEFAULT_REPORT_PATH
#error "PELKO_DEFAULT_REPORT_PATH must be defined by the build"
#endif

// The report file's rules. Each is kept by the step named after it.
// R1 Trust: a rollback record is applied only when its descriptor shows it
//    could only have come from a writer of the file (trustOf); any
//    other file under a record's name is ignored, never waited on, never
//    changed.
// R2 No squatting: a writer's record has a fresh unpredictable name created
//    with O_EXCL (createRecord); records are found by listing the folder
//    (eachRecordOf), so nobody can take the name a writer needs.
// R3 One record per file: records live in the folder of the resolved file
//    and their names carry the file's identity (Place, recordName), so every
//    path that names the file finds them; a file with more than one link is
//    refused (checkLinks), since its other names may sit in other folders.
// R4 Durable commit: the record and its folder entry are synced before the
//    file's first byte changes (createRecord); a report returns 0 only once
//    the file is synced and its record durably voided (disposeRecord).
// R5 A record is voided or removed only through, or while its name still
//    is, the inode that was checked (disposeRecord); a record that a writer
//    applied is durably gone before that writer changes the file again.
// R6 Readers never write: the copy and the read-only recovery open the file
//    and the records read-only and apply a pending record only in the copy.
// R7 Fair turns: a writer holds the turnstile byte while it waits for the
//    exclusive lock; a reader passes the turnstile before it waits for the
//    shared lock (lockAfterTurnstile).

namespace pelko {

namespace {

const char kDefaultReportPath[] = PELKO_DEFAULT_REPORT_PATH;
constexpr std::string_view kRecordSuffix = PELKO_ROLLBACK_RECORD_SUFFIX;
constexpr std::string_view kRecordMagic = "PELKORB1";
// The empty report document, in the parts the reporter writes it in.
constexpr std::string_view kEmptyDocument[] = {xml::kHeader, xml::kRootOpen, xml::kRootClose};
// How many bytes in front of the splice a record keeps, to recognise the file.
constexpr off_t kFingerprintLength = 256;
// The most bytes a record saves from the splice on: the closing tag and the
// whitespace after it. A file with more trailing whitespace is refused, so
// that no record is larger than kMaxRecordSize.
constexpr off_t kMaxRecordTail = 64 << 10;
// magic, seven numbers, fingerprint, tail, checksum.
constexpr off_t kMaxRecordSize =
    off_t(kRecordMagic.size()) + off_t(8 * 8) + kFingerprintLength + kMaxRecordTail;
// The byte of the report file whose OFD lock is the turnstile: far beyond any
// real length of the file, so no other lock of the file ever meets it.
constexpr off_t kTurnstileByte = off_t(1) << 62;
// Report files one process may have open at once; more report calls at once
// are refused (700) rather than left out of the fork handling.
constexpr std::size_t kMaxOpenReports = 256;
// How often the path may come to name another file while a report waits for
// the lock before the report gives up.
constexpr int kMaxReopens = 100;
// Symlinks followed when checking who owns the links on a report's path.
constexpr int kMaxLinkHops = 40;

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

std::atomic<PelkoTestStepObserver> gObserver{nullptr};

// Tells the test observer of a file-system step about to be made.
void observe(PelkoTestStepKind kind, int fd, const char* name, off_t offset, const char* bytes,
             std::size_t length) {
  if (PelkoTestStepObserver observer = gObserver.load(std::memory_order_relaxed)) {
    PelkoTestStep s = {kind, fd, name, static_cast<long long>(offset), bytes, length};
    observer(&s);
  }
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
  observe(kPelkoStepWrite, fd, nullptr, at, p, n);
  if (crashesHere()) {
    if (pwrite(fd, p, n / 2, at) < 0) crash();
    crash();
  }
  return transferAll(pwrite, fd, p, n, at);
}

bool readAllAt(int fd, char* p, std::size_t n, off_t at) { return transferAll(pread, fd, p, n, at); }

bool cutTo(int fd, off_t length) {
  observe(kPelkoStepCut, fd, nullptr, length, nullptr, 0);
  step();
  return ftruncate(fd, length) == 0;
}

bool syncData(int fd) {
  observe(kPelkoStepSync, fd, nullptr, 0, nullptr, 0);
  step();
  return fdatasync(fd) == 0;
}

// A folder's entries are durable once the folder itself is synced.
bool syncFolder(int dirFd) {
  observe(kPelkoStepSyncFolder, dirFd, nullptr, 0, nullptr, 0);
  step();
  return fsync(dirFd) == 0;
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

// Sets an OFD lock of the turnstile byte (F_UNLCK: lets it go). A lock that
// another descriptor holds is tried again after a short pause that grows to
// 2 ms rather than waited for in the kernel (F_OFD_SETLKW), since tools that
// run all threads of a process one at a time, such as valgrind, hang in a
// kernel wait they do not know to be one. False when the file system has no
// OFD locks.
bool lockTurnstile(int fd, short type) {
  struct flock range = {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = kTurnstileByte;
  range.l_len = 1;
  for (long pause = 50'000;;) {
    if (fcntl(fd, F_OFD_SETLK, &range) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES) return false;
    struct timespec wait = {0, pause};
    nanosleep(&wait, nullptr);
    pause = pause < 1'000'000 ? pause * 2 : 2'000'000;
  }
}

// R7: a writer holds the turnstile while it waits for the exclusive lock; a
// reader waits while a writer holds it, then lets it go at once, so a waiting
// writer keeps new readers out and waits no longer than the readers already
// in. Read locks work on read-only descriptors, write locks need the writer's
// writable one. A file system without OFD locks only loses the fairness.
bool lockAfterTurnstile(int fd, int operation) {
  const bool turnstile = lockTurnstile(fd, operation == LOCK_EX ? F_WRLCK : F_RDLCK);
  if (turnstile && operation != LOCK_EX) lockTurnstile(fd, F_UNLCK);
  const bool locked = lockWhole(fd, operation);
  const int error = errno;
  if (turnstile && operation == LOCK_EX) lockTurnstile(fd, F_UNLCK);
  errno = error;
  return locked;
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

bool sameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// ---- Descriptors in progress -----------------------------------------------

// fd + 1 of every report file open in this process; 0 marks a free slot.
int gOpenReports[kMaxOpenReports] PELKO_GUARDED_BY(gReportFileRegistryMutex);

// Opens `path` only when it is a regular file, never a FIFO or a device
// (opening one can act by itself): the path is opened O_PATH, which runs no
// driver, checked with fstat, and that very inode is then opened through
// /proc/self/fd, so nothing swapped in between is opened. A new file
// (O_EXCL) is opened directly, since O_EXCL opens nothing that exists.
// Without /proc the path is checked with stat just before it is opened.
int openRegular(const char* path, int flags) {
  if ((flags & O_EXCL) != 0) return ::open(path, flags, 0666);
  int probe = ::open(path, O_PATH | O_CLOEXEC);
  struct stat info;
  if (probe < 0) return -1;
  if (fstat(probe, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(probe);
    errno = ENXIO;  // a FIFO, socket, device or folder is no usable report file
    return -1;
  }
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", probe);
  int fd = ::open(self, flags);
  const int error = errno;
  ::close(probe);
  if (fd >= 0 || error != ENOENT || access("/proc/self/fd", F_OK) == 0) {
    errno = error;
    return fd;
  }
  if (stat(path, &info) == 0 && !S_ISREG(info.st_mode)) {
    errno = ENXIO;
    return -1;
  }
  return ::open(path, flags);
}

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
  step();
  int fd = openRegular(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  struct stat info;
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

// A registered report descriptor, closed with its locks at the end of scope.
struct ReportDescriptor {
  int fd = -1;
  ~ReportDescriptor() {
    if (fd >= 0) closeRegistered(fd);
  }
};

// ---- Who may have written what ------------------------------------------------

// Whether the user database puts `uid` in the group `gid`: 1 yes, 0 no (an
// unknown user neither), -1 it cannot tell (no memory, a failed lookup). A
// file's group alone proves nothing of its owner: a folder that hands its
// group to new files gives it to anyone who may create files there, and such
// a file can then be moved into any folder of the file system.
int userInGroup(uid_t uid, gid_t gid) {
  constexpr std::size_t kEntryBytes = 16 << 10, kMostGroups = 4096;
  char* buffer = static_cast<char*>(allocate(kEntryBytes + kMostGroups * sizeof(gid_t)));
  if (buffer == nullptr) return -1;
  gid_t* groups = reinterpret_cast<gid_t*>(buffer + kEntryBytes);
  struct passwd entry, *found = nullptr;
  int member = getpwuid_r(uid, &entry, buffer, kEntryBytes, &found) == 0 ? 0 : -1;
  int count = int(kMostGroups);
  if (found != nullptr)
    member = getgrouplist(found->pw_name, found->pw_gid, groups, &count) < 0 ? -1
             : std::find(groups, groups + count, gid) != groups + count      ? 1
                                                                             : 0;
  std::free(buffer);
  return member;
}

enum class Trust { kNo, kYes, kUndecided };

// R1: a record is trusted when it is a regular file of one link, no larger
// than a record can be, not writable by others (nor by a group that may not
// write the file), and owned by this process's user, the report file's owner
// or root, or by a member of the report file's group whose group it carries
// while the file is group-writable. ACLs are not consulted: the mode bits
// decide. Undecided when membership cannot be looked up.
Trust trustOf(const struct stat& record, const struct stat& file) {
  if (!S_ISREG(record.st_mode) || record.st_nlink != 1 || record.st_size > kMaxRecordSize) return Trust::kNo;
  const bool fileGroupWrites = record.st_gid == file.st_gid && (file.st_mode & S_IWGRP) != 0;
  // Whoever may change the record must be someone who may change the file.
  if ((record.st_mode & S_IWOTH) != 0 || ((record.st_mode & S_IWGRP) != 0 && !fileGroupWrites))
    return Trust::kNo;
  if (record.st_uid == geteuid() || record.st_uid == file.st_uid || record.st_uid == 0) return Trust::kYes;
  if (!fileGroupWrites) return Trust::kNo;
  const int member = userInGroup(record.st_uid, record.st_gid);
  return member > 0 ? Trust::kYes : member == 0 ? Trust::kNo : Trust::kUndecided;
}

// The mode of a record: readable by whoever may read the file, writable by
// the file's group when the file is, so that co-writers can void it.
mode_t recordModeFor(const struct stat& file) {
  return S_IRUSR | S_IWUSR | (file.st_mode & (S_IRGRP | S_IROTH)) |
         ((file.st_mode & S_IWGRP) != 0 ? S_IRGRP | S_IWGRP : 0);
}

// Gives a file the library made the group `group` and `mode`, whatever the
// umask. A process that may not give it that group (not a member) gives no
// group write either: its own group may not write the report file.
void shareWithGroup(int fd, gid_t group, mode_t mode) {
  struct stat info;
  if (fstat(fd, &info) != 0) return;
  if (info.st_gid != group && fchown(fd, static_cast<uid_t>(-1), group) != 0) mode &= ~mode_t(S_IWGRP);
  if (fchmod(fd, mode) != 0) {
    // a file system without modes: nothing more to give
  }
}

// The end of the first component of `path` from `at` on whose prefix is a
// symlink, with what lstat says of it; the path's length when none is.
std::size_t firstLink(char* path, struct stat& info, bool& ok) {
  std::size_t at = 0;
  for (;;) {
    while (path[at] == '/') ++at;
    while (path[at] != '/' && path[at] != '\0') ++at;
    const char saved = path[at];
    path[at] = '\0';
    ok = lstat(path, &info) == 0;
    path[at] = saved;
    if (!ok || S_ISLNK(info.st_mode) || saved == '\0') return at;
  }
}

// True when `path` leads to the open file through no symlink of a user other
// than this process's and root, checked hop by hop on every component: each
// symlink met is replaced by its target in the path, and the entry the path
// ends at must be the open file itself, so a link that its owner swaps
// meanwhile counts as another user's.
bool reachedByOwnLinks(const char* path, int fd) {
  char current[PATH_MAX], target[PATH_MAX];
  struct stat open;
  if (std::strlen(path) >= sizeof current || fstat(fd, &open) != 0) return false;
  std::strcpy(current, path);
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat info;
    bool ok = false;
    const std::size_t end = firstLink(current, info, ok);
    if (!ok) return false;
    if (!S_ISLNK(info.st_mode)) return sameInode(info, open);
    if (info.st_uid != geteuid() && info.st_uid != 0) return false;
    const char saved = current[end];
    current[end] = '\0';
    ssize_t n = readlink(current, target, sizeof target - 1);
    current[end] = saved;
    if (n < 0) return false;
    target[n] = '\0';
    // The link's folder stays in front of a relative target; the rest of
    // the path goes after it.
    std::size_t keep = end;
    while (keep > 0 && current[keep - 1] != '/') --keep;
    if (target[0] == '/') keep = 0;
    const std::size_t rest = std::strlen(current + end);
    if (keep + std::size_t(n) + rest >= sizeof current) return false;
    std::memmove(current + keep + std::size_t(n), current + end, rest + 1);
    std::memcpy(current + keep, target, std::size_t(n));
  }
  return false;
}

// ---- Where the records live -------------------------------------------------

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

// The identity as it appears in record names: "<inode>-<seconds>-<nanoseconds>".
void keyOf(const Identity& id, char (&out)[64]) {
  std::snprintf(out, sizeof out, "%llu-%lld-%u", static_cast<unsigned long long>(id.inode),
                static_cast<long long>(id.bornSeconds), static_cast<unsigned>(id.bornNanoseconds));
}

// R3: the folder is found from the path with realpath and kept only when
// its entry of the file's name is the open file, so records are always
// looked for beside the file that is locked.
}  // namespace

void Place::release() {
  if (dirFd >= 0) ::close(dirFd);
  dirFd = -1;
}

namespace {

bool findPlace(int fd, const char* path, Place& out, int& error) {
  char resolved[PATH_MAX];
  if (realpath(path, resolved) == nullptr) {
    error = lastReportError();
    return false;
  }
  char* slash = std::strrchr(resolved, '/');
  if (slash == nullptr || std::strlen(slash + 1) >= sizeof out.name) {
    error = ENAMETOOLONG;
    return false;
  }
  std::strcpy(out.name, slash + 1);
  *slash = '\0';
  out.release();
  out.dirFd = ::open(slash == resolved ? "/" : resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat named, open;
  if (out.dirFd < 0 || fstatat(out.dirFd, out.name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      fstat(fd, &open) != 0 || !identityOf(fd, out.identity)) {
    error = lastReportError();
    return false;
  }
  if (!sameInode(named, open)) {
    error = ESTALE;  // the path came to name another file meanwhile
    return false;
  }
  keyOf(out.identity, out.key);
  return true;
}

// ---- Record names -------------------------------------------------------------

constexpr std::size_t kRandomDigits = 16;

// Eight unpredictable bytes as hex digits; the clock and the process stand in
// when the kernel's random source is not ready.
void randomPart(char (&out)[kRandomDigits + 1]) {
  std::uint64_t bits = 0;
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != ssize_t(sizeof bits)) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    static std::atomic<std::uint64_t> counter{0};
    bits = (std::uint64_t(now.tv_nsec) << 20) ^ std::uint64_t(now.tv_sec) ^ (std::uint64_t(getpid()) << 40) ^
           counter.fetch_add(0x9e3779b97f4a7c15ull);
  }
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(bits));
}

// R2, R3: ".<file name>.<identity key>.<random>" + suffix; the file name is
// shortened when the whole would not fit, since only the identity counts.
void recordName(const Place& place, char (&out)[NAME_MAX + 1]) {
  char random[kRandomDigits + 1];
  randomPart(random);
  const std::size_t fixed = 3 + std::strlen(place.key) + kRandomDigits + kRecordSuffix.size() + 1;
  const int keep = int(std::min(std::strlen(place.name), sizeof out - fixed));
  std::snprintf(out, sizeof out, ".%.*s.%s.%s%s", keep, place.name, place.key, random, kRecordSuffix.data());
}

bool hexDigits(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// True when `entry` is the name of a record of the file at `place`: one made
// by recordName for the file's identity (whatever file name it carries), or
// the file's name plus the suffix, as records were named before.
bool isRecordName(std::string_view entry, const Place& place) {
  if (entry.size() <= kRecordSuffix.size() ||
      entry.substr(entry.size() - kRecordSuffix.size()) != kRecordSuffix)
    return false;
  entry.remove_suffix(kRecordSuffix.size());
  if (entry == place.name) return true;
  if (entry.empty() || entry[0] != '.' || entry.size() < kRandomDigits + 1) return false;
  if (entry[entry.size() - kRandomDigits - 1] != '.' ||
      !hexDigits(entry.substr(entry.size() - kRandomDigits)))
    return false;
  entry.remove_suffix(kRandomDigits + 1);
  std::string_view key = place.key;
  return entry.size() > key.size() + 1 && entry.substr(entry.size() - key.size()) == key &&
         entry[entry.size() - key.size() - 1] == '.';
}

// Calls `each(name)` for every record name of the file in its folder, until
// it returns false; false then, or with `error` when the folder cannot be
// listed.
template <typename Each>
bool eachRecordOf(const Place& place, Each each, int& error) {
  int listFd = openat(place.dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* folder = listFd < 0 ? nullptr : fdopendir(listFd);
  if (folder == nullptr) {
    error = lastReportError();
    if (listFd >= 0) ::close(listFd);
    return false;
  }
  bool going = true;
  errno = 0;
  for (struct dirent* entry; going && (entry = readdir(folder)) != nullptr; errno = 0)
    if (isRecordName(entry->d_name, place)) going = each(entry->d_name);
  if (going && errno != 0) {
    error = errno;
    going = false;
  }
  closedir(folder);
  return going;
}

// ---- The rollback record ----------------------------------------------------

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

// False for a torn, voided or foreign record.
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
  if (length > maxOffset || position > length || tail != length - position ||
      fingerprint > std::uint64_t(kFingerprintLength) || fingerprint > position)
    return false;
  r.identity.bornSeconds = static_cast<std::int64_t>(born);
  r.identity.bornNanoseconds = static_cast<std::uint32_t>(nanos);
  r.restoreLength = static_cast<off_t>(length);
  r.position = static_cast<off_t>(position);
  return true;
}

// True when the record belongs to the open file as it is now: the same file,
// at least as long as the splice position, with the same bytes in front of it.
bool recordMatches(int fd, const Identity& file, const Record& r) {
  if (!sameIdentity(file, r.identity) || lengthOf(fd) < r.position) return false;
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

// A record found in the folder, opened without following a symlink: its
// descriptor, whether that can write, and what fstat said of it.
struct Candidate {
  int fd = -1;
  bool writable = false;
  struct stat info = {};
  Candidate() = default;
  Candidate(const Candidate&) = delete;
  Candidate& operator=(const Candidate&) = delete;
  ~Candidate() {
    if (fd >= 0) ::close(fd);
  }
};

enum class Found { kIgnored, kTrusted, kUnreadable };

// Opens the record `name` (for writing too when `forWriting` and allowed) and
// decides from its descriptor whether it is trusted (R1). A record that
// cannot be opened but whose entry looks trusted, or whose trust cannot be
// decided, is kUnreadable: a writer must not go on past it, nor a reader read
// past it.
Found openRecord(const Place& place, const char* name, const struct stat& file, bool forWriting,
                 Candidate& c) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  struct stat entry;
  // No FIFO or device is ever opened: opening one can act by itself.
  if (fstatat(place.dirFd, name, &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(entry.st_mode))
    return Found::kIgnored;
  c.fd = forWriting ? openat(place.dirFd, name, O_RDWR | kFlags) : -1;
  c.writable = c.fd >= 0;
  if (c.fd < 0) c.fd = openat(place.dirFd, name, O_RDONLY | kFlags);
  if (c.fd < 0)
    return errno != ENOENT && trustOf(entry, file) != Trust::kNo ? Found::kUnreadable : Found::kIgnored;
  if (fstat(c.fd, &c.info) != 0) return Found::kIgnored;
  const Trust trust = trustOf(c.info, file);
  return trust == Trust::kYes ? Found::kTrusted : trust == Trust::kNo ? Found::kIgnored : Found::kUnreadable;
}

// Reads a trusted record once into a buffer no larger than a record can be;
// false with `error` when it cannot be read. A record that grew past its
// size meanwhile reads as torn.
bool readRecord(const Candidate& c, String& out, int& error) {
  out.resize(static_cast<std::size_t>(c.info.st_size) + 1);
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = pread(c.fd, &out[got], out.size() - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = lastReportError();
      return false;
    }
    if (n == 0) break;
    got += std::size_t(n);
  }
  if (got > std::size_t(c.info.st_size)) got = 0;
  out.resize(got);
  return true;
}

// Whether this process may remove the record's name from the folder.
bool mayRemove(const Place& place, const struct stat& record) {
  struct stat folder;
  if (fstat(place.dirFd, &folder) != 0 || faccessat(place.dirFd, ".", W_OK | X_OK, AT_EACCESS) != 0)
    return false;
  const uid_t me = geteuid();
  return (folder.st_mode & S_ISVTX) == 0 || me == 0 || me == record.st_uid || me == folder.st_uid;
}

// Overwrites the magic through the checked descriptor and syncs it: the
// record can no longer be applied.
bool voidRecord(int fd) {
  const char zeros[kRecordMagic.size()] = {};
  return writeAllAt(fd, zeros, sizeof zeros, 0) && syncData(fd);
}

// Removes the name while it still is the checked inode.
bool removeChecked(const Place& place, const char* name, const struct stat& checked) {
  struct stat now;
  if (fstatat(place.dirFd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameInode(now, checked)) return false;
  observe(kPelkoStepRemove, place.dirFd, name, 0, nullptr, 0);
  step();
  return unlinkat(place.dirFd, name, 0) == 0;
}

// R4, R5: makes a checked record durably unable to be applied: voided in
// place and synced (its name then goes without a folder sync, since a voided
// record is ignored), or else removed and the folder synced. False with
// `error` when neither worked.
bool disposeRecord(const Place& place, const char* name, const Candidate& c, int& error) {
  const bool voided = c.writable && voidRecord(c.fd);
  const bool removed = removeChecked(place, name, c.info);
  if (voided || (removed && syncFolder(place.dirFd))) return true;
  error = lastReportError();
  return false;
}

// ---- Finding and applying records -------------------------------------------

// What a trusted record found for a file says; `bytes` holds what `record`
// points into.
struct Pending {
  bool found = false;
  String bytes;
  Record record;
};

// Reads the trusted records of the locked file, calling `use(name, c, p)` for
// each one; false with `error` when a trusted record cannot be read or `use`
// fails. Untrusted files are passed over unread (R1).
template <typename Use>
bool eachTrustedRecord(int fd, const struct stat& file, const Place& place, bool forWriting, Use use,
                       int& error) {
  return eachRecordOf(
      place,
      [&](const char* name) {
        Candidate c;
        Found found = openRecord(place, name, file, forWriting, c);
        if (found == Found::kUnreadable) error = EACCES;
        if (found != Found::kTrusted) return found == Found::kIgnored;
        Pending p;
        if (!readRecord(c, p.bytes, error)) return false;
        p.found = decode(p.bytes, p.record) && recordMatches(fd, place.identity, p.record);
        return use(name, c, p);
      },
      error);
}

// A writer's recovery under the exclusive lock: every trusted record that
// matches the file is applied, the file synced and the record disposed of
// before anything else happens to the file; a trusted record that does not
// match is disposed of when it can be. A matching record that this process
// could apply but not dispose of is left alone, with the file (700).
bool recoverLocked(int fd, const struct stat& file, const Place& place, int& error) {
  return eachTrustedRecord(
      fd, file, place, true,
      [&](const char* name, const Candidate& c, const Pending& p) {
        if (!p.found) {
          int ignored = 0;
          disposeRecord(place, name, c, ignored);
          return true;
        }
        if (!c.writable && !mayRemove(place, c.info)) {
          error = EACCES;
          return false;
        }
        const Record& r = p.record;
        if (!(restoreFile(fd, r.position, r.tail, r.restoreLength) && syncData(fd))) {
          error = lastReportError();
          return false;
        }
        return disposeRecord(place, name, c, error);
      },
      error);
}

// A reader's look at the records (R6): the first trusted record that matches
// the file, read only.
bool findPending(int fd, const struct stat& file, const Place& place, Pending& out, int& error) {
  return eachTrustedRecord(
             fd, file, place, false,
             [&](const char*, const Candidate&, Pending& p) {
               if (!p.found) return true;
               out.bytes.swap(p.bytes);
               out.found = decode(out.bytes, out.record);
               return false;
             },
             error) ||
         (out.found && error == 0);
}

// ---- Opening ------------------------------------------------------------------

// Opens the report file at `path` for writing, creating it when missing;
// `created` tells which. A new file is made with O_EXCL, so a dangling
// symlink is never followed to create a file where it points.
int openReport(const char* path, bool& created, int& error) {
  created = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = openRegistered(path, O_RDWR, error);
    if (fd >= 0 || error != ENOENT) return fd;
    fd = openRegistered(path, O_RDWR | O_CREAT | O_EXCL, error);
    created = fd >= 0;
    if (fd >= 0 || error != EEXIST) return fd;
  }
  return -1;
}

// Resources the process ran out of: the default report path would not help.
bool outOfResources(int error) { return error == ENOMEM || error == EMFILE || error == ENFILE; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Where the closing root tag of a report file of `length` bytes starts,
// whitespace after it allowed; -1 when the file does not end with one, -2
// when it cannot be read.
off_t closingTagAt(int fd, off_t length) {
  off_t end = length;  // one past the last byte that is not whitespace
  char chunk[4096];
  for (bool found = false; !found && end > 0;) {
    std::size_t n = static_cast<std::size_t>(end < off_t(sizeof chunk) ? end : off_t(sizeof chunk));
    if (!readAllAt(fd, chunk, n, end - off_t(n))) return -2;
    std::size_t i = n;
    while (i > 0 && isSpace(chunk[i - 1])) --i;
    found = i > 0;
    end -= off_t(n - i);
  }
  const off_t tagLength = off_t(xml::kRootClose.size());
  if (end < tagLength) return -1;
  if (!readAllAt(fd, chunk, xml::kRootClose.size(), end - tagLength)) return -2;
  return std::string_view(chunk, xml::kRootClose.size()) == xml::kRootClose ? end - tagLength : -1;
}

// Opens the file at `path` read-only, passes the turnstile and takes the
// shared lock, going after the path when it came to name another file
// meanwhile; then finds its folder. False with `error`.
bool openForReading(const char* path, ReportDescriptor& file, struct stat& info, Place& place, int& error) {
  for (int reopened = 0;; ++reopened) {
    if (reopened > kMaxReopens) return false;
    file.fd = openRegistered(path, O_RDONLY, error);
    if (file.fd < 0) return false;
    if (!lockAfterTurnstile(file.fd, LOCK_SH)) {
      error = lastReportError();
      return false;
    }
    if (namesFile(path, file.fd)) break;
    closeRegistered(file.fd);
    file.fd = -1;
  }
  if (fstat(file.fd, &info) != 0) {
    error = lastReportError();
    return false;
  }
  if (info.st_nlink > 1) {
    error = EMLINK;
    return false;
  }
  return findPlace(file.fd, path, place, error);
}

// ---- Copying ------------------------------------------------------------------

// Waits until `fd` takes more bytes; false with errno on failure.
bool waitWritable(int fd) {
  struct pollfd p = {fd, POLLOUT, 0};
  while (poll(&p, 1, -1) < 0)
    if (errno != EINTR) return false;
  return true;
}

// Writes all of `bytes` at the destination's offset.
bool writeOut(int destination, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(destination, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && waitWritable(destination)) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

// One way of moving bytes from the file at `at` to the destination: how many
// moved, 0 at an unexpected end, -1 with errno.
using Mover = ssize_t (*)(int from, off_t& at, int to, std::size_t n);

ssize_t copyRange(int from, off_t& at, int to, std::size_t n) {
  loff_t offset = at;
  ssize_t done = copy_file_range(from, &offset, to, nullptr, n, 0);
  if (done > 0) at = offset;
  return done;
}

ssize_t sendRange(int from, off_t& at, int to, std::size_t n) { return sendfile(to, from, &at, n); }

ssize_t readWriteRange(int from, off_t& at, int to, std::size_t n) {
  char buffer[64 << 10];
  ssize_t got = pread(from, buffer, n < sizeof buffer ? n : sizeof buffer, at);
  if (got <= 0) return got;
  if (!writeOut(to, std::string_view(buffer, std::size_t(got)))) return -1;
  at += got;
  return got;
}

// Errors that mean "this way cannot move these bytes", not "the copy failed".
bool wayUnsupported(int error) {
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EBADF;
}

// Copies bytes [at, end) of the file to the destination at disk speed: a
// copy in the kernel where the two allow it, else sendfile, else read and
// write.
bool copySpan(int from, off_t at, off_t end, int to) {
  constexpr Mover kMovers[] = {copyRange, sendRange, readWriteRange};
  const std::size_t kChunk = std::size_t(1) << 30;
  for (std::size_t way = 0; at < end;) {
    std::size_t n = std::size_t(end - at) < kChunk ? std::size_t(end - at) : kChunk;
    ssize_t done = kMovers[way](from, at, to, n);
    if (done > 0) continue;
    if (done < 0 && errno == EINTR) continue;
    if (done < 0 && errno == EAGAIN && waitWritable(to)) continue;
    if (done < 0 && wayUnsupported(errno) && way + 1 < std::size(kMovers)) {
      ++way;
      continue;
    }
    if (done == 0) errno = EIO;  // the file ended early under the lock
    return false;
  }
  return true;
}

// Whether the destination can keep holes by moving its offset: a regular
// file (a memfd too) that is not opened for appending.
bool keepsHoles(int to) {
  struct stat info;
  const int flags = fcntl(to, F_GETFL);
  return flags >= 0 && (flags & O_APPEND) == 0 && fstat(to, &info) == 0 && S_ISREG(info.st_mode);
}

// Where the data or the hole (`whence`) at or after `at` starts, at most
// `end`; a file system that cannot tell has data everywhere.
off_t nextAt(int fd, off_t at, off_t end, int whence) {
  off_t found = lseek(fd, at, whence);
  if (found < 0) return whence == SEEK_DATA && errno != ENXIO ? at : end;
  return found <= at && whence == SEEK_HOLE ? end : std::min(found, end);
}

// Makes the destination as long as its offset: a copy that ends in a hole.
bool extendToOffset(int to) {
  struct stat info;
  const off_t offset = lseek(to, 0, SEEK_CUR);
  return offset >= 0 && fstat(to, &info) == 0 && (info.st_size >= offset || ftruncate(to, offset) == 0);
}

// Copies bytes [0, end) of the file to the destination, leaving its holes
// as holes where the destination can keep them: a sparse file, which anyone
// can make huge for free, then costs the copy no more room than it takes.
bool copyFileBytes(int from, off_t end, int to) {
  const bool holes = keepsHoles(to);
  for (off_t at = 0; at < end;) {
    const off_t data = holes ? nextAt(from, at, end, SEEK_DATA) : at;
    if (data > at && lseek(to, data - at, SEEK_CUR) < 0) return false;
    at = data;
    const off_t hole = holes && at < end ? nextAt(from, at, end, SEEK_HOLE) : end;
    if (!copySpan(from, at, hole, to)) return false;
    at = hole;
  }
  return !holes || extendToOffset(to);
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
  if (progress_ == Progress::kBegun) {
    undo();
  } else if (progress_ == Progress::kReady && !append_) {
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
  fd_ = openReport(path, created_, error);
  if (fd_ < 0 && !outOfResources(error)) fd_ = openReport(path = kDefaultReportPath, created_, error);
  if (fd_ < 0) return reportFailureCode(error);
  if (!lockAndRecover(path, error)) return reportFailureCode(error);
  if (append_) return locateSplice();
  // An overwrite through another user's symlink truncates only an empty file
  // or a usage report: that user chose where the link points.
  if (file_.st_size > 0 && !reachedByOwnLinks(path, fd_) && closingTagAt(fd_, file_.st_size) < 0)
    return PELKO_REPORT_GENERATION_UNSUCCESSFUL;
  // Overwrite mode is a report appended to the empty document: undoing it
  // leaves the empty document, and so does any failure from here on.
  progress_ = Progress::kReady;
  for (std::string_view part : kEmptyDocument) tail_.append(part);
  restoreLength_ = off_t(tail_.size());
  position_ = 0;
  return PELKO_SUCCESS;
}

bool ReportFile::lockAndRecover(const char* path, int& error) {
  for (int reopened = 0;; ++reopened) {
    if (!lockAfterTurnstile(fd_, LOCK_EX)) {
      error = lastReportError();
      return false;
    }
    if (namesFile(path, fd_)) break;
    // Renamed or removed while this report waited: report into the file the
    // path names now.
    closeRegistered(fd_);
    fd_ = reopened < kMaxReopens ? openReport(path, created_, error) : -1;
    if (fd_ < 0) return false;
  }
  progress_ = Progress::kLocked;
  if (fstat(fd_, &file_) != 0 || !findPlace(fd_, path, place_, error)) {
    if (error == 0) error = lastReportError();
    return false;
  }
  if (file_.st_nlink > 1) {
    error = EMLINK;  // R3: its other names may sit in folders without its records
    return false;
  }
  if (created_) {
    // A new report file carries its folder's group, writable by it, so that
    // the group's writers share it whatever their umask.
    struct stat folder;
    if (fstat(place_.dirFd, &folder) == 0)
      shareWithGroup(fd_, folder.st_gid, (file_.st_mode & 0666) | S_IRGRP | S_IWGRP);
    if (fstat(fd_, &file_) != 0) {
      error = lastReportError();
      return false;
    }
  }
  return recoverLocked(fd_, file_, place_, error);
}

// Finds the closing root tag of an existing report, allowing whitespace after
// it. 700 when the file is no usage report, or when what follows the tag
// would not fit in a record.
PELKOErrorCode ReportFile::locateSplice() {
  const off_t length = lengthOf(fd_);
  if (length < 0) return PELKO_REPORT_GENERATION_UNSUCCESSFUL;
  restoreLength_ = length;
  position_ = 0;
  progress_ = Progress::kReady;
  if (length == 0) return PELKO_SUCCESS;
  const off_t at = closingTagAt(fd_, length);
  if (at < 0 || length - at > kMaxRecordTail) return PELKO_REPORT_GENERATION_UNSUCCESSFUL;
  position_ = at;
  tail_.resize(static_cast<std::size_t>(length - position_));
  if (!readAllAt(fd_, &tail_[0], tail_.size(), position_)) return PELKO_REPORT_GENERATION_UNSUCCESSFUL;
  return PELKO_SUCCESS;
}

PELKOErrorCode ReportFile::begin() {
  Record r;
  r.identity = place_.identity;
  char before[kFingerprintLength];
  std::size_t n = static_cast<std::size_t>(position_ < kFingerprintLength ? position_ : kFingerprintLength);
  if (!readAllAt(fd_, before, n, position_ - off_t(n))) return finish(lastReportError());
  r.fingerprint = std::string_view(before, n);
  r.restoreLength = restoreLength_;
  r.position = position_;
  r.tail = tail_;
  int error = 0;
  if (!createRecord(encode(r), error)) return finish(error);
  progress_ = Progress::kBegun;
  if (!append_ && !cutTo(fd_, 0)) return finish(lastReportError());
  return PELKO_SUCCESS;
}

// R2, R4: the record gets a fresh name made with O_EXCL (a taken name only
// means another try), the file's group and a mode that lets the file's
// writers void it, and it is synced with its folder entry before the report
// file changes.
bool ReportFile::createRecord(const String& bytes, int& error) {
  for (int attempt = 0; recordFd_ < 0; ++attempt) {
    recordName(place_, recordName_);
    step();
    recordFd_ =
        openat(place_.dirFd, recordName_,
               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (recordFd_ < 0 && (errno != EEXIST || attempt == 8)) {
      error = lastReportError();
      return false;
    }
  }
  observe(kPelkoStepCreate, recordFd_, recordName_, 0, nullptr, 0);
  shareWithGroup(recordFd_, file_.st_gid, recordModeFor(file_));
  if (writeAllAt(recordFd_, bytes.data(), bytes.size(), 0) && syncData(recordFd_) && syncFolder(place_.dirFd))
    return true;
  error = lastReportError();
  disposeOwnRecord(error);
  return false;
}

// Disposes of this report's own record (R4, R5) and closes it.
bool ReportFile::disposeOwnRecord(int& error) {
  if (recordFd_ < 0) return true;
  Candidate own;
  own.fd = recordFd_;
  own.writable = true;
  recordFd_ = -1;
  return fstat(own.fd, &own.info) == 0 && disposeRecord(place_, recordName_, own, error);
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

// R4: the report is complete once the file is synced and its record durably
// void; only then does it return 0.
PELKOErrorCode ReportFile::finish(int error) {
  if (fd_ < 0) return reportFailureCode(error != 0 ? error : EBADF);
  const bool begun = progress_ == Progress::kBegun;
  if (begun && error == 0 && !syncData(fd_)) error = lastReportError();
  if (begun && error == 0 && !disposeOwnRecord(error) && error == 0) error = EIO;
  if (begun && error != 0) undo();
  if (error == 0) progress_ = Progress::kCommitted;
  if (progress_ != Progress::kReady || append_) close();  // otherwise the destructor resets, then closes
  return error == 0 ? PELKO_SUCCESS : reportFailureCode(error);
}

// Puts the file back as it was before the report; the record goes only once
// the file is back and synced, so that a failed undo is finished by the next
// report.
bool ReportFile::undo() {
  bool restored = restoreFile(fd_, position_, tail_, restoreLength_) && syncData(fd_);
  int ignored = 0;
  if (restored) disposeOwnRecord(ignored);
  progress_ = Progress::kLocked;
  return restored;
}

void ReportFile::close() {
  if (recordFd_ >= 0) ::close(recordFd_);
  recordFd_ = -1;
  if (fd_ >= 0) closeRegistered(fd_);
  fd_ = -1;
  place_.release();
  progress_ = Progress::kClosed;
}

// A reader who may not write the file can still tell whether a report is
// pending: under the shared lock no report runs, so a trusted record then is
// one that only a writer can apply.
PELKOErrorCode checkReadOnly(const char* path) {
  ReportDescriptor file;
  struct stat info;
  Place place;
  Pending pending;
  int error = 0;
  if (!openForReading(path, file, info, place, error) || !findPending(file.fd, info, place, pending, error))
    return error == ENOENT ? PELKO_SUCCESS : reportFailureCode(error);
  return pending.found ? PELKO_REPORT_GENERATION_UNSUCCESSFUL : PELKO_SUCCESS;
}

// True when a record name of the file at `path` is in its folder; looked for
// without any lock, so that nothing pending costs no wait.
bool anyRecordOf(const char* path) {
  ReportDescriptor file;
  int error = 0;
  file.fd = openRegistered(path, O_RDONLY, error);
  Place place;
  if (file.fd < 0) return false;  // its records could not be told from others' either
  if (!findPlace(file.fd, path, place, error)) return true;
  bool any = false;
  eachRecordOf(
      place, [&](const char*) { return !(any = true); }, error);
  return any || error != 0;
}

PELKOErrorCode recoverReportFile(const char* path) {
  if (!anyRecordOf(path)) return PELKO_SUCCESS;
  ReportDescriptor file;
  int error = 0;
  file.fd = openRegistered(path, O_RDWR, error);
  if (file.fd < 0 && (error == EACCES || error == EPERM || error == EROFS)) return checkReadOnly(path);
  if (file.fd < 0) return error == ENOENT ? PELKO_SUCCESS : reportFailureCode(error);
  struct stat info;
  Place place;
  if (!lockAfterTurnstile(file.fd, LOCK_EX) || fstat(file.fd, &info) != 0)
    return reportFailureCode(lastReportError());
  if (info.st_nlink > 1) return PELKO_REPORT_GENERATION_UNSUCCESSFUL;
  bool recovered = findPlace(file.fd, path, place, error) && recoverLocked(file.fd, info, place, error);
  return recovered ? PELKO_SUCCESS : reportFailureCode(error != 0 ? error : lastReportError());
}

PELKOErrorCode copyCommittedReport(const char* path, int destination, int* outRecordPending) {
  ReportDescriptor file;
  struct stat info;
  Place place;
  Pending pending;
  int error = 0;
  if (!openForReading(path, file, info, place, error) || !findPending(file.fd, info, place, pending, error))
    return reportFailureCode(error != 0 ? error : lastReportError());
  // R6: the copy never goes into the report file itself.
  struct stat target;
  if (fstat(destination, &target) != 0) return reportFailureCode(lastReportError());
  if (sameInode(target, info)) return PELKO_INVALID_ARGUMENTS;
  const Record& r = pending.record;
  errno = 0;
  // The null device throws away what it gets: asking whether a record is
  // pending then reads no bytes of the file, however long it is.
  const bool discards = S_ISCHR(target.st_mode) && target.st_rdev == makedev(1, 3);
  bool copied = discards || (pending.found ? copyFileBytes(file.fd, r.position, destination) &&
                                                 writeOut(destination, r.tail)
                                           : copyFileBytes(file.fd, info.st_size, destination));
  if (!copied) return reportFailureCode(lastReportError());
  if (outRecordPending != nullptr) *outRecordPending = pending.found ? 1 : 0;
  return PELKO_SUCCESS;
}

}  // namespace pelko

extern "C" void pelkoTestCrashAtStep(long nth) {
  pelko::gCrashCountdown.store(nth < 0 ? -1 : nth, std::memory_order_relaxed);
}

extern "C" long pelkoTestReportSteps(void) { return pelko::gSteps.load(std::memory_order_relaxed); }

extern "C" void pelkoTestObserveSteps(PelkoTestStepObserver observer) {
  pelko::gObserver.store(observer, std::memory_order_relaxed);
}

extern "C" void pelkoTestFailReportOpen(int error) {
  pelko::gOpenError.store(error, std::memory_order_relaxed);
}

extern "C" void pelkoTestFailReportLock(int error) {
  pelko::gLockError.store(error, std::memory_order_relaxed);
}
