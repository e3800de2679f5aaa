// Runs one scenario that uses every operation again and again, with the Nth
// allocation of the library failing in run N, until a run makes fewer than N
// allocations and so runs clean. Every run must give only the results allowed
// for running out of memory, hand out nothing on failure, leave every report
// file either correctly written or as it was, release nothing when a
// report-and-clear fails, and end with a report that holds exactly the uses
// whose tracking returned 0 and that no successful report-and-clear released.
// Leaks show up in the sanitizer and valgrind runs of this suite.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "PELKOObject.h"
#include "alloc.h"
#include "pelkoAPIs.h"
#include "staging.h"
#include "testSupport.h"

namespace {

using pelkotest::kEmptyReport;
using pelkotest::parseReport;
using pelkotest::readFile;
using pelkotest::ReportedUse;
using pelkotest::writeFile;

// (interface, feature code, action, time text): what a report says of a use.
using UseKey = std::tuple<std::string, std::string, std::string, std::string>;

using pelkotest::timeText;

std::string actionName(int opCode) { return opCode == kREAD ? "read" : opCode == kWRITE ? "write" : ""; }

std::multiset<UseKey> keysOf(const std::vector<ReportedUse>& uses) {
  std::multiset<UseKey> keys;
  for (const ReportedUse& u : uses) keys.insert({u.interface, u.featureCode, u.action, u.time});
  return keys;
}

struct Feature {
  const char* app;
  const char* name;
  std::string code() const { return std::string(app) + name; }
};

const Feature kStorage{"Storage Manager", "Login"};
const Feature kBackup{"Backup", "Run"};
const Feature kZip{"7zip", "Pack"};

struct Use {
  Feature feature;
  int interfaceCode;
  int opCode;
  time_t time;
};

// Each of them files a use in a different way: the first builds the whole
// chain, then an existing feature node, a new feature node in an existing
// interface record, a new interface record, kPNONE, codes outside the
// enumerations, and a second operation of a known code.
const Use kUses[] = {{kStorage, kPGUI, kREAD, 1000}, {kStorage, kPGUI, kREAD, 1001},
                     {kBackup, kPGUI, kWRITE, 1002}, {kStorage, kPCLI, kREAD, 1003},
                     {kZip, kPNONE, kREAD, 1004},    {kZip, 9, 5, 1005},
                     {kStorage, kPGUI, kWRITE, 1006}};
constexpr time_t kWindowFrom = 1001, kWindowTo = 1004;
// Tried under a limit one above the uses held: the first is filed, the second
// refused.
const Use kLimited[] = {{kBackup, kPWMI, kREAD, 2000}, {kStorage, kPWMI, kREAD, 2001}};

// How often each out-of-memory result was seen over the sweep.
struct Tally {
  std::map<std::string, int> seen;
  void note(const char* what) { ++seen[what]; }
};

class AllocSweep : public pelkotest::LibraryTest {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    pelkotest::LibraryTest::SetUp();
  }

  void clearDir() {
    for (const char* name : {"append.xml", "over.xml", "window.xml", "fresh.xml", "direct.xml", "final.xml",
                             "clearWindow.xml", "clearFull.xml", "off.xml"})
      std::remove(path(name).c_str());
  }

  // The uses the library holds in this run, as a report shows them: those it
  // accepted and no successful report-and-clear released.
  std::multiset<UseKey> accepted(time_t from, time_t to) const {
    std::multiset<UseKey> keys;
    for (const Use& u : tracked_)
      if (u.time >= from && u.time <= to)
        keys.insert({pelkotest::interfaceKey(u.interfaceCode), u.feature.code(), actionName(u.opCode),
                     timeText(u.time)});
    return keys;
  }
  std::multiset<UseKey> acceptedAll() const { return accepted(INT64_MIN, INT64_MAX); }

