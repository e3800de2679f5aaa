// Reports meeting real faults: a device that is always full, a small file
// system that fills up in the middle of a report, and report files and folders
// the caller may not write. A failed report must say so (703 for lack of
// space, 700 when nothing could be opened) and leave the report file as it
// was; a report the fallback path took must say 0.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "PELKOObject.h"
#include "alloc.h"
#include "pelkoAPIs.h"
#include "reportFile.h"
#include "testSupport.h"

namespace {

using pelkotest::DefaultReportFolder;
using pelkotest::kEmptyReport;
using pelkotest::parseReport;
using pelkotest::readFile;
using pelkotest::writeFile;

constexpr uid_t kNobody = 65534;
const char kApp[] = "Storage Manager";
const char kFeature[] = "Login";
const std::string kCode = std::string(kApp) + kFeature;

struct Mode {
  const char* name;
  bool append;
  bool windowed;
};
const Mode kModes[] = {{"append, full", true, false},
                       {"append, window", true, true},
                       {"overwrite, full", false, false},
                       {"overwrite, window", false, true}};

// The request keeps a pointer to `path`, which must outlive it.
PELKOReportArguments request(const std::string& path, const Mode& m) {
  PELKOReportArguments r{};
  r.mFormat = kPXML;
  r.mAppend = m.append;
  r.mOverwrite = !m.append;
  r.mReportPath = const_cast<char*>(path.c_str());
  if (m.windowed) {
    r.mFromTime = 1;
    r.mToTime = 1000000;
  }
  return r;
}

class FaultsTest : public pelkotest::LibraryTest {
 protected:
  void SetUp() override {
    pelkotest::LibraryTest::SetUp();
    PELKOFeatureObject f{const_cast<char*>(kFeature), const_cast<char*>(kApp)};
    ASSERT_EQ(PELKORegister(&f, nullptr), PELKO_SUCCESS);
    track(1, 1);
  }
  // Tracks `count` uses from time `first` on, through three interfaces.
  void track(time_t first, int count) {
    for (int i = 0; i < count; ++i) {
      PELKOTrackRecordObject use{const_cast<char*>(kCode.c_str()), i % 3, i % 2, first + i};
      ASSERT_EQ(PELKOTrackInstance(&use), PELKO_SUCCESS);
      ++tracked_;
    }
  }

  long tracked_ = 0;
};

// A full device as the report path is no report file (see
// SpecialFilesAreNoReportFiles); a stream on it reports the full device.
TEST_F(FaultsTest, DirectWindowReportIntoFullDeviceGives703) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full on this machine";
  FILE* f = std::fopen("/dev/full", "w");
  ASSERT_NE(f, nullptr);
  PELKOReportArguments window{};
  window.mFromTime = 1;
  window.mToTime = 10;
  EXPECT_EQ(PELKOTimeBasedReport(f, &window), PELKO_REPORT_INSUFFICIENT_MEMORY) << "direct window report";
}

TEST_F(FaultsTest, DirectWindowReportIntoReadOnlyStreamGives700) {
  const std::string path = dir_ + "/readonly-stream.xml";
  ASSERT_TRUE(writeFile(path, kEmptyReport));
  FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  PELKOReportArguments window{};
  window.mFromTime = 1;
  window.mToTime = 10;
  EXPECT_EQ(PELKOTimeBasedReport(f, &window), PELKO_REPORT_GENERATION_UNSUCCESSFUL);
  EXPECT_EQ(readFile(path), kEmptyReport);
}

TEST_F(FaultsTest, StaleErrorNumberDecidesNothing) {
  const std::string path = dir_ + "/report.xml";
  for (int stale : {ENOSPC, EACCES, EIO}) {
    for (const Mode& m : kModes) {
      PELKOReportArguments r = request(path, m);
      errno = stale;
      EXPECT_EQ(PELKOReport(&r), PELKO_SUCCESS) << m.name << " with errno " << stale << " left from before";
    }
  }
  EXPECT_TRUE(parseReport(readFile(path)).ok);
}

