// Reporting each use once: PELKOReportAndClear releases exactly the uses its
// report wrote, and nothing when it fails; the tracking limit caps the table
// without growing it; the collection switch, set by the host or by the
// operator through DO_NOT_TRACK, refuses uses and drops what was held while
// the registrations stay. Report files are read back with libxml2 and counted
// per key and time, so a use written twice or lost shows at once.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "alloc.h"
#include "pelkoAPIs.h"
#include "testSupport.h"

extern char** environ;

namespace {

// (interface, feature code, action, time text): a use as a report shows it.
using UseKey = std::tuple<std::string, std::string, std::string, std::string>;
using Counts = std::map<UseKey, long>;

struct Use {
  std::string code;
  int interfaceCode;
  int opCode;
  time_t time;
};

// Valgrind runs the suite too, one thread at a time; there less work keeps
// it quick.
int scaled(int steps) { return pelkotest::underValgrind() ? steps / 4 : steps; }

using pelkotest::timeText;

std::string actionName(int opCode) { return opCode == kREAD ? "read" : opCode == kWRITE ? "write" : ""; }

UseKey keyOf(const Use& u) {
  return {pelkotest::interfaceKey(u.interfaceCode), u.code, actionName(u.opCode), timeText(u.time)};
}

bool inWindow(const Use& u, time_t from, time_t to) {
  const bool window = from != 0 && to != 0;  // a zero bound asks for a full report
  return !window || (u.time >= from && u.time <= to);
}

Counts countsOf(const std::vector<Use>& uses, time_t from = 0, time_t to = 0) {
  Counts counts;
  for (const Use& u : uses)
    if (inWindow(u, from, to)) ++counts[keyOf(u)];
  return counts;
}

// The uses a report file holds; a failure is recorded when the file is no
// well-formed usage report.
Counts reported(const std::string& path) {
  pelkotest::ParsedReport parsed = pelkotest::parseReport(pelkotest::readFile(path));
  EXPECT_TRUE(parsed.ok) << path << ": " << parsed.error;
  Counts counts;
  for (const pelkotest::ReportedUse& u : parsed.uses)
    ++counts[{u.interface, u.featureCode, u.action, u.time}];
  return counts;
}

// A kPXML request into `path`, which must outlive it; both bounds non-zero
// make it a time-window report.
PELKOReportArguments request(const std::string& path, bool append, time_t from = 0, time_t to = 0) {
  PELKOReportArguments r{};
  r.mFormat = kPXML;
  r.mAppend = append;
  r.mOverwrite = !append;
  r.mReportPath = const_cast<char*>(path.c_str());
  r.mFromTime = from;
  r.mToTime = to;
  return r;
}

// Instance nodes in the library's table.
long heldUses() {
  long n = 0;
  for (const PELKOTrackingTableRecord* top = getTrackingTableHead(); top != nullptr; top = top->mNext)
    for (auto* i = top->mInterfaceTrackingTableListHead; i != nullptr; i = i->mNext)
      for (auto* f = i->mFeatureTrackingTableHead; f != nullptr; f = f->mNext)
        for (auto* u = f->mFeatureInstanceTrackingListHead; u != nullptr; u = u->mNext) ++n;
  return n;
}

class ReportOnce : public pelkotest::LibraryTest {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    watchdog_.emplace(std::string(test->test_suite_name()) + "." + test->name(),
                      std::chrono::seconds(pelkotest::underValgrind() ? 240 : 60));
    // The limit and the switch outlive PELKOInitialize: every test starts
    // from the defaults.
    ASSERT_EQ(PELKOSetCollection(true), PELKO_SUCCESS);
    ASSERT_EQ(PELKOSetTrackingLimit(0), PELKO_SUCCESS);
    pelkotest::LibraryTest::SetUp();
    storage_ = pelkotest::registerFeature("Storage Manager", "Login");
    backup_ = pelkotest::registerFeature("Backup", "Run");
  }
  void TearDown() override {
    EXPECT_EQ(PELKOSetTrackingLimit(0), PELKO_SUCCESS);
    EXPECT_EQ(PELKOSetCollection(true), PELKO_SUCCESS);
    pelkotest::LibraryTest::TearDown();
    watchdog_.reset();
  }

