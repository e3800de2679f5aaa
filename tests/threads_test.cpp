// Many threads in the library at once: tracking, registering, deregistering,
// looking up and reporting side by side. Every report written meanwhile must
// be a well-formed document of one consistent table, and the last full report
// must hold exactly the uses whose tracking returned PELKO_SUCCESS. The suite
// is built with ThreadSanitizer as well; there it proves the library free of
// data races, and any deadlock stops it at the ctest timeout.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "pelkoAPIs.h"
#include "testSupport.h"

namespace {

using pelkotest::elementChildren;
using pelkotest::nodeName;
using pelkotest::nodeText;

constexpr int kThreads = 8;

// Valgrind runs the suite too, one thread at a time; there a quarter of the
// work keeps it quick.
int scaled(int steps) { return pelkotest::underValgrind() ? steps / 4 : steps; }
constexpr time_t kFirstTime = 1'697'328'000;  // 2023-10-15 00:00:00 UTC
constexpr time_t kSpan = 30 * 86'400;

// Uses per (feature code, interface name as interfaceKey() gives it, action
// name).
using Key = std::tuple<std::string, std::string, std::string>;
using Counts = std::map<Key, long>;

Key keyOf(const std::string& code, int interfaceCode, int op) {
  return {code, pelkotest::interfaceKey(interfaceCode), op == kREAD ? "read" : "write"};
}

long total(const Counts& c) {
  long n = 0;
  for (const auto& [key, uses] : c) n += uses;
  return n;
}

void add(Counts& into, const Counts& from) {
  for (const auto& [key, uses] : from) into[key] += uses;
}

enum class Shape { kFull, kWindow };

// The uses a report file holds, as the support module's strict reader finds
// them; nullopt when the file is missing, is no well-formed usage report, or
// is not shaped as `shape` says (a window report holds instances only).
std::optional<Counts> readReport(const std::string& path, Shape shape, std::string* why) {
  std::optional<std::string> bytes = pelkotest::readFileIfAny(path);
  if (!bytes) return *why = "unreadable", std::nullopt;
  const pelkotest::ParsedReport parsed = pelkotest::parseReport(*bytes);
  if (!parsed.ok) return *why = parsed.error, std::nullopt;
  Counts counts;
  for (const pelkotest::ReportedUse& u : parsed.uses) {
    if (shape == Shape::kWindow && u.group != "instance")
      return *why = "unexpected element " + u.group, std::nullopt;
    ++counts[{u.featureCode, u.interface, u.action}];
  }
  return counts;
}

struct Feature {
  std::string app;
  std::string name;
  std::string code() const { return app + name; }
};

PELKOErrorCode registerFeature(const Feature& f) {
  PELKOFeatureObject object{const_cast<char*>(f.name.c_str()), const_cast<char*>(f.app.c_str())};
  return PELKORegister(&object, nullptr);
}

using pelkotest::track;

class ThreadsTest : public pelkotest::LibraryTest {
 protected:
  void SetUp() override {
    xmlInitParser();  // before any thread parses
    pelkotest::LibraryTest::SetUp();
    for (int i = 0; i < 12; ++i)
      stable_.push_back({i % 2 ? "Console" : "Agent", "Stable" + std::to_string(i)});
    for (int i = 0; i < 8; ++i) churn_.push_back({"Churn", "Feature" + std::to_string(i)});
    for (const Feature& f : stable_) ASSERT_EQ(registerFeature(f), PELKO_SUCCESS);
  }
  // Writes a report of everything (or of the window [from, to]) into a fresh
  // file and checks that it holds exactly `expected`.
  void expectReportHolds(const Counts& expected, time_t from = 0, time_t to = 0) {
    PELKOReportArguments args{};
    args.mFormat = kPXML;
    args.mOverwrite = true;
    std::string last = path("last.xml");
    args.mReportPath = last.data();
    args.mFromTime = from;
    args.mToTime = to;
    ASSERT_EQ(PELKOReport(&args), PELKO_SUCCESS);
    std::string why;
    std::optional<Counts> held = readReport(last, from == 0 && to == 0 ? Shape::kFull : Shape::kWindow, &why);
    ASSERT_TRUE(held) << why;
    EXPECT_EQ(*held, expected);
  }