  void registerFeature(const Feature& f, bool wantCode, bool again) {
    PELKOFeatureObject object{const_cast<char*>(f.name), const_cast<char*>(f.app)};
    char sentinel = 0;
    char* out = &sentinel;
    PELKOErrorCode r = PELKORegister(&object, wantCode ? &out : nullptr);
    bool known = registered_.count(f.code()) > 0;
    if (r == PELKO_FEATURE_REGISTRATION_UNSUCCESSFUL) {
      tally_.note("register 400");
      EXPECT_EQ(out, &sentinel) << "a failed registration handed out a code";
      EXPECT_EQ(isFeatureRegistered(f.code().c_str()), known) << "a failed registration changed the registry";
      return;
    }
    if (known) {
      EXPECT_EQ(r, PELKO_FEATURE_ALREADY_REGISTERED) << f.code();
      return;
    }
    ASSERT_EQ(r, PELKO_SUCCESS) << f.code() << (again ? " (second try)" : "");
    registered_.insert(f.code());
    if (wantCode) {
      ASSERT_NE(out, &sentinel);
      EXPECT_EQ(f.code(), out);
      std::free(out);
    }
  }

  // Checks one lookup that handed out `out` with result `r`: -1 (memory ran
  // out) only for a known code and with nothing handed out; else found
  // exactly when known, and then `out` is `expected`.
  void checkLookup(const Feature& f, bool known, PELKOErrorCode r, char* out, const std::string& expected) {
    if (r == PELKO_GENERIC_FAILURE) {
      tally_.note("lookup -1");
      EXPECT_TRUE(known);
      EXPECT_EQ(out, nullptr);
    } else {
      EXPECT_EQ(r, known ? PELKO_SUCCESS : PELKO_FEATURE_NOT_REGISTERED) << f.code();
      if (r == PELKO_SUCCESS) {
        EXPECT_STREQ(out, expected.c_str());
      }
      std::free(out);
    }
  }

  void lookUp(const Feature& f) {
    bool known = registered_.count(f.code()) > 0;
    PELKOFeatureObject object{const_cast<char*>(f.name), const_cast<char*>(f.app)};
    char* out = nullptr;
    PELKOErrorCode r = PELKOGetFeatureCodeFromRegistrar(&object, &out);
    checkLookup(f, known, r, out, f.code());
    out = nullptr;
    r = PELKOGetAppName(f.code().c_str(), &out);
    checkLookup(f, known, r, out, f.app);
    EXPECT_EQ(isFeatureRegistered(f.code().c_str()), known);
    char* formed = getFeatureCode(&object);
    if (formed == nullptr) {
      tally_.note("getFeatureCode NULL");
    } else {
      EXPECT_EQ(f.code(), formed);
      std::free(formed);
    }
  }

  void track(const Use& u) {
    std::string code = u.feature.code();
    PELKOTrackRecordObject record{const_cast<char*>(code.c_str()), u.interfaceCode, u.opCode, u.time};
    PELKOErrorCode r = PELKOTrackInstance(&record);
    bool known = registered_.count(code) > 0;
    if (!collecting_) {
      EXPECT_EQ(r, PELKO_TRACKING_DISABLED) << code << " at " << u.time;
      return;
    }
    if (r == PELKO_FEATURE_TRACKING_UNSUCCESSFUL) {
      tally_.note("track 800");
      EXPECT_TRUE(known);
      return;
    }
    const bool full = limit_ != 0 && tracked_.size() >= limit_;
    EXPECT_EQ(r, !known ? PELKO_FEATURE_NOT_REGISTERED
                 : full ? PELKO_TRACKING_LIMIT_REACHED
                        : PELKO_SUCCESS)
        << code << " at " << u.time;
    if (r == PELKO_SUCCESS) tracked_.push_back(u);
  }

  template <typename R, typename Same>
  void copy(const R& source, R* (*clone)(const R*), PELKOErrorCode (*release)(R*), Same same) {
    R* c = clone(&source);
    if (c == nullptr) {
      tally_.note("copy NULL");
      return;
    }
    EXPECT_TRUE(same(source, *c)) << "a copy differs from its source";
    EXPECT_EQ(release(c), PELKO_SUCCESS);
  }

  static bool eq(const char* a, const char* b) {
    return a == nullptr ? b == nullptr : b != nullptr && a != b && std::strcmp(a, b) == 0;
  }