  // Tracks one use and keeps it in tracked_ when its tracking returned 0.
  PELKOErrorCode track(const Use& u) {
    PELKOErrorCode r = pelkotest::track(u.code, u.interfaceCode, u.opCode, u.time);
    if (r == PELKO_SUCCESS) tracked_.push_back(u);
    return r;
  }

  // `count` uses from time `first` on, over both features, five interface
  // codes (one outside the enumeration) and both operations.
  void trackSpread(time_t first, int count) {
    static const int kInterfaces[] = {kPGUI, kPCLI, kPSNMP, kPNONE, 9};
    for (int i = 0; i < count; ++i)
      ASSERT_EQ(track({i % 3 ? storage_ : backup_, kInterfaces[i % 5], i % 2, first + i}), PELKO_SUCCESS)
          << i;
  }

  // Releases every use and forgets them, keeping the registrations.
  void startAfresh() {
    ASSERT_EQ(cleanTrackingData(), PELKO_SUCCESS);
    tracked_.clear();
  }

  // A full report of the table into a scratch file: exactly `expected`, or
  // 2 "nothing tracked" when that is empty.
  void expectTableHolds(const Counts& expected) {
    const std::string check = path("check.xml");
    PELKOReportArguments r = request(check, false);
    if (expected.empty()) {
      EXPECT_EQ(PELKOReport(&r), PELKO_NULL_ARGUMENT) << "the table still holds uses";
      return;
    }
    ASSERT_EQ(PELKOReport(&r), PELKO_SUCCESS);
    EXPECT_EQ(reported(check), expected);
  }

  pelkotest::ZoneGuard utc_{"UTC"};  // time texts are compared as ctime writes them
  std::optional<pelkotest::Watchdog> watchdog_;
  std::string storage_, backup_;
  std::vector<Use> tracked_;
};

// ---- report and clear -----------------------------------------------------

TEST_F(ReportOnce, FourThreadsTrackWhileAnotherReportsAndClearsHundredsOfTimes) {
  constexpr int kTrackers = 4, kBatch = 10, kMinReports = 300;
  constexpr time_t kBase = 1'700'000'000, kThreadSpan = 1'000'000;
  const int batches = scaled(300);
  const std::string file = path("periodic.xml");
  std::atomic<int> reports{0}, trackersDone{0}, written{0}, writtenWhileTracking{0};
  std::vector<std::vector<Use>> filed(kTrackers);
  std::mutex errorsLock;
  std::vector<std::string> errors;
  auto fail = [&](const std::string& e) {
    std::lock_guard<std::mutex> lock(errorsLock);
    if (errors.size() < 10) errors.push_back(e);
  };

  auto tracker = [&](int id) {
    const std::string& code = id % 2 ? storage_ : backup_;
    for (int b = 0; b < batches; ++b) {
      // Keeps tracking spread over the reports instead of racing ahead.
      while (reports.load() < b / 2) std::this_thread::yield();
      for (int i = 0; i < kBatch; ++i) {
        Use u{code, (b + i) % 5, i % 2, kBase + id * kThreadSpan + b * kBatch + i};  // distinct times
        PELKOErrorCode r = pelkotest::track(u.code, u.interfaceCode, u.opCode, u.time);
        if (r == PELKO_SUCCESS)
          filed[static_cast<std::size_t>(id)].push_back(u);
        else
          fail("tracking returned " + std::to_string(r));
      }
    }
    ++trackersDone;
  };
  auto reporter = [&] {
    for (int n = 0; trackersDone.load() < kTrackers || n < kMinReports; ++n) {
      // Every other call reports and clears only the first two threads' times.
      const bool windowed = n % 2 == 1;
      PELKOReportArguments r =
          request(file, true, windowed ? kBase : 0, windowed ? kBase + 2 * kThreadSpan - 1 : 0);
      const bool tracking = trackersDone.load() < kTrackers;
      PELKOErrorCode result = PELKOReportAndClear(&r);
      if (result == PELKO_SUCCESS) {
        ++written;
        if (tracking) ++writtenWhileTracking;
      } else if (result == PELKO_NULL_ARGUMENT) {  // nothing held just then: let the trackers on
        std::this_thread::yield();
      } else {
        fail("report-and-clear returned " + std::to_string(result));
      }
      reports.store(n + 1);
    }
  };

  std::vector<std::thread> threads;
  for (int id = 0; id < kTrackers; ++id) threads.emplace_back(tracker, id);
  threads.emplace_back(reporter);
  for (std::thread& t : threads) t.join();
  for (const std::string& e : errors) ADD_FAILURE() << e;

  // The last uses go out with one more full report-and-clear.
  PELKOReportArguments last = request(file, true);
  const PELKOErrorCode result = PELKOReportAndClear(&last);
  EXPECT_TRUE(result == PELKO_SUCCESS || result == PELKO_NULL_ARGUMENT) << result;
  expectTableHolds({});

  std::vector<Use> all;
  for (const std::vector<Use>& f : filed) all.insert(all.end(), f.begin(), f.end());
  ASSERT_EQ(all.size(), std::size_t{kTrackers} * static_cast<std::size_t>(batches) * kBatch);
  const Counts expected = countsOf(all);
  ASSERT_EQ(expected.size(), all.size()) << "every use has a time of its own";
  EXPECT_EQ(reported(file), expected) << "the file must hold every filed use exactly once";
  EXPECT_GE(reports.load(), kMinReports);
  EXPECT_GT(writtenWhileTracking.load(), 0) << "no report-and-clear ran while threads tracked";
  std::printf("%d report-and-clear calls, %d wrote uses (%d while tracking), %zu uses\n", reports.load(),
              written.load(), writtenWhileTracking.load(), all.size());
}