// A tmpfs of 1 MiB mounted on a fresh folder, for the test's life.
class SmallFilesystemTest : public FaultsTest {
 protected:
  void SetUp() override {
    FaultsTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root; not running as root";
    mount_ = dir_ + "/small";
    ASSERT_EQ(mkdir(mount_.c_str(), 0755), 0);
    if (mount("pelko-test", mount_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") != 0) {
      int e = errno;
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(e);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) umount2(mount_.c_str(), MNT_DETACH);
    FaultsTest::TearDown();
  }

  // Fills the file system until `room` bytes stay free.
  void fill(unsigned long long room) {
    struct statvfs info;
    ASSERT_EQ(statvfs(mount_.c_str(), &info), 0);
    unsigned long long freeBytes = info.f_bavail * info.f_frsize;
    ASSERT_GT(freeBytes, room);
    ASSERT_TRUE(writeFile(filler(), std::string(freeBytes - room, 'x')));
  }
  std::string filler() const { return mount_ + "/filler"; }

  // No report file, no filler, and a library holding one registered feature
  // and no uses.
  void startAfresh(const std::string& report) {
    std::remove(report.c_str());
    std::remove(filler().c_str());
    PELKOInitialize(nullptr);
    PELKOFeatureObject f{const_cast<char*>(kFeature), const_cast<char*>(kApp)};
    ASSERT_EQ(PELKORegister(&f, nullptr), PELKO_SUCCESS);
    tracked_ = 0;
  }

  std::string mount_;
  bool mounted_ = false;
};

TEST_F(SmallFilesystemTest, ReportThatFillsTheDiskFailsAndLeavesTheFileAsItWas) {
  const std::string path = mount_ + "/report.xml";
  // The big report below takes 450 KiB or more: one page left fails its first
  // write, 300 KiB left fails it after a first part reached the file.
  const unsigned long long rooms[] = {4096, 300 * 1024};
  for (unsigned long long room : rooms) {
    for (const Mode& m : kModes) {
      SCOPED_TRACE(std::string(m.name) + ", " + std::to_string(room) + " bytes left");
      ASSERT_NO_FATAL_FAILURE(startAfresh(path));
      track(1, 1);

      // A small report that fits, then a big one that does not.
      PELKOReportArguments r = request(path, m);
      ASSERT_EQ(PELKOReport(&r), PELKO_SUCCESS);
      const std::string before = readFile(path);
      ASSERT_TRUE(parseReport(before).ok);
      track(2, 4000);
      fill(room);
      EXPECT_EQ(PELKOReport(&r), PELKO_REPORT_INSUFFICIENT_MEMORY);
      const std::string after = readFile(path);
      if (m.append) {
        EXPECT_EQ(after, before) << "a failed append must leave the earlier report byte for byte";
      } else {
        EXPECT_EQ(after, kEmptyReport) << "a failed overwrite must leave the empty document";
      }

      // With the space back, the same report succeeds on the same file.
      ASSERT_EQ(std::remove(filler().c_str()), 0);
      ASSERT_EQ(PELKOReport(&r), PELKO_SUCCESS);
      pelkotest::ParsedReport parsed = parseReport(readFile(path));
      ASSERT_TRUE(parsed.ok) << parsed.error;
      EXPECT_EQ(static_cast<long>(parsed.uses.size()), m.append ? 1 + tracked_ : tracked_);
    }
  }
}

// A report-and-clear that fills the disk fails like a report and releases
// nothing: with the space back, the next one writes every use once.
TEST_F(SmallFilesystemTest, ReportAndClearThatFillsTheDiskReleasesNothing) {
  const std::string path = mount_ + "/report.xml";
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    ASSERT_NO_FATAL_FAILURE(startAfresh(path));
    track(1, 4000);
    fill(4096);
    PELKOReportArguments r = request(path, m);
    EXPECT_EQ(PELKOReportAndClear(&r), PELKO_REPORT_INSUFFICIENT_MEMORY);
    ASSERT_EQ(std::remove(filler().c_str()), 0);
    ASSERT_EQ(PELKOReportAndClear(&r), PELKO_SUCCESS);
    pelkotest::ParsedReport parsed = parseReport(readFile(path));
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(static_cast<long>(parsed.uses.size()), tracked_);
    EXPECT_EQ(PELKOReport(&r), PELKO_NULL_ARGUMENT) << "the successful call released every use";
  }
}