  void copies() {
    char a[] = "Storage Manager", b[] = "Login", c[] = "/var/tmp/x";
    PELKOFeatureObject f{b, a};
    copy(f, cloneFeatureObject, deletePELKOFeatureObject, [](const auto& s, const auto& d) {
      return eq(s.mFeatureName, d.mFeatureName) && eq(s.mAppName, d.mAppName);
    });
    PELKOTrackRecordObject t{a, kPSNMP, kWRITE, -5};
    copy(t, cloneTrackRecordObject, deleteTrackRecordObject, [](const auto& s, const auto& d) {
      return eq(s.mFeatureCode, d.mFeatureCode) && s.mInterfaceName == d.mInterfaceName &&
             s.mOpCode == d.mOpCode && s.mTime == d.mTime;
    });
    PELKOReportObject ro{a, b, kPXML, 1, 2, 3, kPWMI};
    copy(ro, cloneReportObject, deleteReportObject, [](const auto& s, const auto& d) {
      return eq(s.mAppName, d.mAppName) && eq(s.mFeatureCode, d.mFeatureCode) &&
             s.mUsageCount == d.mUsageCount;
    });
    PELKOArchiveObject ao{a, c, 1, 7};
    copy(ao, cloneArchiveObject, deleteArchiveObject, [](const auto& s, const auto& d) {
      return eq(s.mAppName, d.mAppName) && eq(s.mUsageDataPath, d.mUsageDataPath) &&
             s.mArchiveInterval == d.mArchiveInterval;
    });
    PELKOInitArguments ia{a, nullptr};
    copy(ia, cloneInitArguments, deleteInitArguments, [](const auto& s, const auto& d) {
      return eq(s.mProductName, d.mProductName) && d.mUsageDataPath == nullptr;
    });
    PELKOReportArguments ra{kPXML, 3, true, false, b, c, 10, 20};
    copy(ra, cloneReportArguments, deleteReportArguments, [](const auto& s, const auto& d) {
      return eq(s.mSessionId, d.mSessionId) && eq(s.mReportPath, d.mReportPath) && d.mAppend &&
             !d.mOverwrite && d.mFromTime == 10 && d.mToTime == 20;
    });
    PELKOTrackArguments ta{a, b, 99};
    copy(ta, cloneTrackArguments, deleteTrackArguments, [](const auto& s, const auto& d) {
      return eq(s.mFeatureCode, d.mFeatureCode) && eq(s.mSessionId, d.mSessionId) && d.mTime == 99;
    });
    PELKOArchiveArguments aa{2, a, b, c};
    copy(aa, cloneArchiveArguments, deleteArchiveArguments, [](const auto& s, const auto& d) {
      return eq(s.mProductName, d.mProductName) && eq(s.mArchivePath, d.mArchivePath) &&
             eq(s.mUsageFilePath, d.mUsageFilePath) && d.mArchiveFormat == 2;
    });
    for (auto [code, name] : {std::pair{kPCLI, "CLI"}, std::pair{kPWMI, "WMI"}}) {
      char* n = getInterfaceName(code);
      if (n == nullptr) {
        tally_.note("name NULL");
      } else {
        EXPECT_STREQ(n, name);
        std::free(n);
      }
    }
    char* op = getOperationName(kWRITE);
    if (op == nullptr) {
      tally_.note("name NULL");
    } else {
      EXPECT_STREQ(op, "write");
      std::free(op);
    }
  }

  // One report into `file`; checks the result and what the file holds after.
  // With `clear` a report-and-clear, which releases what it wrote only when
  // it succeeds.
  void report(const char* file, bool append, bool windowed, bool clear = false) {
    const std::string p = path(file);
    bool existed = false;
    const std::string before = readFile(p, &existed);
    PELKOReportArguments request{};
    request.mFormat = kPXML;
    request.mAppend = append;
    request.mOverwrite = !append;
    request.mReportPath = const_cast<char*>(p.c_str());
    if (windowed) {
      request.mFromTime = kWindowFrom;
      request.mToTime = kWindowTo;
    }
    PELKOErrorCode r = clear ? PELKOReportAndClear(&request) : PELKOReport(&request);
    bool exists = false;
    const std::string after = readFile(p, &exists);
    if (tracked_.empty()) {
      EXPECT_EQ(r, PELKO_NULL_ARGUMENT);
      EXPECT_EQ(after, before);
      return;
    }
    if (r == PELKO_REPORT_INSUFFICIENT_MEMORY) {
      tally_.note(clear ? "clear 703" : "report 703");
      if (append) {
        EXPECT_TRUE(after == before && (existed || after.empty())) << file << ": a failed append changed it";
      } else {
        EXPECT_EQ(after, kEmptyReport) << file << ": a failed overwrite must leave the empty document";
      }
      return;
    }
    ASSERT_EQ(r, PELKO_SUCCESS) << file;
    pelkotest::ParsedReport parsed = parseReport(after);
    ASSERT_TRUE(parsed.ok) << file << ": " << parsed.error;
    std::multiset<UseKey> expected = windowed ? accepted(kWindowFrom, kWindowTo) : acceptedAll();
    if (append && !before.empty()) {
      pelkotest::ParsedReport old = parseReport(before);
      ASSERT_TRUE(old.ok) << old.error;
      for (const UseKey& k : keysOf(old.uses)) expected.insert(k);
    }
    EXPECT_EQ(keysOf(parsed.uses), expected) << file;
    if (clear) release(windowed);
  }