struct WindowCase {
  const char* name;
  time_t from, to;
};
const WindowCase kWindows[] = {
    {"the middle", 103, 106},
    {"bounds belong to the window", 100, 100},
    {"every use", 100, 109},
    {"no use inside", 200, 300},
    {"reversed bounds", 106, 103},
    {"a zero start asks for a full report", 0, 105},
    {"a zero end asks for a full report", 105, 0},
};

TEST_F(ReportOnce, WindowReportAndClearReleasesOnlyItsWindow) {
  const std::string windowFile = path("window.xml"), restFile = path("rest.xml");
  for (const WindowCase& c : kWindows) {
    SCOPED_TRACE(c.name);
    startAfresh();
    trackSpread(100, 10);
    std::vector<Use> rest;
    for (const Use& u : tracked_)
      if (!inWindow(u, c.from, c.to)) rest.push_back(u);

    PELKOReportArguments window = request(windowFile, false, c.from, c.to);
    ASSERT_EQ(PELKOReportAndClear(&window), PELKO_SUCCESS);
    EXPECT_EQ(reported(windowFile), countsOf(tracked_, c.from, c.to));
    // A later full report holds exactly the rest, and clears it.
    expectTableHolds(countsOf(rest));
    PELKOReportArguments full = request(restFile, false);
    if (rest.empty()) {
      EXPECT_EQ(PELKOReportAndClear(&full), PELKO_NULL_ARGUMENT);
    } else {
      ASSERT_EQ(PELKOReportAndClear(&full), PELKO_SUCCESS);
      EXPECT_EQ(reported(restFile), countsOf(rest));
    }
    expectTableHolds({});
    // What was released leaves room that fills as on a fresh table.
    tracked_.clear();
    trackSpread(100, 3);
    expectTableHolds(countsOf(tracked_));
  }
}

TEST_F(ReportOnce, AppendedReportAndClearCallsAddUpToEveryUseOnce) {
  const std::string file = path("hourly.xml");
  std::vector<Use> all;
  for (int hour = 0; hour < 5; ++hour) {
    trackSpread(1000 + hour * 100, 7 + hour);
    all.insert(all.end(), tracked_.begin(), tracked_.end());
    tracked_.clear();
    PELKOReportArguments r = request(file, true);
    ASSERT_EQ(PELKOReportAndClear(&r), PELKO_SUCCESS) << "hour " << hour;
  }
  EXPECT_EQ(reported(file), countsOf(all));
  PELKOReportArguments r = request(file, true);
  EXPECT_EQ(PELKOReportAndClear(&r), PELKO_NULL_ARGUMENT) << "nothing is left to report";
  EXPECT_EQ(reported(file), countsOf(all)) << "a call with nothing to report left the file as it was";
  EXPECT_EQ(PELKOReportAndClear(nullptr), PELKO_NULL_ARGUMENT);
  // The registrations stay through every report-and-clear.
  EXPECT_TRUE(isFeatureRegistered(storage_.c_str()));
  EXPECT_TRUE(isFeatureRegistered(backup_.c_str()));
}

