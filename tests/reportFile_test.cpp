// One report file shared by many processes, and reports that survive a crash.
// Processes are forked: they report into one file at once, they are killed
// at every file-system step of a report (through the test hook) and at
// random times, and they fork while another thread reports. After each, a
// report from another process must succeed and the file must hold exactly
// the whole reports it held before plus the new one.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libraryLock.h"
#include "pelkoAPIs.h"
#include "reportFile.h"
#include "testSupport.h"

namespace {

using pelkotest::kEmptyReport;
using pelkotest::ParsedReport;
using pelkotest::parseReport;
using pelkotest::readFile;
using pelkotest::writeFile;

constexpr time_t kFirstTime = 1'697'328'000;  // 2023-10-15 00:00:00 UTC

// Uses per (feature code, time text), the identity of a use in these tests.
using Uses = std::map<std::pair<std::string, std::string>, long>;

using pelkotest::timeText;

// The paths of the rollback records in `dir`: its files whose names end with
// the records' suffix.
std::vector<std::string> recordsIn(const std::string& dir) {
  std::vector<std::string> found;
  const std::string suffix = PELKO_ROLLBACK_RECORD_SUFFIX;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() > suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        found.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  return found;
}

// The uses a well-formed report file holds; fails the test when it is not one.
Uses usesIn(const std::string& bytes) {
  ParsedReport parsed = parseReport(bytes);
  EXPECT_TRUE(parsed.ok) << parsed.error;
  Uses uses;
  for (const pelkotest::ReportedUse& u : parsed.uses) ++uses[{u.featureCode, u.time}];
  return uses;
}

Uses plus(Uses a, const Uses& b) {
  for (const auto& [key, n] : b) a[key] += n;
  return a;
}

// Starts the library afresh with one feature "<app>Use" and `count` uses of
// it, at kFirstTime + first, + first + 1, ...; returns those uses.
Uses trackUses(const std::string& app, long first, long count) {
  PELKOInitialize(nullptr);
  std::string feature = "Use", code = app + feature;
  PELKOFeatureObject object{feature.data(), const_cast<char*>(app.c_str())};
  Uses uses;
  if (PELKORegister(&object, nullptr) != PELKO_SUCCESS) return uses;
  for (long i = 0; i < count; ++i) {
    time_t t = kFirstTime + first + i;
    PELKOTrackRecordObject use{code.data(), static_cast<int>(i % 4), kREAD, t};
    if (PELKOTrackInstance(&use) == PELKO_SUCCESS) ++uses[{code, timeText(t)}];
  }
  return uses;
}

PELKOErrorCode report(const std::string& path, bool append, bool window = false) {
  PELKOReportArguments r{};
  r.mFormat = kPXML;
  r.mAppend = append;
  r.mOverwrite = !append;
  r.mReportPath = const_cast<char*>(path.c_str());
  if (window) {
    r.mFromTime = kFirstTime;
    r.mToTime = kFirstTime + 1'000'000;
  }
  return PELKOReport(&r);
}

// How a forked child ended.
struct Ending {
  bool exited = false;
  int status = -1;  // the exit status, or the signal that ended it
  bool killed(int signal) const { return !exited && status == signal; }
};

// Waits for a child; kills it and says so after `seconds`.
Ending waitFor(pid_t child, int seconds = 60) {
  Ending e;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0) return e;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      ADD_FAILURE() << "child " << child << " did not end within " << seconds << " s";
      return e;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  e.exited = WIFEXITED(status);
  e.status = e.exited ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  return e;
}

// Forks a child that runs `work` and exits with its result.
pid_t spawn(const std::function<int()>& work) {
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0) _exit(work());
  return child;
}

