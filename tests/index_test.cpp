// The lookups by code (registration tests, application names, the feature
// node a use is filed into) against a plain reference model: after every kind
// of change the lists that getTrackingTableHead exposes, walked linearly, and
// every lookup must agree with the model. Failed allocations are injected at
// every point of each change.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "alloc.h"
#include "codeIndex.h"
#include "pelkoAPIs.h"
#include "testSupport.h"

namespace {

struct Names {
  std::string app;
  std::string feature;
  std::string code() const { return app + feature; }
};

// What the library should hold: the registrations by code, and the tracking
// table with every list kept oldest first (the library's lists read newest
// first, so the walk compares them in reverse).
struct Model {
  struct Feature {
    std::string code;
    int op;
    std::vector<time_t> times;
  };
  struct Interface {
    int code;
    std::vector<Feature> features;
  };

  std::map<std::string, Names> registered;
  std::vector<Interface> table;

  PELKOErrorCode expectedRegister(const Names& n) const {
    return registered.count(n.code()) ? PELKO_FEATURE_ALREADY_REGISTERED : PELKO_SUCCESS;
  }
  PELKOErrorCode expectedDeRegister(const std::string& code) const {
    return registered.count(code) ? PELKO_SUCCESS : PELKO_FEATURE_NOT_REGISTERED;
  }
  PELKOErrorCode expectedTrack(const std::string& code) const {
    return registered.count(code) ? PELKO_SUCCESS : PELKO_FEATURE_NOT_REGISTERED;
  }

  void track(const std::string& code, int interfaceCode, int op, time_t t) {
    auto in =
        std::find_if(table.begin(), table.end(), [&](const Interface& i) { return i.code == interfaceCode; });
    if (in == table.end()) in = table.insert(table.end(), Interface{interfaceCode, {}});
    auto f = std::find_if(in->features.begin(), in->features.end(),
                          [&](const Feature& x) { return x.code == code && x.op == op; });
    if (f == in->features.end()) f = in->features.insert(in->features.end(), Feature{code, op, {}});
    f->times.push_back(t);
  }
};

// The library's tracking table as the model's text, walked through the
// public node layout; also checks that no key occurs twice in it.
std::string walkTable(std::string* duplicateKeys) {
  std::ostringstream out;
  std::set<int> interfaces;
  std::set<std::pair<std::string, int>> features;
  const PELKOTrackingTableRecord* head = getTrackingTableHead();
  if (head != nullptr && head->mNext != nullptr) *duplicateKeys += "second top record;";
  for (const PELKOTrackingTableRecord* top = head; top != nullptr; top = top->mNext)
    for (auto* r = top->mInterfaceTrackingTableListHead; r != nullptr; r = r->mNext) {
      if (!interfaces.insert(r->mInterfaceCode).second)
        *duplicateKeys += "interface " + std::to_string(r->mInterfaceCode) + ";";
      features.clear();
      out << "[" << r->mInterfaceCode;
      for (auto* n = r->mFeatureTrackingTableHead; n != nullptr; n = n->mNext) {
        if (!features.insert({n->mFeatureCode, n->opCode}).second)
          *duplicateKeys += std::string("feature ") + n->mFeatureCode + "/" + std::to_string(n->opCode) + ";";
        out << " (" << n->mFeatureCode << "/" << n->opCode << ":";
        for (auto* i = n->mFeatureInstanceTrackingListHead; i != nullptr; i = i->mNext)
          out << " " << i->mTime;
        out << ")";
      }
      out << "]";
    }
  return out.str();
}

std::string modelTable(const Model& m) {
  std::ostringstream out;
  for (auto in = m.table.rbegin(); in != m.table.rend(); ++in) {
    out << "[" << in->code;
    for (auto f = in->features.rbegin(); f != in->features.rend(); ++f) {
      out << " (" << f->code << "/" << f->op << ":";
      for (auto t = f->times.rbegin(); t != f->times.rend(); ++t) out << " " << *t;
      out << ")";
    }
    out << "]";
  }
  return out.str();
}

// Every lookup of every name pair of `universe` against the model.
void expectRegistry(const Model& m, const std::vector<Names>& universe, const std::string& context) {
  for (const Names& n : universe) {
    const std::string code = n.code();
    auto reg = m.registered.find(code);
    const bool isRegistered = reg != m.registered.end();
    EXPECT_EQ(isFeatureRegistered(code.c_str()), isRegistered) << code << " after " << context;

    char* app = nullptr;
    EXPECT_EQ(PELKOGetAppName(code.c_str(), &app),
              isRegistered ? PELKO_SUCCESS : PELKO_FEATURE_NOT_REGISTERED)
        << code << " after " << context;
    if (isRegistered && app != nullptr) {
      EXPECT_EQ(std::string(app), reg->second.app) << code << " after " << context;
    }
    if (!isRegistered) {
      EXPECT_EQ(app, nullptr) << code << " after " << context;
    }
    std::free(app);

    // The names lookup finds only the pair that was registered, not another
    // pair that forms the same code.
    PELKOFeatureObject object{const_cast<char*>(n.feature.c_str()), const_cast<char*>(n.app.c_str())};
    const bool exact = isRegistered && reg->second.app == n.app && reg->second.feature == n.feature;
    char* found = nullptr;
    EXPECT_EQ(PELKOGetFeatureCodeFromRegistrar(&object, &found),
              exact ? PELKO_SUCCESS : PELKO_FEATURE_NOT_REGISTERED)
        << n.app << " / " << n.feature << " after " << context;
    if (exact && found != nullptr) {
      EXPECT_EQ(std::string(found), code);
    }
    std::free(found);
  }
}

void expectAgrees(const Model& m, const std::vector<Names>& universe, const std::string& context) {
  std::string duplicates;
  EXPECT_EQ(walkTable(&duplicates), modelTable(m)) << "after " << context;
  EXPECT_EQ(duplicates, "") << "after " << context;
  expectRegistry(m, universe, context);
}

PELKOErrorCode registerNames(const Names& n, char** out = nullptr) {
  PELKOFeatureObject object{const_cast<char*>(n.feature.c_str()), const_cast<char*>(n.app.c_str())};
  return PELKORegister(&object, out);
}

using pelkotest::track;

class IndexTest : public pelkotest::LibraryTest {
 protected:
  // Registers and records the registration in the model.
  void registerBoth(const Names& n) {
    ASSERT_EQ(registerNames(n), PELKO_SUCCESS) << n.code();
    model_.registered[n.code()] = n;
  }
  void deRegisterBoth(const std::string& code) {
    ASSERT_EQ(PELKODeRegister(code.c_str()), model_.expectedDeRegister(code)) << code;
    model_.registered.erase(code);
  }
  void trackBoth(const std::string& code, int interfaceCode, int op, time_t t) {
    PELKOErrorCode expected = model_.expectedTrack(code);
    ASSERT_EQ(track(code, interfaceCode, op, t), expected) << code;
    if (expected == PELKO_SUCCESS) model_.track(code, interfaceCode, op, t);
  }