// A request that fails, or writes nothing, releases nothing. `path` names a
// file of the test's folder (written with `contents` first when given), a
// device, or no file at all.
struct FailedCase {
  const char* name;
  const char* path;  // nullptr: no path in the request
  std::optional<std::string> contents;
  bool append, overwrite;
  int format;
  time_t from, to;
  bool outOfMemory;  // the first allocation of the call fails
  PELKOErrorCode expected;
};
const std::string kCutShort = std::string(pelkotest::kReportHeader) + "<UsageReport><instance>";
const FailedCase kFailedCases[] = {
    {"append into a file that is no report", "notes.txt", "hello\n", true, false, kPXML, 0, 0, false,
     PELKO_REPORT_GENERATION_UNSUCCESSFUL},
    {"window append into a report cut short", "cut.xml", kCutShort, true, false, kPXML, 100, 104, false,
     PELKO_REPORT_GENERATION_UNSUCCESSFUL},
    // A full disk: SmallFilesystemTest.ReportAndClearThatFillsTheDiskReleasesNothing.
    {"out of memory, append", "report.xml", std::string(pelkotest::kEmptyReport), true, false, kPXML, 0, 0,
     true, PELKO_REPORT_INSUFFICIENT_MEMORY},
    {"out of memory, window overwrite", "report.xml", std::nullopt, false, true, kPXML, 100, 104, true,
     PELKO_REPORT_INSUFFICIENT_MEMORY},
    {"no path", nullptr, std::nullopt, false, true, kPXML, 0, 0, false, PELKO_REPORT_GENERATION_UNSUCCESSFUL},
    {"no mode", "report.xml", std::nullopt, false, false, kPXML, 0, 0, false,
     PELKO_REPORT_GENERATION_UNSUCCESSFUL},
    {"another format writes nothing", "report.json", std::nullopt, false, true, kPJSON, 0, 0, false,
     PELKO_SUCCESS},
};

TEST_F(ReportOnce, FailedReportAndClearReleasesNothing) {
  for (const FailedCase& c : kFailedCases) {
    SCOPED_TRACE(c.name);
    startAfresh();
    trackSpread(100, 10);
    const std::string file = c.path == nullptr ? "" : path(c.path);
    if (c.path != nullptr) {
      std::remove(file.c_str());
      if (c.contents) {
        ASSERT_TRUE(pelkotest::writeFile(file, *c.contents));
      }
    }
    // Folds the staged uses, so that the failing allocation is the report's.
    ASSERT_EQ(heldUses(), 10);

    PELKOReportArguments r = request(file, c.append, c.from, c.to);
    r.mOverwrite = c.overwrite;
    r.mFormat = c.format;
    if (c.path == nullptr) r.mReportPath = nullptr;
    if (c.outOfMemory) pelkoTestFailAllocation(0);
    EXPECT_EQ(PELKOReportAndClear(&r), c.expected);
    pelkoTestFailAllocation(-1);

    if (c.path != nullptr) {
      bool exists = false;
      const std::string after = pelkotest::readFile(file, &exists);
      if (c.contents) {
        EXPECT_EQ(after, *c.contents) << "a failed report changed the file";
      } else if (c.overwrite && c.format == kPXML) {
        EXPECT_EQ(after, pelkotest::kEmptyReport) << "a failed overwrite leaves the empty document";
      } else {
        EXPECT_FALSE(exists) << "a request that writes nothing made a file";
      }
    }
    expectTableHolds(countsOf(tracked_));
  }
}

// ---- the collection switch ------------------------------------------------