// Runs `work` in a forked child that, when the tests run as root and
// `dropPrivileges` holds, first drops to the user and group nobody; returns
// the results the child sent back.
std::vector<int> runUnprivileged(const std::function<std::vector<int>()>& work, bool dropPrivileges = true) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::vector<int> results;
    if (dropPrivileges && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
      _exit(3);
    results = work();
    ssize_t n = write(fds[1], results.data(), results.size() * sizeof(int));
    _exit(n == static_cast<ssize_t>(results.size() * sizeof(int)) ? 0 : 4);
  }
  close(fds[1]);
  std::vector<int> results;
  int value;
  while (read(fds[0], &value, sizeof value) == sizeof value) results.push_back(value);
  close(fds[0]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the unprivileged child failed (status " << status << ")";
    return {};
  }
  return results;
}

// A file-size limit just below the end of a report makes the next report
// fail part-way, and also forbids writing past the limit while the failed
// report is undone: the undo must not cut the file before its old tail is
// back, or the closing tag would be lost.
TEST_F(FaultsTest, FileSizeLimitDuringUndoKeepsTheReportIntact) {
  const std::string path = dir_ + "/limited.xml";
  PELKOReportArguments first = request(path, kModes[0]);
  ASSERT_EQ(PELKOReport(&first), PELKO_SUCCESS);
  const std::string before = readFile(path);
  std::vector<int> results = runUnprivileged(
      [&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlim_t size = static_cast<rlim_t>(before.size() - 3);
        struct rlimit limit = {size, size};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::vector<int>{-1};
        std::vector<int> codes;
        for (const Mode& m : {kModes[0], kModes[1]}) {
          PELKOReportArguments r = request(path, m);
          codes.push_back(PELKOReport(&r));
        }
        return codes;
      },
      false);
  ASSERT_EQ(results.size(), 2u);
  for (int code : results)
    EXPECT_EQ(code, PELKO_REPORT_GENERATION_UNSUCCESSFUL) << "EFBIG is no lack of space";
  EXPECT_EQ(readFile(path), before);
}

class PermissionTest : public FaultsTest {
 protected:
  void SetUp() override {
    FaultsTest::SetUp();
    if (!DefaultReportFolder::usable()) GTEST_SKIP() << "the default report path lies outside the build tree";
    // Readable by everyone, writable by the owner only: the unprivileged
    // child may look but not write.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    locked_ = dir_ + "/locked";
    ASSERT_EQ(mkdir(locked_.c_str(), geteuid() == 0 ? 0755 : 0555), 0);
    readOnly_ = dir_ + "/readonly.xml";
    ASSERT_TRUE(writeFile(readOnly_, kEmptyReport));
    ASSERT_EQ(chmod(readOnly_.c_str(), 0444), 0);
  }
  void TearDown() override {
    chmod(locked_.c_str(), 0755);
    FaultsTest::TearDown();
  }

  std::string locked_, readOnly_;
};

TEST_F(PermissionTest, UnwritablePathFallsBackToTheDefaultPath) {
  DefaultReportFolder taken(DefaultReportFolder::kAbsent);
  if (mkdir(DefaultReportFolder::folder().c_str(), 0777) != 0)
    GTEST_SKIP() << "cannot make the default report folder " << DefaultReportFolder::folder() << ": "
                 << std::strerror(errno);
  ASSERT_EQ(chmod(DefaultReportFolder::folder().c_str(), 0777), 0);  // whatever the umask
  const std::string missing = locked_ + "/report.xml";
  // Each step: the requested path, the mode, and how many uses the default
  // report file must hold after it.
  struct Step {
    const char* name;
    std::string path;
    Mode mode;
    long usesAfter;
  };
  const Step steps[] = {{"overwrite into an unwritable folder", missing, kModes[2], 1},
                        {"append into an unwritable folder", missing, kModes[0], 2},
                        {"overwrite of a read-only file", readOnly_, kModes[2], 1},
                        {"append to a read-only file", readOnly_, kModes[1], 2}};
  const std::string probe = DefaultReportFolder::folder() + "/.probe";
  std::vector<int> results = runUnprivileged([&] {
    std::vector<int> r;
    // Can this user reach the default folder at all?
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT, 0644);
    r.push_back(fd >= 0);
    if (fd >= 0) close(fd);
    for (const Step& s : steps) {
      PELKOReportArguments request_ = request(s.path, s.mode);
      r.push_back(PELKOReport(&request_));
      r.push_back(static_cast<int>(parseReport(readFile(DefaultReportFolder::file())).uses.size()));
    }
    return r;
  });
  ASSERT_EQ(results.size(), 1 + 2 * std::size(steps));
  if (results[0] == 0) GTEST_SKIP() << "the unprivileged user cannot reach " << DefaultReportFolder::folder();
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(results[1 + 2 * i], PELKO_SUCCESS) << steps[i].name << ": the fallback worked, so 0";
    EXPECT_EQ(results[2 + 2 * i], steps[i].usesAfter) << steps[i].name;
  }
  EXPECT_FALSE(pelkotest::fileExists(missing));
  EXPECT_EQ(readFile(readOnly_), kEmptyReport) << "the read-only file was changed";
  pelkotest::ParsedReport parsed = parseReport(readFile(DefaultReportFolder::file()));
  EXPECT_TRUE(parsed.ok) << parsed.error;
}