  Model model_;
};

// Pairs whose codes collide on purpose: ("A", "BC") and ("AB", "C") both form
// "ABC", ("Tool", "2Open") and ("Tool2", "Open") both form "Tool2Open".
const std::vector<Names> kUniverse = {
    {"A", "BC"},      {"AB", "C"},      {"A", "B"},      {"Tool", "2Open"}, {"Tool2", "Open"},
    {"Tool", "Open"}, {"Tool", "Save"}, {"Net", "Scan"}, {"Net", ""},       {"", "Bare"},
    {"Grid", "Cell"}, {"Grid", "Row"},  {"Ä", "ß"},      {"x", "y"},        {"Storage", "Manager"},
};

TEST_F(IndexTest, DeregisteringAtAnyPositionKeepsTheOthersFound) {
  // The registry list reads newest first: d c b a. Every order of removal
  // takes registrations from the front, the middle and the end of it.
  const std::vector<Names> four = {{"A", "B"}, {"Tool", "Open"}, {"Net", "Scan"}, {"Grid", "Cell"}};
  std::vector<int> order = {0, 1, 2, 3};
  do {
    ASSERT_EQ(PELKOInitialize(nullptr), PELKO_SUCCESS);
    model_ = Model{};
    for (const Names& n : four) registerBoth(n);
    std::string context = "removing";
    for (int i : order) {
      deRegisterBoth(four[static_cast<std::size_t>(i)].code());
      context += " " + four[static_cast<std::size_t>(i)].code();
      expectRegistry(model_, four, context);
      // A registration made after a removal goes to the front again and is
      // removable like the others.
      registerBoth({"Late", context});
      expectRegistry(model_, {{"Late", context}}, context);
      deRegisterBoth("Late" + context);
    }
    EXPECT_EQ(PELKODeRegister("AB"), PELKO_FEATURE_NOT_REGISTERED);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(IndexTest, ReRegisteredCodeFilesIntoItsExistingNodes) {
  registerBoth({"A", "BC"});
  trackBoth("ABC", kPGUI, kREAD, 1);
  trackBoth("ABC", kPCLI, kWRITE, 2);
  deRegisterBoth("ABC");
  trackBoth("ABC", kPGUI, kREAD, 3);  // 501: the nodes stay, nothing is filed
  expectAgrees(model_, kUniverse, "deregistration with nodes in the table");

  // The same code comes back under other names; its uses land in the nodes
  // tracked before, and no second interface record or feature node appears.
  registerBoth({"AB", "C"});
  trackBoth("ABC", kPGUI, kREAD, 4);
  trackBoth("ABC", kPCLI, kWRITE, 5);
  trackBoth("ABC", kPCLI, kREAD, 6);
  expectAgrees(model_, kUniverse, "re-registration");

  char* app = nullptr;
  ASSERT_EQ(PELKOGetAppName("ABC", &app), PELKO_SUCCESS);
  EXPECT_STREQ(app, "AB");
  std::free(app);
}

TEST_F(IndexTest, LifecycleCallsLeaveIndexAndListsInStep) {
  struct Step {
    const char* name;
    std::function<void()> call;
    bool keepsRegistry;
    bool keepsTable;
  };
  const std::vector<Step> steps = {
      {"cleanTrackingData", [] { cleanTrackingData(); }, true, false},
      {"initializeTrackingData", [] { initializeTrackingData(); }, true, false},
      {"initializeFeatureRegister", [] { initializeFeatureRegister(); }, false, true},
      {"terminateFeatureRegister", [] { terminateFeatureRegister(); }, false, true},
      {"PELKOTerminate", [] { PELKOTerminate(nullptr); }, false, false},
      {"PELKOInitialize", [] { PELKOInitialize(nullptr); }, false, false},
  };
  for (const Step& step : steps) {
    ASSERT_EQ(PELKOInitialize(nullptr), PELKO_SUCCESS);
    model_ = Model{};
    registerBoth({"Tool", "Open"});
    registerBoth({"Net", "Scan"});
    trackBoth("ToolOpen", kPGUI, kREAD, 10);
    trackBoth("NetScan", kPSNMP, kWRITE, 11);
    deRegisterBoth("NetScan");  // a code held by the table alone

    step.call();
    if (!step.keepsRegistry) model_.registered.clear();
    if (!step.keepsTable) model_.table.clear();
    expectAgrees(model_, kUniverse, step.name);

    // Afterwards every code works again from the state the call left.
    if (!model_.registered.count("ToolOpen")) registerBoth({"Tool", "Open"});
    registerBoth({"Net", "Scan"});
    trackBoth("ToolOpen", kPGUI, kREAD, 20);
    trackBoth("NetScan", kPSNMP, kWRITE, 21);
    trackBoth("NetScan", kPNONE, kREAD, 22);
    expectAgrees(model_, kUniverse, std::string("tracking after ") + step.name);
  }
}

// Runs `change` with allocation N failing, for N = 0, 1, ... until it
// succeeds. Each failing run must return `failure` and leave lists and
// lookups exactly as they were; the succeeding run must give `success` and
// the model that `apply` makes.
class AllocationSweep : public IndexTest {
 protected:
  void sweep(const char* name, const std::function<void()>& prepare,
             const std::function<PELKOErrorCode()>& change, PELKOErrorCode failure,
             const std::function<void(Model&)>& apply, bool allocates = true) {
    SCOPED_TRACE(name);
    const long failures = pelkotest::sweepAllocations(
        [&] {
          ASSERT_EQ(PELKOInitialize(nullptr), PELKO_SUCCESS);
          model_ = Model{};
          prepare();
        },
        change,
        [&](PELKOErrorCode result) {
          EXPECT_EQ(result, failure);
          expectAgrees(model_, kUniverse, "a failed change");
        },
        [&](PELKOErrorCode result) {
          ASSERT_EQ(result, PELKO_SUCCESS);
          apply(model_);
          expectAgrees(model_, kUniverse, "a clean change");
        },
        100);
    if (allocates) {
      EXPECT_GT(failures, 0) << name << ": no allocation was ever made to fail";
    } else {
      EXPECT_EQ(failures, 0) << name << ": allocated";
    }
  }
};

TEST_F(AllocationSweep, EveryChangeSurvivesEveryFailedAllocation) {
  auto none = [] {};
  auto registered = [this] {
    registerBoth({"Tool", "Open"});
    registerBoth({"Net", "Scan"});
  };
  auto tracked = [this, registered] {
    registered();
    trackBoth("ToolOpen", kPGUI, kREAD, 1);
    trackBoth("NetScan", kPCLI, kWRITE, 2);
  };
  auto heldByTableOnly = [this, tracked] {
    tracked();
    deRegisterBoth("ToolOpen");
  };
  auto trackOf = [](const char* code, int in, int op, time_t t) {
    return [=] { return track(code, in, op, t); };
  };
  auto filed = [](const char* code, int in, int op, time_t t) {
    return [=](Model& m) { m.track(code, in, op, t); };
  };
  auto registration = [](Names n, bool handOut) {
    return [n, handOut] {
      char* code = nullptr;
      PELKOErrorCode r = registerNames(n, handOut ? &code : nullptr);
      if (handOut && r == PELKO_SUCCESS && (code == nullptr || n.code() != code)) r = PELKO_GENERIC_FAILURE;
      if (!handOut || r != PELKO_SUCCESS) {
        EXPECT_EQ(code, nullptr);
      }
      std::free(code);
      return r;
    };
  };
  auto recorded = [](Names n) { return [n](Model& m) { m.registered[n.code()] = n; }; };

  sweep("first use of an empty table", registered, trackOf("ToolOpen", kPGUI, kREAD, 5),
        PELKO_FEATURE_TRACKING_UNSUCCESSFUL, filed("ToolOpen", kPGUI, kREAD, 5));
  // A use of a code the thread has tracked before only goes into its log;
  // the nodes are made when the log is folded into the table.
  sweep("use through a new interface", tracked, trackOf("ToolOpen", kPWMI, kREAD, 5),
        PELKO_FEATURE_TRACKING_UNSUCCESSFUL, filed("ToolOpen", kPWMI, kREAD, 5), false);
  sweep("new feature node in an existing interface", tracked, trackOf("NetScan", kPGUI, kWRITE, 5),
        PELKO_FEATURE_TRACKING_UNSUCCESSFUL, filed("NetScan", kPGUI, kWRITE, 5), false);
  sweep("new operation of an existing code", tracked, trackOf("ToolOpen", kPGUI, kWRITE, 5),
        PELKO_FEATURE_TRACKING_UNSUCCESSFUL, filed("ToolOpen", kPGUI, kWRITE, 5), false);
  sweep("use of an existing node", tracked, trackOf("ToolOpen", kPGUI, kREAD, 5),
        PELKO_FEATURE_TRACKING_UNSUCCESSFUL, filed("ToolOpen", kPGUI, kREAD, 5), false);
  sweep("registration of a new code", tracked, registration({"Grid", "Cell"}, false),
        PELKO_FEATURE_REGISTRATION_UNSUCCESSFUL, recorded({"Grid", "Cell"}));
  sweep("registration handing out its code", tracked, registration({"Grid", "Row"}, true),
        PELKO_FEATURE_REGISTRATION_UNSUCCESSFUL, recorded({"Grid", "Row"}));
  sweep("registration of a code the table still holds", heldByTableOnly, registration({"Tool", "Open"}, true),
        PELKO_FEATURE_REGISTRATION_UNSUCCESSFUL, recorded({"Tool", "Open"}));
  sweep("first registration", none, registration({"A", "B"}, false), PELKO_FEATURE_REGISTRATION_UNSUCCESSFUL,
        recorded({"A", "B"}));

  // After re-registration under failures, uses still land in the old node.
  sweep(
      "use of a re-registered code",
      [&] {
        heldByTableOnly();
        registerBoth({"Tool", "Open"});
      },
      trackOf("ToolOpen", kPGUI, kREAD, 7), PELKO_FEATURE_TRACKING_UNSUCCESSFUL,
      filed("ToolOpen", kPGUI, kREAD, 7), false);
}

// A few thousand random operations from a fixed seed, failed allocations
// among them, each followed by a full comparison with the model.
TEST_F(IndexTest, RandomOperationsAgreeWithTheModel) {
  std::mt19937 random(20240611);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const int interfaces[] = {kPGUI, kPCLI, kPSNMP, kPWMI, kPNONE, 9, -1};
  const int operations[] = {kREAD, kWRITE, 7};
  time_t now = 1000;
  int tracked = 0, failedAllocations = 0;

  for (int step = 0; step < 3000; ++step) {
    const Names& n = kUniverse[static_cast<std::size_t>(pick(static_cast<int>(kUniverse.size())))];
    const std::string code = n.code();
    const bool inject = pick(100) < 15;
    if (inject) pelkoTestFailAllocation(pick(7));
    std::string context = "step " + std::to_string(step) + ": ";
    const int what = pick(1000);
    if (what < 300) {
      context += "register " + n.app + "/" + n.feature;
      PELKOErrorCode expected = model_.expectedRegister(n);
      PELKOErrorCode r = registerNames(n);
      if (inject && r == PELKO_FEATURE_REGISTRATION_UNSUCCESSFUL) {
        ++failedAllocations;
      } else {
        ASSERT_EQ(r, expected) << context;
        if (r == PELKO_SUCCESS) model_.registered[code] = n;
      }
    } else if (what < 450) {
      context += "deregister " + code;
      ASSERT_EQ(PELKODeRegister(code.c_str()), model_.expectedDeRegister(code)) << context;
      model_.registered.erase(code);
    } else if (what < 975) {
      const int in = interfaces[pick(7)], op = operations[pick(3)];
      const time_t t = pick(10) == 0 ? now - 500 : now++;  // now and then a time before earlier ones
      context += "track " + code + " " + std::to_string(in) + "/" + std::to_string(op);
      PELKOErrorCode expected = model_.expectedTrack(code);
      PELKOErrorCode r = track(code, in, op, t);
      if (inject && expected == PELKO_SUCCESS && r == PELKO_FEATURE_TRACKING_UNSUCCESSFUL) {
        ++failedAllocations;
      } else {
        ASSERT_EQ(r, expected) << context;
        if (r == PELKO_SUCCESS) {
          model_.track(code, in, op, t);
          ++tracked;
        }
      }
    } else if (what < 990) {
      context += "cleanTrackingData";
      ASSERT_EQ(pick(2) ? cleanTrackingData() : initializeTrackingData(), PELKO_SUCCESS);
      model_.table.clear();
    } else if (what < 995) {
      context += "initializeFeatureRegister";
      ASSERT_EQ(initializeFeatureRegister(), PELKO_SUCCESS);
      model_.registered.clear();
    } else {
      context += "PELKOTerminate";
      ASSERT_EQ(pick(2) ? PELKOTerminate(nullptr) : PELKOInitialize(nullptr), PELKO_SUCCESS);
      model_ = Model{};
    }
    pelkoTestFailAllocation(-1);
    expectAgrees(model_, kUniverse, context);
    if (HasFailure()) break;
  }
  // The run did reach the states it is meant to cover.
  EXPECT_GT(tracked, 400);
  EXPECT_GT(failedAllocations, 50);
}

// Run with PELKO_PRINT_HASH set, this binary prints the hash of a code as a
// fresh process computes it, and ends before any test runs.
const bool kPrintsHash = [] {
  if (std::getenv("PELKO_PRINT_HASH") == nullptr) return false;
  std::printf("hash=%zu\n", pelko::CodeIndex::hashOf("StorageLogin"));
  std::fflush(stdout);
  _exit(0);
}();

// Codes chosen offline cannot be made to collide everywhere: each process
// seeds the hash afresh, so two runs hash the same code differently.
// The child processes run the suite's own binary; this process needs no
// initialised library.
using HashSeed = pelkotest::Test;

TEST_F(HashSeed, DiffersBetweenProcesses) {
  auto hashInChild = [] {
    // argv[0] rather than /proc/self/exe, which under valgrind is valgrind.
    std::string command = "PELKO_PRINT_HASH=1 '" + ::testing::internal::GetArgvs().front() + "'";
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    char line[256];
    while (p != nullptr && std::fgets(line, sizeof line, p) != nullptr)
      if (std::strncmp(line, "hash=", 5) == 0) out = line + 5;
    if (p != nullptr) pclose(p);
    return out;
  };
  ASSERT_FALSE(kPrintsHash);
  const std::string first = hashInChild(), second = hashInChild();
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
  EXPECT_NE(first, std::to_string(pelko::CodeIndex::hashOf("StorageLogin")) + "\n");
}

}  // namespace