TEST_F(ReportOnce, CollectionOffReleasesHeldUsesKeepsRegistrationsAndRefusesUses) {
  // Another thread's staged uses are released too.
  std::promise<void> staged, resume, offAgain;
  std::future<void> resumed = resume.get_future(), offAgainSeen = offAgain.get_future();
  std::vector<PELKOErrorCode> otherResults;
  std::thread other([&] {
    for (int i = 0; i < 20; ++i) otherResults.push_back(pelkotest::track(backup_, kPSNMP, kREAD, 500 + i));
    staged.set_value();
    resumed.wait();
    otherResults.push_back(pelkotest::track(backup_, kPSNMP, kREAD, 900));
    otherResults.push_back(pelkotest::track(backup_, kPSNMP, kREAD, 901));
  });
  staged.get_future().wait();
  trackSpread(100, 30);

  ASSERT_EQ(PELKOSetCollection(false), PELKO_SUCCESS);
  EXPECT_EQ(getTrackingTableHead(), nullptr);
  expectTableHolds({});
  EXPECT_TRUE(isFeatureRegistered(storage_.c_str()));
  EXPECT_TRUE(isFeatureRegistered(backup_.c_str()));
  const long before = pelkoTestAllocationCount();
  for (int i = 0; i < 1000; ++i)
    ASSERT_EQ(pelkotest::track(i % 2 ? storage_ : "NobodyNothing", kPGUI, kREAD, i), PELKO_TRACKING_DISABLED)
        << "collection off comes before every other refusal";
  EXPECT_EQ(pelkoTestAllocationCount(), before) << "refused uses took memory";
  PELKOReportArguments r = request(path("off.xml"), false);
  EXPECT_EQ(PELKOReportAndClear(&r), PELKO_NULL_ARGUMENT);
  EXPECT_FALSE(pelkotest::fileExists(path("off.xml")));
  // Arguments are still checked first, and turning off again is harmless.
  EXPECT_EQ(PELKOTrackInstance(nullptr), PELKO_NULL_ARGUMENT);
  EXPECT_EQ(PELKOSetCollection(false), PELKO_SUCCESS);

  // On again: tracking files uses as on a fresh table, the other thread's
  // too, and nothing of what was released comes back.
  ASSERT_EQ(PELKOSetCollection(true), PELKO_SUCCESS);
  EXPECT_EQ(PELKOSetCollection(true), PELKO_SUCCESS);
  tracked_.clear();
  trackSpread(200, 4);
  resume.set_value();
  other.join();
  std::vector<PELKOErrorCode> expectedOther(20, PELKO_SUCCESS);
  expectedOther.insert(expectedOther.end(), {PELKO_SUCCESS, PELKO_SUCCESS});
  EXPECT_EQ(otherResults, expectedOther);
  tracked_.push_back({backup_, kPSNMP, kREAD, 900});
  tracked_.push_back({backup_, kPSNMP, kREAD, 901});
  expectTableHolds(countsOf(tracked_));
}

TEST_F(ReportOnce, CollectionOffOutlivesInitializeAndTerminate) {
  trackSpread(100, 3);
  ASSERT_EQ(PELKOSetCollection(false), PELKO_SUCCESS);
  for (auto restart : {+[] { return PELKOInitialize(nullptr); }, +[] { return PELKOTerminate(nullptr); }}) {
    ASSERT_EQ(restart(), PELKO_SUCCESS);
    storage_ = pelkotest::registerFeature("Storage Manager", "Login");
    EXPECT_EQ(pelkotest::track(storage_, kPGUI, kREAD, 1), PELKO_TRACKING_DISABLED);
  }
  ASSERT_EQ(PELKOSetCollection(true), PELKO_SUCCESS);
  EXPECT_EQ(pelkotest::track(storage_, kPGUI, kREAD, 1), PELKO_SUCCESS);
}

// DO_NOT_TRACK is read once per process, so each case runs reportOnce_host
// in a process of its own with the variable as the case says; the host
// prints the results of: track, PELKOSetCollection(true), track, track after
// the variable was removed and the library initialised again,
// PELKOSetCollection(false).
struct DoNotTrackCase {
  const char* value;  // nullptr: not in the environment
  const char* mode;   // init, lazy or late (see reportOnce_host.cpp)
  const char* results;
};
const DoNotTrackCase kDoNotTrackCases[] = {
    {"1", "init", "802 802 802 802 0"}, {"true", "init", "802 802 802 802 0"},
    {"0", "init", "0 0 0 0 0"},         {"", "init", "0 0 0 0 0"},
    {nullptr, "init", "0 0 0 0 0"},     {"1", "lazy", "802 802 802 802 0"},
    {"0", "lazy", "0 0 0 0 0"},         {nullptr, "lazy", "0 0 0 0 0"},
    {"1", "late", "0 0 0 802 0"},       {"", "late", "0 0 0 0 0"},
};