TEST_F(PermissionTest, UnwritablePathAndUnwritableFallbackGive700) {
  DefaultReportFolder taken(DefaultReportFolder::kAbsent);
  // The default folder exists but only its owner may write it.
  if (mkdir(DefaultReportFolder::folder().c_str(), 0755) != 0)
    GTEST_SKIP() << "cannot make the default report folder " << DefaultReportFolder::folder() << ": "
                 << std::strerror(errno);
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(DefaultReportFolder::folder().c_str(), 0555), 0);
  }
  const std::string missing = locked_ + "/report.xml";
  std::vector<int> results = runUnprivileged([&] {
    std::vector<int> r;
    for (const std::string& path : {missing, readOnly_})
      for (const Mode& m : kModes) {
        PELKOReportArguments request_ = request(path, m);
        r.push_back(PELKOReport(&request_));
      }
    return r;
  });
  if (geteuid() != 0) chmod(DefaultReportFolder::folder().c_str(), 0755);
  ASSERT_EQ(results.size(), 2 * std::size(kModes));
  for (std::size_t i = 0; i < results.size(); ++i)
    EXPECT_EQ(results[i], PELKO_REPORT_GENERATION_UNSUCCESSFUL)
        << (i < std::size(kModes) ? "unwritable folder, " : "read-only file, ")
        << kModes[i % std::size(kModes)].name;
  EXPECT_FALSE(pelkotest::fileExists(missing));
  EXPECT_FALSE(pelkotest::fileExists(DefaultReportFolder::file()));
  EXPECT_EQ(readFile(readOnly_), kEmptyReport);
}

