// One report file shared by many processes, and reports that survive a crash.
// Processes are forked: they report into one file at once, they are killed
// at every file-system step of a report (through the test hook) and at
// random times, and they fork while another thread reports. After each, a
// report from another process must succeed and the file must hold exactly
// the whole reports it held before plus the new one.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "forkHandlers.h"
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

  // A record of `bytes` that must be discarded: recovery leaves the file as
  // it is (and, with `goneAfterRecovery`, removes the record), and the next
  // report, with the record planted again, applies to the file as it is and
  // removes the record. `expected` gains that report's uses.
  void expectDiscarded(const std::string& bytes, const char* kind, bool goneAfterRecovery, Uses& expected,
                       long round) {
    const std::string good = readFile(path_);
    ASSERT_TRUE(writeFile(record_, bytes));
    EXPECT_EQ(PELKORecoverReport(path_.c_str()), PELKO_SUCCESS);
    EXPECT_EQ(readFile(path_), good) << "a " << kind << " record changed the file";
    if (goneAfterRecovery) {
      EXPECT_FALSE(pelkotest::fileExists(record_));
    }
    ASSERT_TRUE(writeFile(record_, bytes));
    expected = plus(expected, reportHere("Next", 1000 * round, 1));
    EXPECT_EQ(usesIn(readFile(path_)), expected);
    EXPECT_FALSE(pelkotest::fileExists(record_));
  }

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
    expectDiscarded(bytes, "torn", true, expected, ++round);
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
    Uses expected = usesIn(readFile(path_));
    expectDiscarded(record, "stale", false, expected, ++round);
  }
}

// Files under a record's name that no writer of the file could have made (a
// folder, a symlink to a whole record, a second link of one, one that others
// or a group that may not write the file could have changed) are ignored and
// left as they are: a trusted one would have been applied and removed.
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
      {"a whole record writable by others",
       [&] { return writeFile(record_, whole) && chmod(record_.c_str(), 0606) == 0; }},
      {"a whole record writable by a group that may not write the file",
       [&] {
         return chmod(path_.c_str(), 0644) == 0 && writeFile(record_, whole) &&
                chmod(record_.c_str(), 0660) == 0;
       }},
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
  const std::string kept = readFile(path_);
  int itself = open(path_.c_str(), O_WRONLY | O_APPEND);
  EXPECT_EQ(PELKOCopyCommittedReport(path_.c_str(), itself, nullptr), PELKO_INVALID_ARGUMENTS);
  close(itself);
  EXPECT_EQ(readFile(path_), kept) << "copied into the report file itself";
  int readOnly = open(appended.c_str(), O_RDONLY);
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

namespace {

// ---- Records and links that others made ---------------------------------------------

// A rollback record for the file at `path` as the library writes one: the
// file's identity, the length to restore, the splice position, up to 256
// bytes in front of it and the bytes to put back there. Tests plant it.
std::string forgedRecord(const std::string& path, std::uint64_t position, const std::string& tail) {
  struct statx info;
  EXPECT_EQ(statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &info), 0);
  const std::string file = readFile(path);
  const std::size_t n = std::min<std::size_t>(position, 256);
  const std::string fingerprint = file.substr(position - n, n);
  std::string out = "PELKORB1";
  auto put = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  const bool born = (info.stx_mask & STATX_BTIME) != 0;
  for (std::uint64_t v : {std::uint64_t(info.stx_ino), born ? std::uint64_t(info.stx_btime.tv_sec) : 0,
                          born ? std::uint64_t(info.stx_btime.tv_nsec) : 0, position + tail.size(), position,
                          std::uint64_t(n), std::uint64_t(tail.size())})
    put(v);
  out += fingerprint + tail;
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : out) h = (h ^ c) * 0x100000001b3ull;
  put(h);
  return out;
}

// The name a record of the file at `path` takes, with the given random part.
std::string identityRecordName(const std::string& path, const std::string& random) {
  struct statx info;
  EXPECT_EQ(statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &info), 0);
  const bool born = (info.stx_mask & STATX_BTIME) != 0;
  const std::string name = path.substr(path.rfind('/') + 1);
  return path.substr(0, path.rfind('/') + 1) + "." + name + "." + std::to_string(info.stx_ino) + "-" +
         std::to_string(born ? info.stx_btime.tv_sec : 0) + "-" +
         std::to_string(born ? info.stx_btime.tv_nsec : 0) + "." + random + PELKO_ROLLBACK_RECORD_SUFFIX;
}