// Runs the host with DO_NOT_TRACK as given and returns what it printed;
// records a failure when it does not end with status 0.
std::string runHost(const char* value, const char* mode) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "DO_NOT_TRACK=", 13) != 0) env.emplace_back(*e);
  if (value != nullptr) env.push_back(std::string("DO_NOT_TRACK=") + value);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string host = PELKO_REPORT_ONCE_HOST, modeArg = mode;
  char* argv[] = {host.data(), modeArg.data(), nullptr};

  int out[2];
  if (pipe(out) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return "";
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, host.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string printed;
  char buffer[256];
  for (ssize_t n; spawned == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0;)
    printed.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << host << ": " << std::strerror(spawned);
    return "";
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  if (!printed.empty() && printed.back() == '\n') printed.pop_back();
  return printed;
}

// Each case runs in a host process of its own; this one needs no initialised
// library.
using DoNotTrack = pelkotest::Test;

TEST_F(DoNotTrack, TheOperatorsChoiceHoldsForTheLifeOfTheProcess) {
  for (const DoNotTrackCase& c : kDoNotTrackCases) {
    const std::string shown = c.value == nullptr ? "unset" : "\"" + std::string(c.value) + "\"";
    EXPECT_EQ(runHost(c.value, c.mode), c.results) << "DO_NOT_TRACK " << shown << ", " << c.mode;
  }
}

// ---- the tracking limit ---------------------------------------------------

// Last in the file: should a limited tracking call deadlock, the watchdog
// ends the process after the other suites ran.
class TrackingLimit : public ReportOnce {};

// Uses tracked before the limit is set (some by a thread that is still
// alive), the limit, then more uses tried one by one.
struct LimitCase {
  const char* name;
  int before;  // of them, a third by another thread
  unsigned long long limit;
  int tries;
  int accepted;
};
const LimitCase kLimits[] = {
    {"a limit of 1,000 on an empty table", 0, 1000, 1500, 1000},
    {"uses tracked before the limit count", 60, 100, 50, 40},
    {"a limit the table already holds", 30, 30, 20, 0},
    {"a limit below what the table holds keeps every use", 45, 10, 5, 0},
    {"a limit of one", 0, 1, 3, 1},
};

TEST_F(TrackingLimit, LimitRefusesEveryUseBeyondItAndTheTableStaysAsItWas) {
  for (const LimitCase& c : kLimits) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(PELKOSetTrackingLimit(0), PELKO_SUCCESS);
    startAfresh();
    std::promise<void> done;
    std::future<void> finish = done.get_future();
    std::promise<void> staged;
    std::thread other([&] {  // stages its uses and stays alive with them
      for (int i = 0; i < c.before / 3; ++i)
        EXPECT_EQ(pelkotest::track(backup_, kPCLI, kWRITE, 50 + i), PELKO_SUCCESS);
      staged.set_value();
      finish.wait();
    });
    staged.get_future().wait();
    for (int i = 0; i < c.before / 3; ++i) tracked_.push_back({backup_, kPCLI, kWRITE, 50 + i});
    trackSpread(1000, c.before - c.before / 3);

    ASSERT_EQ(PELKOSetTrackingLimit(c.limit), PELKO_SUCCESS);
    int accepted = 0;
    long refusedAllocations = 0;
    for (int i = 0; i < c.tries; ++i) {
      const long before = pelkoTestAllocationCount();
      // New keys too: a refused use must not even make its feature node.
      PELKOErrorCode r = track({i % 2 ? storage_ : backup_, i % 7, i % 3, 5000 + i});
      if (r == PELKO_SUCCESS) {
        ++accepted;
      } else {
        ASSERT_EQ(r, PELKO_TRACKING_LIMIT_REACHED) << "try " << i;
        refusedAllocations += pelkoTestAllocationCount() - before;
      }
    }
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(refusedAllocations, 0) << "refused uses took memory";
    done.set_value();
    other.join();
    EXPECT_EQ(heldUses(), static_cast<long>(tracked_.size()));
    expectTableHolds(countsOf(tracked_));
  }
}

