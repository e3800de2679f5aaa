// Shared pieces of the core unit suites: a fixture that gives every test a
// freshly initialised library and an empty temporary folder, an allocation
// sweep over the test-only allocation hook, and a text rendering of the
// tracking table that tests compare against.
#ifndef PELKO_TESTS_CORE_FIXTURE_H
#define PELKO_TESTS_CORE_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "alloc.h"
#include "pelkoAPIs.h"

namespace coretest {

// PELKOInitialize / PELKOTerminate around each test, a fresh temporary folder,
// and the allocation hook switched off on both sides.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pelkoTestFailAllocation(-1);
    ASSERT_EQ(PELKOInitialize(nullptr), PELKO_SUCCESS);
    std::string pattern = (std::filesystem::temp_directory_path() / "pelko-core-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir_ = pattern;
  }

  void TearDown() override {
    pelkoTestFailAllocation(-1);
    EXPECT_EQ(PELKOTerminate(nullptr), PELKO_SUCCESS);
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

// Registers app + feature and returns the code handed out (empty on failure,
// with a test failure recorded).
inline std::string registerFeature(const char* app, const char* feature) {
  PELKOFeatureObject object{const_cast<char*>(feature), const_cast<char*>(app)};
  char* code = nullptr;
  PELKOErrorCode result = PELKORegister(&object, &code);
  EXPECT_EQ(result, PELKO_SUCCESS) << app << " / " << feature;
  std::string text = code != nullptr ? code : "";
  std::free(code);
  return text;
}

inline PELKOErrorCode track(const std::string& code, int interfaceCode, int opCode, time_t when) {
  PELKOTrackRecordObject use{const_cast<char*>(code.c_str()), interfaceCode, opCode, when};
  return PELKOTrackInstance(&use);
}

// Runs `attempt` once with the n-th library allocation from its start failing,
// for n = 0, 1, 2, ... `failed(result)` checks an attempt during which the
// failure struck; the sweep stops at the first attempt that made no more than
// n allocations (so it ran clean), hands that result to `clean(result)` and
// returns the number of allocation points that were made to fail.
template <typename Attempt, typename Failed, typename Clean>
long sweepAllocations(Attempt attempt, Failed failed, Clean clean) {
  for (long n = 0;; ++n) {
    const long before = pelkoTestAllocationCount();
    pelkoTestFailAllocation(n);
    auto result = attempt();
    pelkoTestFailAllocation(-1);
    const long made = pelkoTestAllocationCount() - before;
    if (made <= n) {
      clean(result);
      return n;
    }
    SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
    failed(result);
    if (::testing::Test::HasFailure() || n > 10000) return n;
  }
}

// The table as text, newest entries first at every level:
// "interface{code/op(t,t,...) code/op(...)} interface{...}"; further top
// records, which must never exist, follow after " || ".
inline std::string dumpTable(const PELKOTrackingTableRecord* top) {
  std::string out;
  for (; top != nullptr; top = top->mNext) {
    if (!out.empty()) out += " || ";
    bool firstInterface = true;
    for (auto* i = top->mInterfaceTrackingTableListHead; i != nullptr; i = i->mNext) {
      if (!firstInterface) out += ' ';
      firstInterface = false;
      out += std::to_string(i->mInterfaceCode) + '{';
      bool firstFeature = true;
      for (auto* f = i->mFeatureTrackingTableHead; f != nullptr; f = f->mNext) {
        if (!firstFeature) out += ' ';
        firstFeature = false;
        out += std::string(f->mFeatureCode != nullptr ? f->mFeatureCode : "<null>") + '/' +
               std::to_string(f->opCode) + '(';
        for (auto* t = f->mFeatureInstanceTrackingListHead; t != nullptr; t = t->mNext) {
          out += std::to_string(static_cast<long long>(t->mTime));
          if (t->mNext != nullptr) out += ',';
        }
        out += ')';
      }
      out += '}';
    }
  }
  return out;
}

inline std::string dumpLibraryTable() { return dumpTable(getTrackingTableHead()); }

}  // namespace coretest

#endif  // PELKO_TESTS_CORE_FIXTURE_H