  // The model's side of a successful report-and-clear.
  void release(bool windowed) {
    std::vector<Use> kept;
    for (const Use& u : tracked_)
      if (windowed && (u.time < kWindowFrom || u.time > kWindowTo)) kept.push_back(u);
    tracked_ = kept;
  }

  // A limit one above the uses held files one more use; 0 lifts it. Turning
  // collection off releases every use and refuses more; the registrations
  // stay; on again files uses as before.
  void limitAndSwitch() {
    limit_ = tracked_.size() + 1;
    EXPECT_EQ(PELKOSetTrackingLimit(limit_), PELKO_SUCCESS);
    for (const Use& u : kLimited) track(u);
    limit_ = 0;
    EXPECT_EQ(PELKOSetTrackingLimit(0), PELKO_SUCCESS);

    EXPECT_EQ(PELKOSetCollection(false), PELKO_SUCCESS);
    collecting_ = false;
    tracked_.clear();
    track(kUses[0]);
    report("off.xml", false, false);
    for (const Feature& f : {kStorage, kBackup, kZip})
      EXPECT_EQ(isFeatureRegistered(f.code().c_str()), registered_.count(f.code()) > 0) << f.code();
    EXPECT_EQ(PELKOSetCollection(true), PELKO_SUCCESS);
    collecting_ = true;
    for (const Use& u : kUses) track(u);
  }

  void directWindowReport() {
    const std::string p = path("direct.xml");
    FILE* f = std::fopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?><UsageReport>", f);
    PELKOReportArguments request{};
    request.mFromTime = kWindowFrom;
    request.mToTime = kWindowTo;
    PELKOErrorCode r = PELKOTimeBasedReport(f, &request);  // closes f
    if (r == PELKO_REPORT_INSUFFICIENT_MEMORY) {
      tally_.note("direct 703");
      return;
    }
    ASSERT_EQ(r, PELKO_SUCCESS);
    pelkotest::ParsedReport parsed = parseReport(readFile(p));
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(keysOf(parsed.uses), accepted(kWindowFrom, kWindowTo));
  }