TEST_F(TrackingLimit, LimitMakesRoomAfterEveryReleaseAndZeroRemovesIt) {
  const std::string file = path("limited.xml");
  ASSERT_EQ(PELKOSetTrackingLimit(1000), PELKO_SUCCESS);
  trackSpread(100, 1000);
  const Use more{storage_, kPGUI, kREAD, 99};
  // Every refusal comes after the reasons that come first.
  const std::string unknown = "NobodyNothing";
  EXPECT_EQ(pelkotest::track(unknown, kPGUI, kREAD, 1), PELKO_FEATURE_NOT_REGISTERED);
  EXPECT_EQ(track(more), PELKO_TRACKING_LIMIT_REACHED);
  ASSERT_EQ(PELKOSetCollection(false), PELKO_SUCCESS);
  EXPECT_EQ(track(more), PELKO_TRACKING_DISABLED);
  ASSERT_EQ(PELKOSetCollection(true), PELKO_SUCCESS);
  tracked_.clear();  // turning collection off released them
  trackSpread(100, 1000);
  EXPECT_EQ(track(more), PELKO_TRACKING_LIMIT_REACHED);

  // A window report-and-clear makes room for exactly the uses it released.
  PELKOReportArguments window = request(file, false, 100, 149);
  ASSERT_EQ(PELKOReportAndClear(&window), PELKO_SUCCESS);
  std::vector<Use> kept;
  for (const Use& u : tracked_)
    if (u.time >= 150) kept.push_back(u);
  tracked_ = kept;
  trackSpread(2000, 50);
  EXPECT_EQ(track(more), PELKO_TRACKING_LIMIT_REACHED);
  expectTableHolds(countsOf(tracked_));

  // A full one makes room for the whole limit again.
  PELKOReportArguments full = request(file, false);
  ASSERT_EQ(PELKOReportAndClear(&full), PELKO_SUCCESS);
  tracked_.clear();
  trackSpread(3000, 1000);
  EXPECT_EQ(track(more), PELKO_TRACKING_LIMIT_REACHED);

  // So does a clean.
  startAfresh();
  trackSpread(4000, 1000);
  EXPECT_EQ(track(more), PELKO_TRACKING_LIMIT_REACHED);

  // A plain report releases nothing, so it makes no room.
  PELKOReportArguments plain = request(file, false);
  ASSERT_EQ(PELKOReport(&plain), PELKO_SUCCESS);
  EXPECT_EQ(track(more), PELKO_TRACKING_LIMIT_REACHED);

  // 0 removes the limit.
  ASSERT_EQ(PELKOSetTrackingLimit(0), PELKO_SUCCESS);
  trackSpread(5000, 1500);
  EXPECT_EQ(heldUses(), 2500);
  expectTableHolds(countsOf(tracked_));
}

TEST_F(TrackingLimit, LimitHoldsExactlyWhenThreadsTrackAtOnce) {
  constexpr int kThreads = 4;
  const int tries = scaled(800);
  const unsigned long long limit = static_cast<unsigned long long>(tries) * kThreads / 2;
  ASSERT_EQ(PELKOSetTrackingLimit(limit), PELKO_SUCCESS);
  std::vector<std::vector<Use>> filed(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int id = 0; id < kThreads; ++id)
    threads.emplace_back([&, id] {
      for (int i = 0; i < tries; ++i) {
        Use u{id % 2 ? storage_ : backup_, i % 5, i % 2, 10'000 * (id + 1) + i};
        PELKOErrorCode r = pelkotest::track(u.code, u.interfaceCode, u.opCode, u.time);
        if (r == PELKO_SUCCESS)
          filed[static_cast<std::size_t>(id)].push_back(u);
        else if (r != PELKO_TRACKING_LIMIT_REACHED)
          ++wrong;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  for (const std::vector<Use>& f : filed) tracked_.insert(tracked_.end(), f.begin(), f.end());
  EXPECT_EQ(tracked_.size(), limit);
  expectTableHolds(countsOf(tracked_));
}

}  // namespace