// A user made for one test with its own group (and, when asked, in `group`
// too), removed afterwards. Only root can make one: ok() tells.
class ScratchUser {
 public:
  explicit ScratchUser(const std::string& tag, const std::string& group = "")
      : name_("pelko" + std::to_string(getpid()) + tag) {
    std::string command = "useradd -M -U -s /usr/sbin/nologin " + (group.empty() ? "" : "-G " + group + " ") +
                          name_ + " >/dev/null 2>&1";
    if (geteuid() != 0 || std::system(command.c_str()) != 0) return;
    if (struct passwd* p = getpwnam(name_.c_str())) {
      uid_ = p->pw_uid;
      gid_ = p->pw_gid;
      ok_ = true;
    }
  }
  ~ScratchUser() {
    if (ok_) std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
  }
  ScratchUser(const ScratchUser&) = delete;
  ScratchUser& operator=(const ScratchUser&) = delete;

  bool ok() const { return ok_; }
  uid_t uid() const { return uid_; }
  // Runs `work` in a child as this user; the child's exit status (or 128 +
  // the signal that ended it).
  int run(const std::function<int()>& work) const {
    Ending e = waitFor(spawn([&] {
      if (initgroups(name_.c_str(), gid_) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0) return 99;
      return work();
    }));
    return e.exited ? e.status : 128 + e.status;
  }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool ok_ = false;
};

// A group made for one test, removed afterwards; only as root.
class ScratchGroup {
 public:
  ScratchGroup() : name_("pelko" + std::to_string(getpid()) + "g") {
    if (geteuid() != 0 || std::system(("groupadd " + name_ + " >/dev/null 2>&1").c_str()) != 0) return;
    if (struct group* g = getgrnam(name_.c_str())) {
      gid_ = g->gr_gid;
      ok_ = true;
    }
  }
  ~ScratchGroup() {
    if (ok_) std::system(("groupdel " + name_ + " >/dev/null 2>&1").c_str());
  }
  ScratchGroup(const ScratchGroup&) = delete;
  ScratchGroup& operator=(const ScratchGroup&) = delete;
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  gid_t gid_ = 0;
  bool ok_ = false;
};

// A folder everyone may write in, sticky, as shared report folders are.
std::string stickyFolder(const std::string& dir, const std::string& name) {
  EXPECT_EQ(chmod(dir.c_str(), 0755), 0);
  const std::string folder = dir + "/" + name;
  EXPECT_EQ(mkdir(folder.c_str(), 0755), 0);
  EXPECT_EQ(chmod(folder.c_str(), 01777), 0);
  return folder;
}

// The first of `checks` that failed, numbered from 1, or 0: a child's result.
int firstFailed(std::initializer_list<bool> checks) {
  int i = 1;
  for (bool ok : checks) {
    if (!ok) return i;
    ++i;
  }
  return 0;
}