  // The scenario with allocation `failAt` failing; returns the number of
  // allocations the operations under the hook made.
  long runScenario(long failAt) {
    clearDir();
    registered_.clear();
    tracked_.clear();
    limit_ = 0;
    collecting_ = true;
    // Files that exist before the reports: an empty report to append to and
    // an older report that overwrite mode replaces.
    EXPECT_TRUE(writeFile(path("append.xml"), kEmptyReport));
    EXPECT_TRUE(writeFile(path("over.xml"),
                          std::string(kEmptyReport)
                              .insert(kEmptyReport.size() - pelkotest::kRootClose.size(),
                                      "<instance><featureCode>old</featureCode><action>read</action>"
                                      "<trackTime>x</trackTime></instance>")));

    const long start = pelkoTestAllocationCount();
    pelkoTestFailAllocation(failAt);

    registerFeature(kStorage, true, false);
    registerFeature(kBackup, false, false);
    registerFeature(kZip, true, false);
    registerFeature(kStorage, true, true);
    lookUp(kStorage);
    lookUp(Feature{"Nobody", "Nothing"});
    for (const Use& u : kUses) track(u);
    track(Use{Feature{"Nope", ""}, kPGUI, kREAD, 1});
    copies();
    report("append.xml", true, false);
    report("over.xml", false, false);
    report("append.xml", true, true);
    report("window.xml", false, true);
    report("fresh.xml", true, false);
    directWindowReport();
    report("clearWindow.xml", false, true, true);
    report("append.xml", true, false);  // what the window left
    limitAndSwitch();
    report("clearFull.xml", true, false, true);
    for (const Use& u : kUses) track(u);

    bool backup = registered_.count(kBackup.code()) > 0;
    EXPECT_EQ(PELKODeRegister(kBackup.code().c_str()), backup ? PELKO_SUCCESS : PELKO_FEATURE_NOT_REGISTERED);
    registered_.erase(kBackup.code());
    EXPECT_EQ(PELKODeRegister("Nope"), PELKO_FEATURE_NOT_REGISTERED);
    struct stat info;
    int size = -1;
    EXPECT_EQ(stat(path("append.xml").c_str(), &info), 0);
    EXPECT_EQ(PELKOUsageGetDataFileSize(path("append.xml").c_str(), &size), PELKO_SUCCESS);
    EXPECT_EQ(size, static_cast<int>(info.st_size / 1000));
    bool fresh = pelkotest::fileExists(path("fresh.xml"));
    EXPECT_EQ(PELKOPurge(path("fresh.xml").c_str()), fresh ? PELKO_SUCCESS : PELKO_PURGE_UNSUCCESSFUL);
    // Whatever failed, the table holds exactly the uses tracking accepted.
    // This report is still under the hook; the failure comes only once, so a
    // second try succeeds when the first met it.
    PELKOReportArguments request{};
    request.mOverwrite = true;
    const std::string finalPath = path("final.xml");
    request.mReportPath = const_cast<char*>(finalPath.c_str());
    PELKOErrorCode r = PELKOReport(&request);
    if (r == PELKO_REPORT_INSUFFICIENT_MEMORY) {
      EXPECT_EQ(readFile(finalPath), kEmptyReport);
      r = PELKOReport(&request);
    }
    EXPECT_EQ(r, PELKO_SUCCESS);
    pelkotest::ParsedReport parsed = parseReport(readFile(finalPath));
    EXPECT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(keysOf(parsed.uses), acceptedAll()) << "the table does not hold exactly the accepted uses";

    EXPECT_EQ(PELKOTerminate(nullptr), PELKO_SUCCESS);
    const long used = pelkoTestAllocationCount() - start;
    pelkoTestFailAllocation(-1);
    EXPECT_EQ(getTrackingTableHead(), nullptr);
    EXPECT_FALSE(isFeatureRegistered(kStorage.code().c_str()));
    EXPECT_EQ(PELKOReport(&request), PELKO_NULL_ARGUMENT);
    return used;
  }

  std::set<std::string> registered_;
  std::vector<Use> tracked_;
  std::size_t limit_ = 0;  // the tracking limit set; 0 none
  bool collecting_ = true;
  Tally tally_;
};

TEST_F(AllocSweep, EveryAllocationFailsOnceWithoutLossOrDamage) {
  pelkotest::Watchdog watchdog("the allocation sweep",
                               std::chrono::seconds(pelkotest::underValgrind() ? 300 : 120));
  // Each run on a thread of its own, so that every operation of the scenario
  // makes a new thread's first call into the library.
  const long swept = pelkotest::sweepAllocationPoints(
      [this](long n) {
        long used = 0;
        std::thread([&] { used = runScenario(n); }).join();
        return used;
      },
      100000);
  // The clean run accepted every use of a registered feature.
  EXPECT_EQ(tracked_.size(), std::size(kUses));
  std::printf("allocation points swept: %ld\n", swept);
  for (const auto& [what, count] : tally_.seen) std::printf("  %-20s %d runs\n", what.c_str(), count);
  // Each kind of operation met a failed allocation at least once.
  for (const char* what : {"register 400", "lookup -1", "getFeatureCode NULL", "track 800", "copy NULL",
                           "name NULL", "report 703", "clear 703", "direct 703"})
    EXPECT_GT(tally_.seen[what], 0) << what << " never met a failed allocation";
}

// The uses of `code` (under kPGUI, read) that the library's table holds.
long heldUses(const std::string& code) {
  PELKOTrackingTableRecord* top = getTrackingTableHead();
  if (top == nullptr) return 0;
  PELKOFeatureTrackingNode* node =
      getFeatureTrackingNode(code.c_str(), kREAD, getInterfaceTrackingTable(kPGUI, top));
  long uses = 0;
  for (PELKOInstanceTrackingNode* n = node != nullptr ? node->mFeatureInstanceTrackingListHead : nullptr;
       n != nullptr; n = n->mNext)
    ++uses;
  return uses;
}