// Each test starts the library itself (trackUses), in this process or in
// the children it forks, so the fixture does not initialise it beforehand.
class ReportFileTest : public pelkotest::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    pelkotest::Test::SetUp();
  }
  void TearDown() override {
    pelkoTestCrashAtStep(-1);
    PELKOTerminate(nullptr);
    pelkotest::Test::TearDown();
  }

  // A report by this process of `count` fresh uses of `app`, which must
  // succeed; returns its uses.
  Uses reportHere(const std::string& app, long first, long count, bool append = true) {
    Uses uses = trackUses(app, first, count);
    EXPECT_EQ(report(path_, append), PELKO_SUCCESS) << app;
    return uses;
  }

  // A child that reports `count` uses of "Child" with the crash hook armed at
  // `step`; it exits 0 when its report returned 0.
  Ending crashingChild(long step, long count, bool append, bool window) {
    return waitFor(spawn([&] {
      trackUses("Child", 500'000, count);
      pelkoTestCrashAtStep(step);
      return report(path_, append, window) == PELKO_SUCCESS ? 0 : 1;
    }));
  }

  // The rollback records in the test's folder.
  std::vector<std::string> records() const { return recordsIn(dir_); }

  const std::string path_ = path("UsageReport.xml");
  // A record under the name records had before they carried the file's
  // identity: still found and, when trusted, applied.
  const std::string record_ = path_ + PELKO_ROLLBACK_RECORD_SUFFIX;
};

// ---- Crashes at every step ------------------------------------------------

// Enough uses for a body of more than one run of the reporter's buffer.
constexpr long kSweepUses = 3000;

struct CrashMode {
  const char* name;
  bool append;
  bool window;
};
const CrashMode kCrashModes[] = {
    {"append, full", true, false}, {"append, window", true, true}, {"overwrite, full", false, false}};