  std::vector<Feature> stable_;  // registered throughout
  std::vector<Feature> churn_;   // registered and deregistered by the threads
};

// What one thread did and saw.
struct Tally {
  Counts filed;                     // uses whose tracking returned 0
  std::vector<std::string> errors;  // the first few problems
  int reportsChecked = 0;
  void fail(const std::string& what) {
    if (errors.size() < 5) errors.push_back(what);
  }
};

TEST_F(ThreadsTest, LastReportHoldsExactlyTheUsesTrackedFromEightThreads) {
  pelkotest::ZoneGuard utc("UTC");  // the spliced report's times are read back below
  std::atomic<long> started{0};     // tracking calls begun
  std::atomic<long> succeeded{0};   // tracking calls that returned 0 and were counted
  const std::string shared = path("shared.xml");
  std::vector<Tally> tallies(kThreads);
  const int steps = scaled(2400), reportEvery = steps / 6;  // six reports per thread

  auto worker = [&](int id) {
    Tally& tally = tallies[static_cast<std::size_t>(id)];
    std::mt19937 random(1000u + static_cast<unsigned>(id));
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    const std::string own = path("report" + std::to_string(id) + ".xml");
    for (int step = 0; step < steps && tally.errors.empty(); ++step) {
      const std::size_t what = pick(1000);
      if (step % reportEvery == reportEvery - 1) {
        // A report of one of four kinds. Every use it holds was begun before
        // it ended, and every use counted before it began is in it.
        const int kind = step / reportEvery % 4;
        const long before = succeeded.load();
        PELKOReportArguments args{};
        args.mFormat = kPXML;
        args.mOverwrite = kind != 3;
        args.mAppend = kind == 3;
        std::string path = kind == 3 ? shared : own;
        args.mReportPath = path.data();
        if (kind == 1) args.mFromTime = 1, args.mToTime = kFirstTime + kSpan;  // every use
        if (kind == 3) args.mFromTime = kFirstTime, args.mToTime = kFirstTime + 3600;
        PELKOErrorCode result;
        if (kind == 2) {
          // The stream form: the caller writes the document's start.
          FILE* f = std::fopen(path.c_str(), "w");
          if (f == nullptr) return tally.fail("cannot open " + path);
          std::fputs("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?><UsageReport>", f);
          args.mFromTime = 1, args.mToTime = kFirstTime + kSpan;
          result = PELKOTimeBasedReport(f, &args);
        } else {
          result = PELKOReport(&args);
        }
        const long after = started.load();
        if (result == PELKO_NULL_ARGUMENT && before == 0) continue;  // nothing tracked yet
        if (result != PELKO_SUCCESS) {
          tally.fail("report kind " + std::to_string(kind) + " returned " + std::to_string(result));
          continue;
        }
        if (kind == 3) continue;  // checked once all threads are done
        std::string why;
        std::optional<Counts> counts = readReport(path, kind == 0 ? Shape::kFull : Shape::kWindow, &why);
        if (!counts) {
          tally.fail("report kind " + std::to_string(kind) + ": " + why);
          continue;
        }
        const long uses = total(*counts);
        if (uses < before || uses > after)
          tally.fail("report of " + std::to_string(uses) + " uses outside [" + std::to_string(before) + ", " +
                     std::to_string(after) + "]");
        ++tally.reportsChecked;
      } else if (what < 700) {
        const bool stable = pick(10) < 7;
        const std::string code =
            stable ? stable_[pick(stable_.size())].code() : churn_[pick(churn_.size())].code();
        const int in = static_cast<int>(pick(5)), op = static_cast<int>(pick(2));
        ++started;
        PELKOErrorCode r = track(code, in, op, kFirstTime + static_cast<time_t>(pick(kSpan)));
        if (r == PELKO_SUCCESS) {
          ++tally.filed[keyOf(code, in, op)];
          ++succeeded;
        } else if (stable || r != PELKO_FEATURE_NOT_REGISTERED) {
          tally.fail("tracking " + code + " returned " + std::to_string(r));
        }
      } else if (what < 800) {
        const Feature& f = churn_[pick(churn_.size())];
        if (pick(2)) {
          PELKOErrorCode r = registerFeature(f);
          if (r != PELKO_SUCCESS && r != PELKO_FEATURE_ALREADY_REGISTERED)
            tally.fail("registering " + f.code() + " returned " + std::to_string(r));
        } else {
          PELKOErrorCode r = PELKODeRegister(f.code().c_str());
          if (r != PELKO_SUCCESS && r != PELKO_FEATURE_NOT_REGISTERED)
            tally.fail("deregistering " + f.code() + " returned " + std::to_string(r));
        }
      } else {
        const Feature& s = stable_[pick(stable_.size())];
        const Feature& c = churn_[pick(churn_.size())];
        if (!isFeatureRegistered(s.code().c_str())) tally.fail(s.code() + " not registered");
        char* app = nullptr;
        if (PELKOGetAppName(s.code().c_str(), &app) != PELKO_SUCCESS || app == nullptr || s.app != app)
          tally.fail("application name of " + s.code());
        std::free(app);
        app = nullptr;
        PELKOErrorCode r = PELKOGetAppName(c.code().c_str(), &app);
        if (!(r == PELKO_SUCCESS && app != nullptr && c.app == app) && r != PELKO_FEATURE_NOT_REGISTERED)
          tally.fail("application name of " + c.code());
        std::free(app);
        PELKOFeatureObject names{const_cast<char*>(s.name.c_str()), const_cast<char*>(s.app.c_str())};
        char* code = nullptr;
        if (PELKOGetFeatureCodeFromRegistrar(&names, &code) != PELKO_SUCCESS || code == nullptr ||
            s.code() != code)
          tally.fail("feature code of " + s.code());
        std::free(code);
      }
    }
  };

  std::vector<std::thread> threads;
  for (int id = 0; id < kThreads; ++id) threads.emplace_back(worker, id);
  for (std::thread& t : threads) t.join();

  Counts filed;
  int reportsChecked = 0;
  for (int id = 0; id < kThreads; ++id) {
    const Tally& t = tallies[static_cast<std::size_t>(id)];
    for (const std::string& e : t.errors) ADD_FAILURE() << "thread " << id << ": " << e;
    add(filed, t.filed);
    reportsChecked += t.reportsChecked;
  }
  EXPECT_EQ(total(filed), succeeded.load());
  EXPECT_GT(total(filed), steps * kThreads * 2 / 5);
  EXPECT_GE(reportsChecked, 3 * kThreads);

  // The last full report and a window over all times hold exactly the uses
  // that were filed.
  expectReportHolds(filed);
  expectReportHolds(filed, 1, kFirstTime + kSpan);
  ASSERT_FALSE(HasFatalFailure());

  // The appended reports spliced into one document: one root, and only uses
  // of the first hour, of keys that were filed.
  std::string why;
  std::optional<Counts> spliced = readReport(shared, Shape::kWindow, &why);
  ASSERT_TRUE(spliced) << why;
  EXPECT_FALSE(spliced->empty());
  for (const auto& [key, uses] : *spliced) EXPECT_EQ(filed.count(key), 1u) << std::get<0>(key);
  pelkotest::XmlDoc doc = pelkotest::parseXml(pelkotest::readFile(shared));
  for (const xmlNode* instance : elementChildren(xmlDocGetRootElement(doc.get()))) {
    struct tm t {};
    const std::string text = nodeText(elementChildren(instance).back());
    ASSERT_NE(strptime(text.c_str(), "%a %b %d %H:%M:%S %Y", &t), nullptr) << text;
    const time_t when = timegm(&t);
    EXPECT_GE(when, kFirstTime) << text;
    EXPECT_LE(when, kFirstTime + 3600) << text;
  }
}

// Threads track many log blocks' worth of uses each while another thread
// folds again and again: the fold reads each log as its thread writes it,
// hands filed blocks back and tops the reserves up, all without a lock the
// trackers take. Every use whose tracking returned 0 is filed exactly once,
// in each thread's order.
TEST_F(ThreadsTest, FoldsRunWhileThreadsFillLogBlocks) {
  constexpr int kTrackers = 4;
  const int uses = scaled(6 * 4096);  // six log blocks a thread
  std::atomic<int> running{kTrackers}, halfway{0};
  std::atomic<bool> foldedHalfFilled{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kTrackers; ++t)
    threads.emplace_back([&, t] {
      const std::string code = stable_[static_cast<std::size_t>(t)].code();
      for (int i = 0; i < uses; ++i) {
        if (track(code, kPGUI, kREAD, kFirstTime + i) != PELKO_SUCCESS) ADD_FAILURE() << "use " << i;
        // Halfway, each tracker waits for a fold that began after every
        // tracker got there, so that a fold meets half-filled logs however
        // the threads are scheduled (under valgrind they run one at a time).
        if (i == uses / 2) {
          ++halfway;
          while (!foldedHalfFilled.load()) std::this_thread::yield();
        }
      }
      --running;
    });
  while (running.load() > 0) {
    const bool allHalfway = halfway.load() == kTrackers;
    getTrackingTableHead();  // folds what the trackers published so far
    if (allHalfway) foldedHalfFilled = true;
  }
  for (std::thread& thread : threads) thread.join();
  PELKOInterfaceTrackingTableRecord* record = getInterfaceTrackingTable(kPGUI, getTrackingTableHead());
  ASSERT_NE(record, nullptr);
  for (int t = 0; t < kTrackers; ++t) {
    const std::string code = stable_[static_cast<std::size_t>(t)].code();
    PELKOFeatureTrackingNode* node = getFeatureTrackingNode(code.c_str(), kREAD, record);
    ASSERT_NE(node, nullptr) << code;
    // Newest first: the times count down from the last use.
    time_t expected = kFirstTime + uses - 1;
    long held = 0;
    for (PELKOInstanceTrackingNode* n = node->mFeatureInstanceTrackingListHead; n != nullptr;
         n = n->mNext, ++held)
      if (n->mTime != expected--) {
        ADD_FAILURE() << code << ": use " << held << " out of order";
        break;
      }
    EXPECT_EQ(held, uses) << code;
  }
}

// The uses an instance list holds.
long listLength(const PELKOInstanceTrackingNode* n) {
  long uses = 0;
  for (; n != nullptr; n = n->mNext) ++uses;
  return uses;
}

// Runs `body` on a thread that stays alive until `check` has run on this
// one, so that what it tracked is still in its own stage (a thread's end
// folds it).
void whileThreadLives(const std::function<void()>& body, const std::function<void()>& check) {
  std::promise<void> tracked, checked;
  std::thread thread([&] {
    body();
    tracked.set_value();
    checked.get_future().wait();
  });
  tracked.get_future().wait();
  check();
  checked.set_value();
  thread.join();
}

// Every operation that hands out the library's nodes or tells what its lists
// hold shows the uses whose tracking returned before the call, tracked by
// this thread or by another one still running, even when the caller holds
// the records from before those uses.
TEST_F(ThreadsTest, NodeOperationsShowEveryUseTrackedBefore) {
  const std::string seed = stable_[0].code(), fresh = stable_[1].code();
  struct Case {
    const char* name;
    // Given the top record and the seed's interface record from before the
    // new uses, true when the operation shows them.
    bool (*shows)(PELKOTrackingTableRecord*, PELKOInterfaceTrackingTableRecord*, const std::string&,
                  const std::string&);
  };
  const Case cases[] = {
      {"getTrackingTableHead",
       [](PELKOTrackingTableRecord*, PELKOInterfaceTrackingTableRecord*, const std::string& s,
          const std::string&) {
         PELKOTrackingTableRecord* top = getTrackingTableHead();
         PELKOInterfaceTrackingTableRecord* r = top->mInterfaceTrackingTableListHead;
         for (; r != nullptr && r->mInterfaceCode != kPGUI; r = r->mNext) {
         }
         PELKOFeatureTrackingNode* n = r->mFeatureTrackingTableHead;
         for (; n != nullptr && (s != n->mFeatureCode || n->opCode != kREAD); n = n->mNext) {
         }
         return n != nullptr && listLength(n->mFeatureInstanceTrackingListHead) == 2;
       }},
      {"getInterfaceTrackingTable",
       [](PELKOTrackingTableRecord* top, PELKOInterfaceTrackingTableRecord*, const std::string& s,
          const std::string&) {
         PELKOInterfaceTrackingTableRecord* r = getInterfaceTrackingTable(kPGUI, top);
         PELKOFeatureTrackingNode* n = r->mFeatureTrackingTableHead;
         for (; n != nullptr && (s != n->mFeatureCode || n->opCode != kREAD); n = n->mNext) {
         }
         return n != nullptr && listLength(n->mFeatureInstanceTrackingListHead) == 2;
       }},
      {"getFeatureTrackingNode",
       [](PELKOTrackingTableRecord*, PELKOInterfaceTrackingTableRecord* r, const std::string& s,
          const std::string&) {
         PELKOFeatureTrackingNode* n = getFeatureTrackingNode(s.c_str(), kREAD, r);
         return n != nullptr && listLength(n->mFeatureInstanceTrackingListHead) == 2;
       }},
      {"isFeatureTrackingNodePresentInInterfaceTrackingTable",
       [](PELKOTrackingTableRecord*, PELKOInterfaceTrackingTableRecord* r, const std::string&,
          const std::string& f) {
         return isFeatureTrackingNodePresentInInterfaceTrackingTable(f.c_str(), kREAD, r);
       }},
      {"isInterfaceNodePresentInTrackingTable",
       [](PELKOTrackingTableRecord* top, PELKOInterfaceTrackingTableRecord*, const std::string&,
          const std::string&) { return isInterfaceNodePresentInTrackingTable(kPCLI, top); }},
  };
  for (const Case& c : cases)
    for (const bool otherThread : {false, true}) {
      SCOPED_TRACE(std::string(c.name) +
                   (otherThread ? ", another thread tracking" : ", this thread tracking"));
      ASSERT_EQ(cleanTrackingData(), PELKO_SUCCESS);
      ASSERT_EQ(track(seed, kPGUI, kREAD, kFirstTime), PELKO_SUCCESS);
      PELKOTrackingTableRecord* top = getTrackingTableHead();
      ASSERT_NE(top, nullptr);
      PELKOInterfaceTrackingTableRecord* record = getInterfaceTrackingTable(kPGUI, top);
      ASSERT_NE(record, nullptr);
      auto newUses = [&] {
        EXPECT_EQ(track(seed, kPGUI, kREAD, kFirstTime + 1), PELKO_SUCCESS);
        EXPECT_EQ(track(fresh, kPGUI, kREAD, kFirstTime + 2), PELKO_SUCCESS);
        EXPECT_EQ(track(seed, kPCLI, kREAD, kFirstTime + 3), PELKO_SUCCESS);
      };
      auto check = [&] { EXPECT_TRUE(c.shows(top, record, seed, fresh)); };
      if (otherThread) {
        whileThreadLives(newUses, check);
      } else {
        newUses();
        check();
      }
    }
}

// Clearing, re-initialising and re-registering race with tracking and
// reporting; afterwards the library files uses exactly as on a fresh start.
TEST_F(ThreadsTest, LifecycleCallsRaceWithTrackingAndReports) {
  std::atomic<bool> stop{false};
  std::vector<std::string> errors;
  std::mutex errorsLock;
  auto fail = [&](const std::string& e) {
    std::lock_guard<std::mutex> lock(errorsLock);
    if (errors.size() < 10) errors.push_back(e);
  };

  std::vector<std::thread> threads;
  for (int id = 0; id < 5; ++id)
    threads.emplace_back([&, id] {
      std::mt19937 random(77u + static_cast<unsigned>(id));
      for (int i = 0, uses = scaled(3000); i < uses; ++i) {
        const Feature& f = stable_[random() % stable_.size()];
        PELKOErrorCode r = track(f.code(), static_cast<int>(random() % 5), static_cast<int>(random() % 2),
                                 kFirstTime + static_cast<time_t>(random() % kSpan));
        if (r != PELKO_SUCCESS && r != PELKO_FEATURE_NOT_REGISTERED)
          fail("tracking returned " + std::to_string(r));
      }
    });
  threads.emplace_back([&] {  // lifecycle
    for (int i = 0; !stop.load(); ++i) {
      switch (i % 4) {
        case 0:
          cleanTrackingData();
          break;
        case 1:
          initializeTrackingData();
          break;
        case 2:
          PELKOInitialize(nullptr);
          break;
        default:
          PELKOTerminate(nullptr);
          break;
      }
      for (const Feature& f : stable_) {
        PELKOErrorCode r = registerFeature(f);
        if (r != PELKO_SUCCESS && r != PELKO_FEATURE_ALREADY_REGISTERED)
          fail("registering returned " + std::to_string(r));
      }
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {  // reports
    const std::string path = this->path("racing.xml");
    while (!stop.load()) {
      PELKOReportArguments args{};
      args.mFormat = kPXML;
      args.mOverwrite = true;
      args.mReportPath = const_cast<char*>(path.c_str());
      PELKOErrorCode r = PELKOReport(&args);
      if (r == PELKO_NULL_ARGUMENT) continue;  // the table was empty just then
      std::string why;
      if (r != PELKO_SUCCESS)
        fail("report returned " + std::to_string(r));
      else if (!readReport(path, Shape::kFull, &why))
        fail("report: " + why);
    }
  });
  for (int id = 0; id < 5; ++id) threads[static_cast<std::size_t>(id)].join();
  stop = true;
  for (std::size_t i = 5; i < threads.size(); ++i) threads[i].join();
  for (const std::string& e : errors) ADD_FAILURE() << e;

  // From a cleared table, every key is filed once into a node of its own.
  ASSERT_EQ(cleanTrackingData(), PELKO_SUCCESS);
  Counts expected;
  for (const Feature& f : stable_) {
    PELKOErrorCode r = registerFeature(f);
    ASSERT_TRUE(r == PELKO_SUCCESS || r == PELKO_FEATURE_ALREADY_REGISTERED) << r;
    for (int in = 0; in < 5; ++in)
      for (int op = 0; op < 2; ++op) {
        ASSERT_EQ(track(f.code(), in, op, kFirstTime), PELKO_SUCCESS);
        ASSERT_EQ(track(f.code(), in, op, kFirstTime + 1), PELKO_SUCCESS);
        expected[keyOf(f.code(), in, op)] = 2;
      }
  }
  int interfaces = 0, nodes = 0;
  for (auto* r = getTrackingTableHead()->mInterfaceTrackingTableListHead; r != nullptr;
       r = r->mNext, ++interfaces)
    for (auto* n = r->mFeatureTrackingTableHead; n != nullptr; n = n->mNext) ++nodes;
  EXPECT_EQ(interfaces, 5);
  EXPECT_EQ(nodes, static_cast<int>(stable_.size()) * 10);

  expectReportHolds(expected);
}

}  // namespace