// A new thread's uses, with each allocation failing in turn (the failure
// stays armed to the thread's end): its first use makes the thread's state,
// later ones fill log blocks past the first (a fresh block when the reserve
// is empty), and its end files what it staged. A refused use returns 800 and
// the next one files; nothing is lost, and the thread's state goes with it.
TEST_F(AllocSweep, NewThreadsUsesUnderEveryAllocationFailure) {
  const std::string code = pelkotest::registerFeature("Storage Manager", "Login");
  constexpr int kUses = 3 * 4096;  // three log blocks
  long accepted = 0;
  int firstRefusals = 0, laterRefusals = 0;
  const std::size_t stagesBefore = pelko::stageCount();
  pelkotest::sweepAllocationPoints([&](long n) {
    const long before = pelkoTestAllocationCount();
    std::thread([&] {
      pelkoTestFailAllocation(n);
      PELKOErrorCode last = PELKO_SUCCESS;
      for (int i = 0; i < kUses; ++i) {
        const PELKOErrorCode r = pelkotest::track(code, kPGUI, kREAD, 1000 + i);
        EXPECT_TRUE(r == PELKO_SUCCESS || r == PELKO_FEATURE_TRACKING_UNSUCCESSFUL) << r;
        if (r != PELKO_SUCCESS) {
          EXPECT_EQ(last, PELKO_SUCCESS) << "two refusals under one failed allocation";
          ++(i == 0 ? firstRefusals : laterRefusals);
        }
        accepted += r == PELKO_SUCCESS;
        last = r;
      }
      EXPECT_EQ(last, PELKO_SUCCESS) << "the call after a refused one";
    }).join();
    const long made = pelkoTestAllocationCount() - before;
    pelkoTestFailAllocation(-1);
    EXPECT_EQ(heldUses(code), accepted) << "a use whose tracking returned 0 is missing";
    EXPECT_EQ(pelko::stageCount(), stagesBefore) << "an ended thread's stage is left behind";
    return made;
  });
  EXPECT_GT(firstRefusals, 0) << "no first use met a failed allocation";
  EXPECT_GT(laterRefusals, 0) << "no fresh log block met a failed allocation";
}

// A host's key destructor that tracks in the second round of its thread's
// exit, after the library released the thread's state.
pthread_key_t gLateKey;
std::string gLateCode;
PELKOErrorCode gLateResult = PELKO_GENERIC_FAILURE;
void trackLate(void* round) {
  if (round == nullptr) return;
  if (reinterpret_cast<std::uintptr_t>(round) == 1) {
    pthread_setspecific(gLateKey, reinterpret_cast<void*>(2));  // one more round
    return;
  }
  gLateResult = pelkotest::track(gLateCode, kPGUI, kREAD, 2000);
}

// Tracking from an exit handler after the thread's state was released files
// the use and builds nothing that outlives the thread (the sanitizer and
// valgrind runs check for leaks), also when each of its allocations fails.
TEST_F(AllocSweep, TrackingFromAnExitHandlerAfterTheThreadsStateWasReleased) {
  gLateCode = pelkotest::registerFeature("Storage Manager", "Late");
  ASSERT_EQ(pthread_key_create(&gLateKey, trackLate), 0);
  long accepted = 0;
  const std::size_t stagesBefore = pelko::stageCount();
  pelkotest::sweepAllocationPoints([&](long n) {
    const long before = pelkoTestAllocationCount();
    std::thread([&] {
      ASSERT_EQ(pelkotest::track(gLateCode, kPGUI, kREAD, 1000), PELKO_SUCCESS);
      ++accepted;
      pthread_setspecific(gLateKey, reinterpret_cast<void*>(1));
      pelkoTestFailAllocation(n);  // armed through the thread's end
    }).join();
    const long made = pelkoTestAllocationCount() - before;
    pelkoTestFailAllocation(-1);
    EXPECT_TRUE(gLateResult == PELKO_SUCCESS || gLateResult == PELKO_FEATURE_TRACKING_UNSUCCESSFUL)
        << gLateResult;
    accepted += gLateResult == PELKO_SUCCESS;
    EXPECT_EQ(heldUses(gLateCode), accepted);
    EXPECT_EQ(pelko::stageCount(), stagesBefore) << "tracking after the release built a stage";
    return made;
  });
  EXPECT_GT(accepted, 0);
  pthread_key_delete(gLateKey);
}

}  // namespace