// A child is killed at file-system step N of its report, for N = 0, 1, ...
// until its report completes. After each crash the file, recovered, is byte
// for byte as before the child's report (an overwrite may also have left the
// empty document), and the next report from this process returns 0 and
// leaves a well-formed file of exactly the earlier reports plus its own.
TEST_F(ReportFileTest, KilledAtAnyStepTheNextReportRecoversTheFile) {
  for (const CrashMode& m : kCrashModes) {
    SCOPED_TRACE(m.name);
    std::remove(path_.c_str());
    Uses expected = reportHere("Earlier", 0, 3);
    long crashes = 0;
    for (long step = 0;; ++step) {
      SCOPED_TRACE("killed at step " + std::to_string(step));
      ASSERT_LT(step, 1000) << "the report never completes";
      const std::string before = readFile(path_);
      Ending child = crashingChild(step, kSweepUses, m.append, m.window);
      if (child.exited) {
        ASSERT_EQ(child.status, 0) << "the uncrashed report failed";
        EXPECT_TRUE(records().empty()) << "a complete report left its rollback record";
        Uses childUses = trackUses("Child", 500'000, kSweepUses);
        expected = m.append ? plus(expected, childUses) : childUses;
        EXPECT_EQ(usesIn(readFile(path_)), expected);
        break;
      }
      ASSERT_TRUE(child.killed(SIGKILL)) << "status " << child.status;
      ++crashes;
      ASSERT_EQ(PELKORecoverReport(path_.c_str()), PELKO_SUCCESS);
      EXPECT_TRUE(records().empty());
      const std::string recovered = readFile(path_);
      if (recovered != before) {
        // Killed while voiding its synced record: the report may have
        // committed, whole, though it never returned.
        Uses childUses = trackUses("Child", 500'000, kSweepUses);
        Uses committed = m.append ? plus(expected, childUses) : childUses;
        if (usesIn(recovered) == committed) {
          expected = committed;
        } else {
          ASSERT_FALSE(m.append) << "an append was not undone";
          ASSERT_EQ(recovered, kEmptyReport)
              << "an overwrite left neither the old file nor the empty document";
          expected.clear();
        }
      }
      ASSERT_EQ(PELKORecoverReport(path_.c_str()), PELKO_SUCCESS) << "recovering twice";
      ASSERT_EQ(readFile(path_), recovered);
      expected = plus(expected, reportHere("Next", 1000 * step, 2));
      ASSERT_EQ(usesIn(readFile(path_)), expected);
    }
    // At least: open, record made, written and synced, two runs of body,
    // file synced, record removed.
    EXPECT_GE(crashes, 8) << "fewer file-system steps than a report has";
  }
}

// The same crashes, but the next report comes straight away, without an
// explicit recovery: the report itself must bring the file back first.
TEST_F(ReportFileTest, TheNextReportRecoversWithoutHelp) {
  Uses expected = reportHere("Earlier", 0, 3);
  for (long step = 0;; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    ASSERT_LT(step, 1000);
    Ending child = crashingChild(step, 40, true, false);
    if (child.exited) break;
    ASSERT_TRUE(child.killed(SIGKILL));
    Uses next = reportHere("Next", 1000 * step, 1);
    expected = plus(expected, next);
    Uses found = usesIn(readFile(path_));
    // Killed while voiding its synced record, the child's report committed.
    if (found != expected) expected = plus(expected, trackUses("Child", 500'000, 40));
    ASSERT_EQ(found, expected);
    EXPECT_TRUE(records().empty());
  }
}

// Children that report again and again are killed at random times.
TEST_F(ReportFileTest, KilledAtRandomTimesTheFileHoldsOnlyWholeReports) {
  constexpr long kChildUses = 3000;
  Uses expected = reportHere("Earlier", 0, 3);
  std::mt19937 random(12345);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    pid_t child = spawn([&] {
      trackUses("Child", 500'000, kChildUses);
      for (;;)
        if (report(path_, true) != PELKO_SUCCESS) return 1;
    });
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(random)));
    kill(child, SIGKILL);
    ASSERT_TRUE(waitFor(child).killed(SIGKILL));
    expected = plus(expected, reportHere("Next", 1000 * round, 1));
    Uses found = usesIn(readFile(path_));
    // The child's complete reports stay, each whole.
    long childUses = 0;
    for (auto it = found.begin(); it != found.end();)
      if (it->first.first == "ChildUse") {
        childUses += it->second;
        it = found.erase(it);
      } else {
        ++it;
      }
    EXPECT_EQ(childUses % kChildUses, 0) << "part of a report is in the file";
    Uses others;
    for (const auto& [key, n] : expected)
      if (key.first != "ChildUse") others[key] = n;
    EXPECT_EQ(found, others);
  }
}

// ---- Rollback records that do not match ---------------------------------------

// A crash after the body started leaves a damaged file and a whole record;
// returns the record's bytes (the file is put back by the caller).
std::string takeRecord(const std::string& path, long step) {
  pid_t child = spawn([&] {
    trackUses("Child", 500'000, 40);
    pelkoTestCrashAtStep(step);
    return report(path, true) == PELKO_SUCCESS ? 0 : 1;
  });
  EXPECT_TRUE(waitFor(child).killed(SIGKILL));
  std::vector<std::string> left = recordsIn(path.substr(0, path.rfind('/')));
  EXPECT_EQ(left.size(), 1u);
  return left.empty() ? std::string() : readFile(left[0]);
}

// The step at which the first body bytes are written: the first after which
// a crash leaves the file different from before.
long firstBodyStep(const std::string& path, const std::function<Ending(long)>& crashAt) {
  const std::string before = readFile(path);
  for (long step = 0; step < 100; ++step) {
    Ending e = crashAt(step);
    bool changed = readFile(path) != before;
    PELKORecoverReport(path.c_str());
    if (e.exited) return -1;
    if (changed) return step;
  }
  return -1;
}

TEST_F(ReportFileTest, TornRecordsAreDiscardedAndTheFileKept) {
  Uses expected = reportHere("Earlier", 0, 3);
  const std::string before = readFile(path_);
  long step = firstBodyStep(path_, [&](long s) { return crashingChild(s, 40, true, false); });
  ASSERT_GT(step, 0);
  ASSERT_EQ(readFile(path_), before);
  const std::string whole = takeRecord(path_, step);
  ASSERT_FALSE(whole.empty());
  ASSERT_EQ(PELKORecoverReport(path_.c_str()), PELKO_SUCCESS);
  ASSERT_EQ(readFile(path_), before);

  std::string flipped = whole;
  flipped[whole.size() / 2] ^= 0x20;
  const std::pair<const char*, std::string> torn[] = {
      {"cut short", whole.substr(0, whole.size() - 5)},
      {"half", whole.substr(0, whole.size() / 2)},
      {"one byte changed", flipped},
      {"empty", ""},
      {"foreign bytes", std::string(200, 'x')},
  };
  long round = 0;
  for (const auto& [name, bytes] : torn) {
    SCOPED_TRACE(name);
    const std::string good = readFile(path_);
    ASSERT_TRUE(writeFile(record_, bytes));
    EXPECT_EQ(PELKORecoverReport(path_.c_str()), PELKO_SUCCESS);
    EXPECT_EQ(readFile(path_), good) << "a torn record changed the file";
    EXPECT_FALSE(pelkotest::fileExists(record_));
    ASSERT_TRUE(writeFile(record_, bytes));
    expected = plus(expected, reportHere("Next", 1000 * ++round, 1));
    EXPECT_EQ(usesIn(readFile(path_)), expected);
    EXPECT_FALSE(pelkotest::fileExists(record_));
  }
}

// A whole record of a file that has since been replaced, or rewritten in
// place with other reports, no longer matches and is discarded.
TEST_F(ReportFileTest, StaleRecordsAreDiscardedAndTheFileKept) {
  reportHere("Earlier", 0, 3);
  long step = firstBodyStep(path_, [&](long s) { return crashingChild(s, 40, true, false); });
  ASSERT_GT(step, 0);
  const std::string record = takeRecord(path_, step);
  ASSERT_FALSE(record.empty());
  ASSERT_EQ(PELKORecoverReport(path_.c_str()), PELKO_SUCCESS);

  const std::function<void()> replacements[] = {
      // a new file under the same name, with a longer report
      [&] {
        std::remove(path_.c_str());
        reportHere("Replacement", 0, 200);
      },
      // the same file rewritten in place, shorter than the splice position
      [&] { reportHere("Rewritten", 0, 1, false); },
      // the same file rewritten in place, as long as before but other bytes
      [&] { reportHere("Rewrote", 0, 3, false); },
  };
  long round = 0;
  for (const auto& replace : replacements) {
    SCOPED_TRACE("replacement " + std::to_string(round));
    replace();
    const std::string good = readFile(path_);
    Uses expected = usesIn(good);
    ASSERT_TRUE(writeFile(record_, record));
    EXPECT_EQ(PELKORecoverReport(path_.c_str()), PELKO_SUCCESS);
    EXPECT_EQ(readFile(path_), good) << "a stale record changed the file";
    ASSERT_TRUE(writeFile(record_, record));
    expected = plus(expected, reportHere("Next", 1000 * ++round, 1));
    EXPECT_EQ(usesIn(readFile(path_)), expected);
    EXPECT_FALSE(pelkotest::fileExists(record_));
  }
}

// Files under a record's name that no writer of the file could have made (a
// folder, a symlink to a whole record, a second link of one) are ignored and
// left as they are: reports go on and the file keeps its bytes.
TEST_F(ReportFileTest, FilesThatAreNoTrustedRecordAreIgnored) {
  Uses expected = reportHere("Earlier", 0, 3);
  long step = firstBodyStep(path_, [&](long s) { return crashingChild(s, 40, true, false); });
  ASSERT_GT(step, 0);
  const std::string whole = takeRecord(path_, step);
  ASSERT_EQ(PELKORecoverReport(path_.c_str()), PELKO_SUCCESS);
  const std::string kept = path("kept-record");
  ASSERT_TRUE(writeFile(kept, whole));
  const std::pair<const char*, std::function<bool()>> plants[] = {
      {"a folder", [&] { return mkdir(record_.c_str(), 0755) == 0; }},
      {"a symlink to a whole record", [&] { return symlink(kept.c_str(), record_.c_str()) == 0; }},
      {"a second link of a whole record", [&] { return link(kept.c_str(), record_.c_str()) == 0; }},
  };
  long round = 0;
  for (const auto& [name, plant] : plants) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(plant());
    const std::string before = readFile(path_);
    EXPECT_EQ(PELKORecoverReport(path_.c_str()), PELKO_SUCCESS);
    EXPECT_EQ(readFile(path_), before);
    expected = plus(expected, reportHere("Next", 1000 * ++round, 1));
    EXPECT_EQ(usesIn(readFile(path_)), expected);
    struct stat info;
    EXPECT_EQ(lstat(record_.c_str(), &info), 0) << "the planted file was removed";
    ASSERT_EQ(std::remove(record_.c_str()), 0);
  }
  EXPECT_EQ(readFile(kept), whole);
  EXPECT_EQ(PELKORecoverReport(nullptr), PELKO_NULL_ARGUMENT);
  EXPECT_EQ(PELKORecoverReport((dir_ + "/missing.xml").c_str()), PELKO_SUCCESS);
}

// ---- Many processes -------------------------------------------------------------

// Processes append one use per report, each use its own, and clean the table
// after each report; one more process overwrites. Every report returns 0,
// the file is well-formed, every append after the last overwrite is in it
// exactly once and in order, and the overwrite that remains is the last one.
TEST_F(ReportFileTest, ManyProcessesShareOneFile) {
  constexpr int kAppenders = 4;
  const long reports = pelkotest::underValgrind() ? 10 : 60;
  auto work = [&](const std::string& app, bool append) {
    return [&, app, append] {
      trackUses(app, 0, 0);
      for (long i = 0; i < reports; ++i) {
        std::string feature = "Use", code = app + feature;
        PELKOTrackRecordObject use{code.data(), kPCLI, kWRITE, kFirstTime + i};
        if (PELKOTrackInstance(&use) != PELKO_SUCCESS || report(path_, append) != PELKO_SUCCESS) return 1;
        cleanTrackingData();
      }
      return 0;
    };
  };
  std::vector<pid_t> children;
  for (int p = 0; p < kAppenders; ++p) children.push_back(spawn(work("Appender" + std::to_string(p), true)));
  children.push_back(spawn(work("Overwriter", false)));
  for (pid_t c : children) {
    Ending e = waitFor(c, 120);
    EXPECT_TRUE(e.exited && e.status == 0) << "a process's report failed";
  }
  ParsedReport parsed = parseReport(readFile(path_));
  ASSERT_TRUE(parsed.ok) << parsed.error;
  ASSERT_FALSE(parsed.uses.empty());
  EXPECT_EQ(parsed.uses[0].featureCode, "OverwriterUse");
  EXPECT_EQ(parsed.uses[0].time, timeText(kFirstTime + reports - 1)) << "not the last overwrite";
  std::map<std::string, std::vector<std::string>> seen;
  for (std::size_t i = 1; i < parsed.uses.size(); ++i) {
    EXPECT_NE(parsed.uses[i].featureCode, "OverwriterUse");
    seen[parsed.uses[i].featureCode].push_back(parsed.uses[i].time);
  }
  for (const auto& [code, times] : seen) {
    // A suffix of the process's reports: each once, in order, up to its last.
    long first = reports - static_cast<long>(times.size());
    for (std::size_t i = 0; i < times.size(); ++i)
      EXPECT_EQ(times[i], timeText(kFirstTime + first + static_cast<long>(i))) << code;
  }
  EXPECT_TRUE(records().empty());

  // Appends only: every use of every process, exactly once.
  std::remove(path_.c_str());
  children.clear();
  for (int p = 0; p < kAppenders; ++p) children.push_back(spawn(work("Appender" + std::to_string(p), true)));
  for (pid_t c : children) {
    Ending e = waitFor(c, 120);
    EXPECT_TRUE(e.exited && e.status == 0);
  }
  Uses expected;
  for (int p = 0; p < kAppenders; ++p)
    for (long i = 0; i < reports; ++i)
      ++expected[{"Appender" + std::to_string(p) + "Use", timeText(kFirstTime + i)}];
  EXPECT_EQ(usesIn(readFile(path_)), expected);
}

// A report waiting for another process's lock holds up no thread of its own
// process: tracking goes on meanwhile.
TEST_F(ReportFileTest, WaitingForTheFileLockHoldsUpNoOtherThread) {
  reportHere("Earlier", 0, 1);
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t holder = spawn([&] {
    int fd = open(path_.c_str(), O_RDONLY);
    if (fd < 0 || flock(fd, LOCK_SH) != 0) return 1;
    char c = 1;
    if (write(ready[1], &c, 1) != 1 || read(release[0], &c, 1) != 1) return 1;
    return 0;
  });
  close(ready[1]);  // so that a holder that ends early shows as the end of the pipe
  close(release[0]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "the holder could not lock the file";
  trackUses("Waiting", 0, 1);
  std::atomic<int> result{-100};
  std::thread reporter([&] { result = report(path_, true); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(result.load(), -100) << "the report did not wait for the reader's lock";
  std::string code = "WaitingUse";
  PELKOTrackRecordObject use{code.data(), kPGUI, kREAD, kFirstTime + 7};
  EXPECT_EQ(PELKOTrackInstance(&use), PELKO_SUCCESS) << "tracking waited for the file lock";
  ASSERT_EQ(write(release[1], &c, 1), 1);
  reporter.join();
  EXPECT_EQ(result.load(), PELKO_SUCCESS);
  EXPECT_TRUE(waitFor(holder).exited);
  for (int fd : {ready[0], release[1]}) close(fd);
  EXPECT_TRUE(parseReport(readFile(path_)).ok);
}

// ---- Fork -----------------------------------------------------------------------

// Children forked while another thread reports in a loop can use the
// library at once, and the parent's reports stay whole.
TEST_F(ReportFileTest, ChildrenForkedDuringReportsCanUseTheLibrary) {
  ASSERT_TRUE(pelko::forkHandlersInstalled());
  const std::string shared = dir_ + "/parent.xml";
  trackUses("Parent", 0, 2000);
  std::atomic<bool> stop{false};
  std::atomic<long> reports{0};
  std::thread reporter([&] {
    while (!stop) {
      if (report(shared, reports % 2 == 0) != PELKO_SUCCESS) return;
      ++reports;
    }
  });
  const int children = pelkotest::underValgrind() ? 4 : 20;
  for (int i = 0; i < children; ++i) {
    SCOPED_TRACE("child " + std::to_string(i));
    std::this_thread::sleep_for(std::chrono::microseconds(500 * i));
    const std::string own = dir_ + "/child" + std::to_string(i) + ".xml";
    pid_t child = spawn([&] {
      std::string app = "Child", feature = "Forked", code = app + feature;
      PELKOFeatureObject object{feature.data(), app.data()};
      PELKORegister(&object, nullptr);
      PELKOTrackRecordObject use{code.data(), kPGUI, kREAD, kFirstTime};
      if (PELKOTrackInstance(&use) != PELKO_SUCCESS) return 2;
      return report(own, false) == PELKO_SUCCESS ? 0 : 3;
    });
    Ending e = waitFor(child, 20);
    EXPECT_TRUE(e.exited && e.status == 0) << "status " << e.status;
    ParsedReport parsed = parseReport(readFile(own));
    EXPECT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.uses.size(), 2001u);
  }
  stop = true;
  reporter.join();
  EXPECT_GT(reports.load(), 0);
  ParsedReport parsed = parseReport(readFile(shared));
  EXPECT_TRUE(parsed.ok) << parsed.error;
  EXPECT_EQ(parsed.uses.size() % 2000, 0u);
  EXPECT_TRUE(recordsIn(dir_).empty());
}

}  // namespace

namespace {

// ---- Copies of the last committed state ------------------------------------------

// The bytes PELKOCopyCommittedReport hands out for `path`, through a memfd;
// `pending` receives its flag.
std::string committedCopy(const std::string& path, int* pending, PELKOErrorCode* result = nullptr) {
  int fd = memfd_create("copy", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  PELKOErrorCode got = PELKOCopyCommittedReport(path.c_str(), fd, pending);
  if (result != nullptr)
    *result = got;
  else
    EXPECT_EQ(got, PELKO_SUCCESS);
  std::string bytes;
  char buffer[65536];
  for (ssize_t n; (n = pread(fd, buffer, sizeof buffer, off_t(bytes.size()))) > 0;) bytes.append(buffer, n);
  close(fd);
  return bytes;
}

// A report cut short after its body started: the copy shows the file as the
// record restores it and says a record is pending, while the file and the
// record keep every byte; after recovery the copy is the file itself. The
// bytes reach pipes and files opened for appending too.
TEST_F(ReportFileTest, CopiesShowTheCommittedStateAndChangeNothing) {
  reportHere("Earlier", 0, 3);
  const std::string committed = readFile(path_);
  int pending = -1;
  EXPECT_EQ(committedCopy(path_, &pending), committed);
  EXPECT_EQ(pending, 0);
  long step = firstBodyStep(path_, [&](long s) { return crashingChild(s, 40, true, false); });
  ASSERT_GT(step, 0);
  const std::string record = takeRecord(path_, step + 1);
  ASSERT_FALSE(record.empty());
  const std::string damaged = readFile(path_);
  ASSERT_NE(damaged, committed);
  EXPECT_EQ(committedCopy(path_, &pending), committed);
  EXPECT_EQ(pending, 1);

  const std::string appended = path("appended.xml");
  int fd = open(appended.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  EXPECT_EQ(PELKOCopyCommittedReport(path_.c_str(), fd, nullptr), PELKO_SUCCESS);
  close(fd);
  EXPECT_EQ(readFile(appended), "x" + committed);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::string piped;
  std::thread drain([&] {
    char buffer[4096];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) piped.append(buffer, n);
  });
  EXPECT_EQ(PELKOCopyCommittedReport(path_.c_str(), ends[1], nullptr), PELKO_SUCCESS);
  close(ends[1]);
  drain.join();
  close(ends[0]);
  EXPECT_EQ(piped, committed);

  EXPECT_EQ(readFile(path_), damaged) << "a copy changed the file";
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(readFile(records()[0]), record) << "a copy changed the record";
  ASSERT_EQ(PELKORecoverReport(path_.c_str()), PELKO_SUCCESS);
  EXPECT_EQ(committedCopy(path_, &pending), committed);
  EXPECT_EQ(pending, 0);

  PELKOErrorCode result;
  committedCopy(path("missing.xml"), nullptr, &result);
  EXPECT_EQ(result, PELKO_REPORT_GENERATION_UNSUCCESSFUL);
  EXPECT_EQ(PELKOCopyCommittedReport(path_.c_str(), -1, nullptr), PELKO_INVALID_ARGUMENTS);
  EXPECT_EQ(PELKOCopyCommittedReport(nullptr, 1, nullptr), PELKO_NULL_ARGUMENT);
  int readOnly = open(path_.c_str(), O_RDONLY);
  EXPECT_EQ(PELKOCopyCommittedReport(path_.c_str(), readOnly, nullptr), PELKO_REPORT_GENERATION_UNSUCCESSFUL);
  close(readOnly);
}

// True when some descriptor holds a write lock on the turnstile byte.
bool turnstileTaken(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = off_t(1) << 62;
  probe.l_len = 1;
  bool taken = fd >= 0 && fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  if (fd >= 0) close(fd);
  return taken;
}

// A read in progress (a shared lock) keeps a report waiting; a copy asked for
// while the report waits comes after it, so readers that keep coming never
// keep a report out: the copy holds the waiting report's uses.
TEST_F(ReportFileTest, AWaitingReportGoesBeforeLaterCopies) {
  reportHere("Earlier", 0, 3);
  int reading = open(path_.c_str(), O_RDONLY);
  ASSERT_EQ(flock(reading, LOCK_SH), 0);
  Uses waiting = trackUses("Waiting", 100, 2);
  std::atomic<bool> reported{false};
  std::thread writer([&] {
    EXPECT_EQ(report(path_, true), PELKO_SUCCESS);
    reported = true;
  });
  while (!turnstileTaken(path_)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string copied;
  std::atomic<bool> copiedDone{false};
  std::thread reader([&] {
    int pending = -1;
    copied = committedCopy(path_, &pending);
    copiedDone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(reported) << "the report did not wait for the read in progress";
  EXPECT_FALSE(copiedDone) << "a later copy went before the waiting report";
  flock(reading, LOCK_UN);
  close(reading);
  writer.join();
  reader.join();
  Uses inCopy = usesIn(copied);
  for (const auto& [key, n] : waiting) EXPECT_EQ(inCopy[key], n) << "the copy came before the waiting report";
}

}  // namespace