// Another user plants records that would cut the owner's report to nothing
// (under the old name and under names of the file's identity), a symlink
// under a record's name and a squatter file under a guessed name, in the
// sticky folder they share. The owner's copy, recovery and reports leave the
// file as it was but for the owner's new report, and the planted files stay.
TEST_F(ReportFileTest, AnotherUsersPlantedRecordsAreIgnored) {
  ScratchUser owner("o"), other("x");
  if (!owner.ok() || !other.ok()) GTEST_SKIP() << "needs root to create two users";
  const std::string shared = stickyFolder(dir_, "shared"), report = shared + "/r.xml";
  ASSERT_EQ(owner.run([&] {
    trackUses("Earlier", 0, 3);
    return ::report(report, true) == PELKO_SUCCESS ? 0 : 1;
  }),
            0);
  const std::string before = readFile(report);
  const std::string forged = forgedRecord(report, 0, "");
  const std::vector<std::string> planted = {report + PELKO_ROLLBACK_RECORD_SUFFIX,
                                            identityRecordName(report, "0123456789abcdef"),
                                            identityRecordName(report, "fedcba9876543210")};
  const std::string linked = identityRecordName(report, "00000000deadbeef");
  ASSERT_EQ(other.run([&] {
    bool wrote = true;
    for (const std::string& p : planted) wrote = wrote && writeFile(p, forged);
    return firstFailed({wrote, symlink(report.c_str(), linked.c_str()) == 0});
  }),
            0);
  Uses expected = usesIn(before);
  ASSERT_EQ(owner.run([&] {
    int pending = -1;
    bool copied = committedCopy(report, &pending) == before && pending == 0;
    bool recovered = PELKORecoverReport(report.c_str()) == PELKO_SUCCESS && readFile(report) == before;
    trackUses("Next", 100, 2);
    return firstFailed({copied, recovered, ::report(report, true) == PELKO_SUCCESS});
  }),
            0);
  EXPECT_EQ(usesIn(readFile(report)), plus(expected, trackUses("Next", 100, 2)));
  for (const std::string& p : planted) EXPECT_EQ(readFile(p), forged) << p;
  struct stat info;
  EXPECT_EQ(lstat(linked.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
}

// In a folder everyone may write that hands its group to new files, another
// user who is not in the group plants a record that carries the group of the
// group-writable report file anyway. The group proves nothing there: the
// owner's copy, recovery and report leave the file as it was but for the new
// report.
TEST_F(ReportFileTest, AGroupInheritedFromTheFolderEarnsNoTrust) {
  ScratchGroup group;
  if (!group.ok()) GTEST_SKIP() << "needs root to create a group and users";
  ScratchUser owner("o", group.name()), other("x");
  if (!owner.ok() || !other.ok()) GTEST_SKIP() << "needs root to create users";
  const std::string shared = stickyFolder(dir_, "shared"), report = shared + "/r.xml";
  ASSERT_EQ(chown(shared.c_str(), 0, group.gid()), 0);
  ASSERT_EQ(chmod(shared.c_str(), 03777), 0);
  ASSERT_EQ(owner.run([&] {
    trackUses("Earlier", 0, 3);
    return ::report(report, true) == PELKO_SUCCESS ? 0 : 1;
  }),
            0);
  const std::string before = readFile(report), planted = identityRecordName(report, "0123456789abcdef");
  ASSERT_EQ(other.run([&] { return writeFile(planted, forgedRecord(report, 0, "")) ? 0 : 1; }), 0);
  struct stat info;
  ASSERT_EQ(stat(planted.c_str(), &info), 0);
  ASSERT_EQ(info.st_gid, group.gid()) << "the folder gave the record its group";
  ASSERT_EQ(owner.run([&] {
    int pending = -1;
    bool copied = committedCopy(report, &pending) == before && pending == 0;
    bool recovered = PELKORecoverReport(report.c_str()) == PELKO_SUCCESS && readFile(report) == before;
    trackUses("Next", 100, 2);
    return firstFailed({copied, recovered, ::report(report, true) == PELKO_SUCCESS});
  }),
            0);
  EXPECT_EQ(usesIn(readFile(report)), plus(usesIn(before), trackUses("Next", 100, 2)));
}

// Crashes a report by `user` into `path` at the first step after which the
// file differs; the step, or -1.
long crashAfterBodyStarts(const ScratchUser& user, const std::string& path) {
  const std::string before = readFile(path);
  for (long step = 0; step < 100; ++step) {
    int status = user.run([&] {
      trackUses("Child", 500'000, 40);
      pelkoTestCrashAtStep(step);
      return report(path, true) == PELKO_SUCCESS ? 0 : 1;
    });
    if (status != 128 + SIGKILL) return -1;
    if (readFile(path) != before) return step;
  }
  return -1;
}

// Two writers of one group share a report file in a sticky folder. One is
// killed in the middle of its report; the other's next report undoes the
// broken one through its record (group-writable, so it can void it though
// the folder keeps it from removing it) and appends its own.
TEST_F(ReportFileTest, AGroupWriterFinishesTheCrashOfAnother) {
  ScratchGroup group;
  if (!group.ok()) GTEST_SKIP() << "needs root to create a group and users";
  ScratchUser first("a", group.name()), second("b", group.name());
  if (!first.ok() || !second.ok()) GTEST_SKIP() << "needs root to create users";
  const std::string shared = stickyFolder(dir_, "shared"), report = shared + "/r.xml";
  ASSERT_EQ(chown(shared.c_str(), 0, group.gid()), 0);
  ASSERT_EQ(first.run([&] {
    umask(022);  // the file is the group's whatever the umask
    trackUses("Earlier", 0, 3);
    return ::report(report, true) == PELKO_SUCCESS ? 0 : 1;
  }),
            0);
  struct stat info;
  ASSERT_EQ(stat(report.c_str(), &info), 0);
  EXPECT_EQ(info.st_gid, group.gid());
  EXPECT_EQ(info.st_mode & 0060, 0060u);
  const Uses earlier = usesIn(readFile(report));
  ASSERT_GE(crashAfterBodyStarts(first, report), 0);
  ASSERT_EQ(records().size(), 0u);
  std::vector<std::string> left = recordsIn(shared);
  ASSERT_EQ(left.size(), 1u);
  ASSERT_EQ(stat(left[0].c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, first.uid());
  EXPECT_EQ(info.st_mode & 0062, 0060u) << "group-writable, not writable by others";
  ASSERT_EQ(second.run([&] {
    trackUses("Second", 100, 2);
    return ::report(report, true) == PELKO_SUCCESS ? 0 : 1;
  }),
            0);
  EXPECT_EQ(usesIn(readFile(report)), plus(earlier, trackUses("Second", 100, 2)));
  ASSERT_EQ(first.run([&] {
    trackUses("First", 200, 1);
    return ::report(report, true) == PELKO_SUCCESS ? 0 : 1;
  }),
            0);
  EXPECT_EQ(usesIn(readFile(report)),
            plus(plus(earlier, trackUses("Second", 100, 2)), trackUses("First", 200, 1)));
  EXPECT_TRUE(recordsIn(shared).empty()) << "the voided record was not removed by its owner";
}

// Root reports through another user's symlink to a root file that is no
// usage report, with forged records planted beside the link and beside the
// target: appends and overwrites fail with 700 and the target keeps its
// bytes. An overwrite through such a link into an empty file still works.
TEST_F(ReportFileTest, AnotherUsersSymlinkToAFileThatIsNoReportIsRefused) {
  ScratchUser other("x");
  if (!other.ok()) GTEST_SKIP() << "needs root to create a user";
  const std::string pub = stickyFolder(dir_, "public"), secretDir = stickyFolder(dir_, "secret");
  const std::string secret = secretDir + "/passwd", empty = secretDir + "/empty";
  const std::string text = "root:x:0:0:root:/root:/bin/bash\n";
  ASSERT_TRUE(writeFile(secret, text));
  ASSERT_TRUE(writeFile(empty, ""));
  const std::string link = pub + "/r.xml", emptyLink = pub + "/e.xml";
  const std::string forged = forgedRecord(secret, 0, "owned\n");
  ASSERT_EQ(other.run([&] {
    return firstFailed({symlink(secret.c_str(), link.c_str()) == 0,
                        symlink(empty.c_str(), emptyLink.c_str()) == 0,
                        writeFile(link + PELKO_ROLLBACK_RECORD_SUFFIX, forged),
                        writeFile(secret + PELKO_ROLLBACK_RECORD_SUFFIX, forged),
                        writeFile(identityRecordName(secret, "0123456789abcdef"), forged)});
  }),
            0);
  trackUses("Root", 0, 2);
  EXPECT_EQ(::report(link, true), PELKO_REPORT_GENERATION_UNSUCCESSFUL) << "append";
  EXPECT_EQ(::report(link, false), PELKO_REPORT_GENERATION_UNSUCCESSFUL) << "overwrite";
  EXPECT_EQ(PELKORecoverReport(link.c_str()), PELKO_SUCCESS);
  int pending = -1;
  EXPECT_EQ(committedCopy(link, &pending), text);
  EXPECT_EQ(pending, 0);
  EXPECT_EQ(readFile(secret), text);
  EXPECT_EQ(readFile(secret + PELKO_ROLLBACK_RECORD_SUFFIX), forged);
  EXPECT_EQ(::report(emptyLink, false), PELKO_SUCCESS) << "an empty file may be overwritten";
  EXPECT_TRUE(parseReport(readFile(empty)).ok);
}

// Root overwrites through a path whose folder is another user's symlink to a
// folder that holds a root file of that name that is no usage report: 700,
// and the file keeps its bytes, as through a symlink at the path's end. A
// link of root's own among the folders changes nothing.
TEST_F(ReportFileTest, AnotherUsersSymlinkAmongTheFoldersIsRefused) {
  ScratchUser other("x");
  if (!other.ok()) GTEST_SKIP() << "needs root to create a user";
  const std::string pub = stickyFolder(dir_, "public"), secretDir = stickyFolder(dir_, "secret");
  const std::string text = "root:x:0:0:root:/root:/bin/bash\n";
  ASSERT_TRUE(writeFile(secretDir + "/passwd", text));
  const std::string theirs = pub + "/theirs", mine = pub + "/mine";
  ASSERT_EQ(other.run([&] { return symlink(secretDir.c_str(), theirs.c_str()) == 0 ? 0 : 1; }), 0);
  ASSERT_EQ(symlink("theirs", mine.c_str()), 0);
  trackUses("Root", 0, 2);
  for (const std::string& via : {theirs, mine, pub + "/../public/mine"}) {
    EXPECT_EQ(::report(via + "/passwd", false), PELKO_REPORT_GENERATION_UNSUCCESSFUL) << via;
    EXPECT_EQ(readFile(secretDir + "/passwd"), text) << via;
  }
  ASSERT_EQ(unlink(theirs.c_str()), 0);
  ASSERT_EQ(symlink(secretDir.c_str(), theirs.c_str()), 0);
  EXPECT_EQ(::report(mine + "/passwd", false), PELKO_SUCCESS) << "root's own links";
  EXPECT_TRUE(parseReport(readFile(secretDir + "/passwd")).ok);
}

// One file, two paths: a report through a symlink is killed at each step in
// turn, then reports go through the file's own path, then through the link
// again. Every report that returned 0 stays in the file.
TEST_F(ReportFileTest, ReportsThroughTwoPathsShareOneRecord) {
  const std::string link = path("L.xml");
  ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
  Uses expected = reportHere("Earlier", 0, 3);
  for (long step = 0;; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    ASSERT_LT(step, 1000);
    Ending child = waitFor(spawn([&] {
      trackUses("Child", 500'000, 40);
      pelkoTestCrashAtStep(step);
      return report(link, true) == PELKO_SUCCESS ? 0 : 1;
    }));
    if (child.exited) break;
    Uses direct = trackUses("Direct", 1000 * step, 2);
    ASSERT_EQ(report(path_, true), PELKO_SUCCESS);
    Uses linked = trackUses("Linked", 1000 * step, 1);
    ASSERT_EQ(report(link, true), PELKO_SUCCESS);
    expected = plus(plus(expected, direct), linked);
    Uses found = usesIn(readFile(path_));
    if (found != expected) expected = plus(expected, trackUses("Child", 500'000, 40));  // it committed
    ASSERT_EQ(found, expected);
  }
}

// A report file with a second link is refused: its records might sit in the
// other link's folder.
TEST_F(ReportFileTest, AHardLinkedReportFileIsRefused) {
  reportHere("Earlier", 0, 3);
  const std::string before = readFile(path_), second = path("second.xml");
  ASSERT_EQ(link(path_.c_str(), second.c_str()), 0);
  trackUses("Next", 0, 1);
  EXPECT_EQ(report(path_, true), PELKO_REPORT_GENERATION_UNSUCCESSFUL);
  EXPECT_EQ(report(second, false), PELKO_REPORT_GENERATION_UNSUCCESSFUL);
  PELKOErrorCode result;
  committedCopy(path_, nullptr, &result);
  EXPECT_EQ(result, PELKO_REPORT_GENERATION_UNSUCCESSFUL);
  EXPECT_EQ(readFile(path_), before);
  ASSERT_EQ(unlink(second.c_str()), 0);
  EXPECT_EQ(report(path_, true), PELKO_SUCCESS);
}

// A sparse record of 3 GB is larger than any record can be: it is ignored
// unread (the record buffer never grows past the bound) and left alone.
TEST_F(ReportFileTest, AHugeRecordIsIgnoredUnread) {
  Uses expected = reportHere("Earlier", 0, 3);
  int fd = open(record_.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, off_t(3) << 30), 0);
  close(fd);
  int pending = -1;
  EXPECT_EQ(committedCopy(path_, &pending), readFile(path_));
  EXPECT_EQ(pending, 0);
  expected = plus(expected, reportHere("Next", 100, 1));
  EXPECT_EQ(usesIn(readFile(path_)), expected);
  struct stat info;
  ASSERT_EQ(stat(record_.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, off_t(3) << 30);
}

// Another user's file of a few bytes with a gigabyte of holes, in the middle
// or at the end: its copy keeps the holes, so that a reader's private copy
// takes no more room than the file itself, and has the file's bytes.
TEST_F(ReportFileTest, ASparseFileIsCopiedWithItsHoles) {
  constexpr off_t kLength = off_t(1) << 30;
  for (bool endsInHole : {false, true}) {
    SCOPED_TRACE(endsInHole ? "ends in a hole" : "ends in data");
    ASSERT_TRUE(writeFile(path_, "<?xml"));
    ASSERT_EQ(truncate(path_.c_str(), kLength), 0);
    int file = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    if (!endsInHole) {
      ASSERT_EQ(pwrite(file, "end", 3, kLength - 3), 3);
    }
    close(file);
    int fd = open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    int pending = -1;
    EXPECT_EQ(PELKOCopyCommittedReport(path_.c_str(), fd, &pending), PELKO_SUCCESS);
    struct stat copy;
    ASSERT_EQ(fstat(fd, &copy), 0);
    EXPECT_EQ(copy.st_size, kLength);
    EXPECT_LT(copy.st_blocks * 512, off_t(1) << 20) << "the holes were filled";
    char head[5] = {}, end[3] = {};
    EXPECT_EQ(pread(fd, head, sizeof head, 0), 5);
    EXPECT_EQ(pread(fd, end, sizeof end, kLength - 3), 3);
    EXPECT_EQ(std::string(head, 5), "<?xml");
    EXPECT_EQ(std::string(end, 3), endsInHole ? std::string(3, '\0') : "end");
    close(fd);
  }
}

// A symlink swapped back and forth between the report file and a FIFO while
// copies go through it: the FIFO is never opened (opening a FIFO or a device
// can act by itself), which a writer waiting to open the FIFO would notice.
TEST_F(ReportFileTest, ALinkSwappedToAFifoNeverOpensIt) {
  reportHere("Earlier", 0, 1);
  const std::string fifo = path("fifo"), link = path("L.xml"), next = path("next");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
  std::atomic<bool> done{false};
  std::atomic<long> opened{0};
  std::thread waiter([&] {
    while (!done) {
      int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for a reader of the FIFO
      if (fd >= 0 && !done) ++opened;
      if (fd >= 0) close(fd);
    }
  });
  std::thread swapper([&] {
    for (bool toFifo = true; !done; toFifo = !toFifo)
      if (symlink((toFifo ? fifo : path_).c_str(), next.c_str()) != 0 ||
          rename(next.c_str(), link.c_str()) != 0)
        unlink(next.c_str());
  });
  int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(sink, 0);
  for (int i = 0; i < 20000 && opened == 0; ++i) PELKOCopyCommittedReport(link.c_str(), sink, nullptr);
  close(sink);
  done = true;
  int unblock = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  waiter.join();
  swapper.join();
  close(unblock);
  EXPECT_EQ(opened, 0) << "the FIFO was opened through the link";
}

// A crashed overwrite leaves a record that covers the whole file. A backup
// copied over the file (same inode) while it is pending is what the record
// would undo: readers leave the restored file as it is and say a record is
// pending, and once the record is removed, as the README says, reports add
// to the restored file.
TEST_F(ReportFileTest, AFileRestoredWhileARecordIsPendingIsLeftToTheOperator) {
  reportHere("Earlier", 0, 170);
  const std::string backup = readFile(path_);
  long step = firstBodyStep(path_, [&](long s) { return crashingChild(s, 40, false, false); });
  ASSERT_GT(step, 0);
  takeRecord(path_, step);  // (an append crash would do as well; the overwrite is the worst case)
  ASSERT_EQ(records().size(), 1u);
  ASSERT_TRUE(writeFile(path_, backup));
  int pending = -1;
  EXPECT_EQ(committedCopy(path_, &pending), kEmptyReport) << "the record says the file was being overwritten";
  EXPECT_EQ(pending, 1);
  EXPECT_EQ(readFile(path_), backup);
  for (const std::string& r : records()) ASSERT_EQ(std::remove(r.c_str()), 0);
  Uses expected = plus(usesIn(backup), reportHere("Next", 1000, 1));
  EXPECT_EQ(usesIn(readFile(path_)), expected);
}

}  // namespace

namespace {

// ---- Power cuts ---------------------------------------------------------------------

// One file-system step of a report, as the observer saw it: the file it
// touched ("" for the report file, else the record's name; the folder for
// folder steps) and what it did.
struct LoggedStep {
  PelkoTestStepKind kind;
  std::string file;
  long long offset;
  std::string bytes;
};

std::vector<LoggedStep>* gLog = nullptr;
std::string gLoggedReport;  // the report file's path

// The name of the file an open descriptor is: "" for the report file.
std::string fileOf(int fd, const char* name) {
  if (name != nullptr) return name;
  char link[64], target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  std::string path = n > 0 ? std::string(target, std::size_t(n)) : std::string();
  if (path == gLoggedReport) return "";
  return path.substr(path.rfind('/') + 1);
}

void logStep(const PelkoTestStep* s) {
  std::string bytes = s->bytes != nullptr ? std::string(s->bytes, s->length) : std::string();
  gLog->push_back(
      {s->kind, s->kind == kPelkoStepSyncFolder ? "/" : fileOf(s->fd, s->name), s->offset, bytes});
}

// The disk as a power cut could leave it: what every file holds and which
// record names the folder has. A change that no sync made durable may be
// there or not, in any combination; a write may be torn (its first half).
struct DiskImage {
  std::map<std::string, std::string> files;  // "" is the report file
  std::set<std::string> names;               // record names in the folder
};

void applyData(std::string& content, const LoggedStep& s, bool torn) {
  if (s.kind == kPelkoStepCut) {
    content.resize(std::size_t(s.offset));
    return;
  }
  const std::string bytes = torn ? s.bytes.substr(0, s.bytes.size() / 2) : s.bytes;
  if (content.size() < std::size_t(s.offset) + bytes.size())
    content.resize(std::size_t(s.offset) + bytes.size());
  content.replace(std::size_t(s.offset), bytes.size(), bytes);
}

// The durable state after the first `cut` steps, and the steps since the last
// sync of each file or of the folder, in order.
void durableAfter(const std::vector<LoggedStep>& log, std::size_t cut, DiskImage& durable,
                  std::vector<const LoggedStep*>& pending) {
  for (std::size_t i = 0; i < cut; ++i) {
    const LoggedStep& s = log[i];
    if (s.kind == kPelkoStepSync || s.kind == kPelkoStepSyncFolder) {
      const bool folder = s.kind == kPelkoStepSyncFolder;
      std::vector<const LoggedStep*> still;
      for (const LoggedStep* p : pending) {
        const bool name = p->kind == kPelkoStepCreate || p->kind == kPelkoStepRemove;
        if (folder != name || (!folder && p->file != s.file)) {
          still.push_back(p);
        } else if (p->kind == kPelkoStepCreate) {
          durable.names.insert(p->file);
        } else if (p->kind == kPelkoStepRemove) {
          durable.names.erase(p->file);
        } else {
          applyData(durable.files[p->file], *p, false);
        }
      }
      pending.swap(still);
    } else {
      pending.push_back(&s);
    }
  }
}

// The image with the pending steps chosen by `choice` (per step: 0 dropped,
// 1 made, 2 torn for writes).
DiskImage imageOf(DiskImage image, const std::vector<const LoggedStep*>& pending,
                  const std::vector<int>& choice) {
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const LoggedStep& s = *pending[i];
    if (choice[i] == 0) continue;
    if (s.kind == kPelkoStepCreate)
      image.names.insert(s.file);
    else if (s.kind == kPelkoStepRemove)
      image.names.erase(s.file);
    else
      applyData(image.files[s.file], s, choice[i] == 2);
  }
  return image;
}

// Every combination of choices when there are few, else `samples` drawn with
// a fixed seed.
std::vector<std::vector<int>> choicesFor(const std::vector<const LoggedStep*>& pending,
                                         std::mt19937& random) {
  std::vector<int> ways;
  long combinations = 1;
  for (const LoggedStep* s : pending) {
    ways.push_back(s->kind == kPelkoStepWrite && s->bytes.size() > 1 ? 3 : 2);
    combinations = std::min<long>(combinations * ways.back(), 1 << 20);
  }
  constexpr long kSamples = 256;
  std::vector<std::vector<int>> out;
  for (long n = 0; n < std::min(combinations, kSamples); ++n) {
    std::vector<int> c(ways.size());
    long rest = n;
    for (std::size_t i = 0; i < ways.size(); ++i) {
      c[i] = combinations <= kSamples ? int(rest % ways[i])
                                      : std::uniform_int_distribution<int>(0, ways[i] - 1)(random);
      rest /= ways[i];
    }
    out.push_back(c);
  }
  return out;
}

// Puts the image on the disk: the report file rewritten in place (it keeps
// its inode, which records name), the records as the image has them.
void writeImage(const std::string& dir, const std::string& report, const DiskImage& image) {
  for (const std::string& r : recordsIn(dir)) std::remove(r.c_str());
  int fd = open(report.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string& bytes = image.files.count("") ? image.files.at("") : std::string();
  ASSERT_EQ(ftruncate(fd, 0), 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
  close(fd);
  for (const std::string& name : image.names) {
    auto content = image.files.find(name);
    ASSERT_TRUE(writeFile(dir + "/" + name, content != image.files.end() ? content->second : ""));
  }
}

// A report is cut off by a power cut after each of its steps in turn, with
// every image of the disk that cut could leave; each image, recovered, is a
// well-formed usage report with every report that returned 0: the earlier
// ones while the report runs, and after it returned its own too. A failed
// overwrite may leave the empty document instead.
TEST_F(ReportFileTest, APowerCutAtAnyStepLosesNoReportThatReturned) {
  gLoggedReport = path_;
  std::mt19937 random(2027);
  struct Case {
    const char* name;
    bool append;
    long uses;
    bool afterCrash;  // a crashed report's record is pending: the report recovers first
  } cases[] = {{"append, one use", true, 1, false},
               {"append, many uses", true, 3000, false},
               {"overwrite, one use", false, 1, false},
               {"append after a crashed report", true, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& r : records()) std::remove(r.c_str());
    std::remove(path_.c_str());
    const Uses earlier = reportHere("Earlier", 0, 3);
    if (c.afterCrash) {
      long step = firstBodyStep(path_, [&](long s) { return crashingChild(s, 40, true, false); });
      ASSERT_GT(step, 0);
      takeRecord(path_, step);
    }
    DiskImage start;
    start.files[""] = readFile(path_);
    for (const std::string& record : records()) {
      const std::string name = record.substr(record.rfind('/') + 1);
      start.names.insert(name);
      start.files[name] = readFile(record);
    }
    ASSERT_EQ(start.names.size(), c.afterCrash ? 1u : 0u);
    std::vector<LoggedStep> log;
    gLog = &log;
    pelkoTestObserveSteps(logStep);
    const Uses added = trackUses("New", 100, c.uses);
    PELKOReportArguments r{};
    r.mFormat = kPXML;
    r.mAppend = c.append;
    r.mOverwrite = !c.append;
    r.mReportPath = const_cast<char*>(path_.c_str());
    ASSERT_EQ(PELKOReportAndClear(&r), PELKO_SUCCESS);
    pelkoTestObserveSteps(nullptr);
    const Uses after = c.append ? plus(earlier, added) : added;
    long images = 0;
    for (std::size_t cut = 0; cut <= log.size(); ++cut) {
      SCOPED_TRACE("power cut after step " + std::to_string(cut) + " of " + std::to_string(log.size()));
      DiskImage durable = start;
      std::vector<const LoggedStep*> pending;
      durableAfter(log, cut, durable, pending);
      for (const std::vector<int>& choice : choicesFor(pending, random)) {
        writeImage(dir_, path_, imageOf(durable, pending, choice));
        ASSERT_EQ(PELKORecoverReport(path_.c_str()), PELKO_SUCCESS);
        const std::string recovered = readFile(path_);
        ParsedReport parsed = parseReport(recovered);
        ASSERT_TRUE(parsed.ok) << parsed.error;
        Uses found = usesIn(recovered);
        const bool returned = cut == log.size();
        const bool allowed =
            found == after || (!returned && (found == earlier || (!c.append && recovered == kEmptyReport)));
        ASSERT_TRUE(allowed) << "a power cut lost a report (" << parsed.uses.size() << " uses left)";
        ++images;
      }
    }
    EXPECT_GT(images, long(log.size()));
    writeImage(dir_, path_, start);
  }
  gLog = nullptr;
}

}  // namespace

namespace {

// Readers that copy the file back to back, their shared locks overlapping,
// never keep a report out: it gets in after a few copies of each, far
// before the readers are through.
TEST_F(ReportFileTest, OverlappingCopiesDoNotStarveAReport) {
  reportHere("Earlier", 0, 20'000);  // a file that takes a while to copy
  constexpr int kReaders = 3;
  constexpr long kCopies = 400;
  std::atomic<bool> reported{false};
  std::atomic<long> copiesBefore{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i)
    readers.emplace_back([&] {
      int fd = memfd_create("copy", MFD_CLOEXEC);
      for (long n = 0; n < kCopies && !reported; ++n) {
        ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
        ASSERT_EQ(PELKOCopyCommittedReport(path_.c_str(), fd, nullptr), PELKO_SUCCESS);
        if (!reported) ++copiesBefore;
      }
      close(fd);
    });
  while (copiesBefore < kReaders * 4) std::this_thread::yield();  // the readers overlap by now
  trackUses("Writer", 0, 1);
  EXPECT_EQ(report(path_, true), PELKO_SUCCESS);
  reported = true;
  for (std::thread& t : readers) t.join();
  EXPECT_LT(copiesBefore.load(), kReaders * kCopies / 2) << "the report waited for most of the copies";
}

}  // namespace

namespace {

// A user who may only read the file and its folder copies the last committed
// state while a report of the owner's is pending: the record applied in the
// copy only, the file and the record unchanged; that user's recovery says it
// cannot repair the file (700) and changes nothing either.
TEST_F(ReportFileTest, AReaderWhoMayOnlyReadGetsTheCommittedState) {
  ScratchUser owner("o"), reader("r");
  if (!owner.ok() || !reader.ok()) GTEST_SKIP() << "needs root to create two users";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const std::string folder = dir_ + "/owned";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(chown(folder.c_str(), owner.uid(), 0), 0);
  const std::string report = folder + "/r.xml";
  ASSERT_EQ(owner.run([&] {
    trackUses("Earlier", 0, 3);
    return ::report(report, true) == PELKO_SUCCESS ? 0 : 1;
  }),
            0);
  const std::string committed = readFile(report);
  ASSERT_GE(crashAfterBodyStarts(owner, report), 0);
  std::vector<std::string> left = recordsIn(folder);
  ASSERT_EQ(left.size(), 1u);
  const std::string damaged = readFile(report), record = readFile(left[0]);
  ASSERT_EQ(reader.run([&] {
    int pending = -1;
    bool copied = committedCopy(report, &pending) == committed && pending == 1;
    return firstFailed({copied, PELKORecoverReport(report.c_str()) == PELKO_REPORT_GENERATION_UNSUCCESSFUL});
  }),
            0);
  EXPECT_EQ(readFile(report), damaged);
  EXPECT_EQ(readFile(left[0]), record);
  EXPECT_EQ(owner.run([&] { return PELKORecoverReport(report.c_str()) == PELKO_SUCCESS ? 0 : 1; }), 0);
  EXPECT_EQ(readFile(report), committed);
}

}  // namespace