// Paths that name no regular file never block a report and are used like
// paths that cannot be opened: the report goes to the default report path,
// or fails with 700 when that cannot be used either.
TEST_F(FaultsTest, SpecialFilesAreNoReportFiles) {
  if (!DefaultReportFolder::usable()) GTEST_SKIP() << "the default report path lies outside the build tree";
  const std::string fifo = dir_ + "/fifo.xml", socketPath = dir_ + "/socket.xml",
                    folder = dir_ + "/folder.xml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::vector<std::string> paths = {fifo, socketPath, folder, "/dev/null"};
  if (access("/dev/full", W_OK) == 0) paths.push_back("/dev/full");
  DefaultReportFolder taken(DefaultReportFolder::kAbsent);
  for (bool defaultUsable : {false, true}) {
    if (defaultUsable) {
      ASSERT_EQ(mkdir(DefaultReportFolder::folder().c_str(), 0755), 0);
    }
    long expectedUses = 0;
    for (const std::string& path : paths)
      for (const Mode& m : kModes) {
        SCOPED_TRACE(path + ", " + m.name + (defaultUsable ? ", default path usable" : ", no default path"));
        PELKOReportArguments r = request(path, m);
        EXPECT_EQ(PELKOReport(&r), defaultUsable ? PELKO_SUCCESS : PELKO_REPORT_GENERATION_UNSUCCESSFUL);
        expectedUses = m.append ? expectedUses + 1 : 1;
        if (defaultUsable) {
          pelkotest::ParsedReport parsed = parseReport(readFile(DefaultReportFolder::file()));
          ASSERT_TRUE(parsed.ok) << parsed.error;
          EXPECT_EQ(static_cast<long>(parsed.uses.size()), expectedUses);
        }
      }
  }
  close(listener);
  struct stat info;
  ASSERT_EQ(stat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  EXPECT_FALSE(pelkotest::fileExists(fifo + PELKO_ROLLBACK_RECORD_SUFFIX));
}

// Out of memory or of file descriptors at open: the default report path would
// not help, so nothing goes there. Lack of memory gives 703.
TEST_F(FaultsTest, ExhaustedResourcesAtOpenDoNotFallBack) {
  if (!DefaultReportFolder::usable()) GTEST_SKIP() << "the default report path lies outside the build tree";
  DefaultReportFolder taken(DefaultReportFolder::kAbsent);
  ASSERT_EQ(mkdir(DefaultReportFolder::folder().c_str(), 0755), 0);
  const std::string path = dir_ + "/report.xml";
  const struct {
    int error;
    PELKOErrorCode expected;
  } cases[] = {{ENOMEM, PELKO_REPORT_INSUFFICIENT_MEMORY},
               {EMFILE, PELKO_REPORT_GENERATION_UNSUCCESSFUL},
               {ENFILE, PELKO_REPORT_GENERATION_UNSUCCESSFUL},
               {EACCES, PELKO_SUCCESS}};  // the control: an unusable path does fall back
  for (const auto& c : cases)
    for (const Mode& m : kModes) {
      SCOPED_TRACE(std::string(std::strerror(c.error)) + ", " + m.name);
      std::remove(DefaultReportFolder::file().c_str());
      PELKOReportArguments r = request(path, m);
      pelkoTestFailReportOpen(c.error);
      EXPECT_EQ(PELKOReport(&r), c.expected);
      pelkoTestFailReportOpen(0);
      EXPECT_EQ(pelkotest::fileExists(DefaultReportFolder::file()), c.expected == PELKO_SUCCESS);
      EXPECT_FALSE(pelkotest::fileExists(path));
    }

  // A real descriptor limit, in a child: no descriptor is left for the report.
  // Valgrind keeps the limit for itself.
  if (pelkotest::underValgrind()) return;
  std::remove(DefaultReportFolder::file().c_str());
  std::vector<int> results = runUnprivileged(
      [&] {
        struct rlimit limit = {3, 3};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::vector<int>{-1};
        PELKOReportArguments r = request(path, kModes[0]);
        return std::vector<int>{PELKOReport(&r)};
      },
      false);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], PELKO_REPORT_GENERATION_UNSUCCESSFUL);
  EXPECT_FALSE(pelkotest::fileExists(DefaultReportFolder::file()));
  EXPECT_FALSE(pelkotest::fileExists(path));
}

// A file system that cannot lock: the report cannot keep other processes
// out, so it writes nothing, neither there nor into the default report path.
TEST_F(FaultsTest, AFileSystemWithoutLocksGives700) {
  if (!DefaultReportFolder::usable()) GTEST_SKIP() << "the default report path lies outside the build tree";
  DefaultReportFolder taken(DefaultReportFolder::kAbsent);
  ASSERT_EQ(mkdir(DefaultReportFolder::folder().c_str(), 0755), 0);
  const std::string path = dir_ + "/report.xml";
  PELKOReportArguments first = request(path, kModes[0]);
  ASSERT_EQ(PELKOReport(&first), PELKO_SUCCESS);
  const std::string before = readFile(path);
  for (const Mode& m : kModes) {
    PELKOReportArguments r = request(path, m);
    pelkoTestFailReportLock(ENOLCK);
    EXPECT_EQ(PELKOReport(&r), PELKO_REPORT_GENERATION_UNSUCCESSFUL) << m.name;
    pelkoTestFailReportLock(0);
    EXPECT_EQ(readFile(path), before) << m.name;
  }
  EXPECT_FALSE(pelkotest::fileExists(DefaultReportFolder::file()));
  pelkoTestFailReportLock(ENOLCK);
  EXPECT_EQ(PELKORecoverReport(path.c_str()), PELKO_SUCCESS) << "nothing pending: no lock needed";
  pelkoTestFailReportLock(0);
}

}  // namespace
