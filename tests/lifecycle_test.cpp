// Starting and stopping the library: any order and number of calls, and the
// release of everything the registry and the tracking table hold. The leak
// checkers of the sanitizer and valgrind runs prove that nothing is left.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "alloc.h"
#include "pelkoAPIs.h"
#include "testSupport.h"

namespace {

using pelkotest::dumpLibraryTable;
using pelkotest::LibraryTest;
using pelkotest::registerFeature;
using pelkotest::track;

// Registers a few features and tracks uses of them through every interface.
void fillLibrary() {
  const char* features[] = {"Login", "Logout", "Backup", "Restore"};
  int n = 0;
  for (const char* f : features) {
    const std::string code = registerFeature("Storage", f);
    for (int i : {kPGUI, kPCLI, kPSNMP, kPWMI, kPNONE})
      for (int op : {kREAD, kWRITE}) ASSERT_EQ(track(code, i, op, ++n), PELKO_SUCCESS);
  }
  ASSERT_NE(getTrackingTableHead(), nullptr);
}

void expectEmpty(const std::string& what) {
  EXPECT_EQ(getTrackingTableHead(), nullptr) << what;
  EXPECT_FALSE(isFeatureRegistered("StorageLogin")) << what;
  EXPECT_EQ(PELKOGetAppName("StorageBackup", nullptr), PELKO_FEATURE_NOT_REGISTERED) << what;
  EXPECT_EQ(PELKODeRegister("StorageRestore"), PELKO_FEATURE_NOT_REGISTERED) << what;
}

using Lifecycle = LibraryTest;

TEST_F(Lifecycle, ArgumentsAreAcceptedAndNeverRead) {
  EXPECT_EQ(PELKOInitialize(nullptr), PELKO_SUCCESS);
  EXPECT_EQ(PELKOTerminate(nullptr), PELKO_SUCCESS);
  PELKOInitArguments args{const_cast<char*>("Product"), const_cast<char*>("/no/such/folder")};
  EXPECT_EQ(PELKOInitialize(&args), PELKO_SUCCESS);
  EXPECT_STREQ(args.mProductName, "Product");
  EXPECT_STREQ(args.mUsageDataPath, "/no/such/folder");
  EXPECT_EQ(PELKOTerminate("Product"), PELKO_SUCCESS);
  struct stat ignored;
  EXPECT_NE(stat("/no/such/folder", &ignored), 0) << "nothing is created from the arguments";
}

// Every sequence of up to four Initialize (I) and Terminate (T) calls, each on
// a filled library: every call returns 0 and leaves both lists empty and
// released, whichever call comes first and however often it repeats.
TEST_F(Lifecycle, AnyOrderAndNumberOfCallsReleasesEverything) {
  for (int length = 1; length <= 4; ++length) {
    for (int bits = 0; bits < (1 << length); ++bits) {
      std::string sequence;
      for (int i = 0; i < length; ++i) sequence += (bits >> i & 1) ? 'T' : 'I';
      fillLibrary();
      for (char call : sequence) {
        EXPECT_EQ(call == 'I' ? PELKOInitialize(nullptr) : PELKOTerminate(nullptr), PELKO_SUCCESS)
            << sequence;
        expectEmpty(sequence);
      }
    }
  }
}

TEST_F(Lifecycle, TheLibraryIsUsableAgainAtOnceAndHandsOutTheSameCodes) {
  const std::string login = registerFeature("App", "Login");
  const std::string backup = registerFeature("Storage", "Backup");
  ASSERT_EQ(track(login, kPGUI, kREAD, 1), PELKO_SUCCESS);
  ASSERT_EQ(PELKOTerminate(nullptr), PELKO_SUCCESS);

  // Without another PELKOInitialize.
  EXPECT_EQ(registerFeature("App", "Login"), login);
  EXPECT_EQ(registerFeature("Storage", "Backup"), backup);
  ASSERT_EQ(track(backup, kPCLI, kWRITE, 2), PELKO_SUCCESS);
  EXPECT_EQ(dumpLibraryTable(), "1{StorageBackup/1(2)}") << "a new table, without the old use";

  for (int cycle = 0; cycle < 3; ++cycle) {
    ASSERT_EQ(PELKOTerminate(nullptr), PELKO_SUCCESS);
    ASSERT_EQ(PELKOInitialize(nullptr), PELKO_SUCCESS);
    fillLibrary();
    EXPECT_EQ(registerFeature("App", "Login"), login) << cycle;
  }
}

TEST_F(Lifecycle, AfterTerminateLookupsFindNothingAndAReportHasNothingToWrite) {
  const std::string code = registerFeature("App", "Login");
  ASSERT_EQ(track(code, kPGUI, kREAD, 1), PELKO_SUCCESS);
  ASSERT_EQ(PELKOTerminate(nullptr), PELKO_SUCCESS);

  char* app = nullptr;
  EXPECT_EQ(PELKOGetAppName(code.c_str(), &app), PELKO_FEATURE_NOT_REGISTERED);
  EXPECT_EQ(app, nullptr);

  const std::string report = path("UsageReport.xml");
  PELKOReportArguments request{};
  request.mFormat = kPXML;
  request.mOverwrite = true;
  request.mReportPath = const_cast<char*>(report.c_str());
  EXPECT_EQ(PELKOReport(&request), PELKO_NULL_ARGUMENT);
  struct stat ignored;
  EXPECT_NE(stat(report.c_str(), &ignored), 0) << "no report file is created";
}

// Releasing needs no memory: with every allocation failing, both calls still
// empty the lists.
TEST_F(Lifecycle, ReleasingWorksWhenMemoryIsExhausted) {
  for (auto release : {PELKOTerminate, +[](const char*) { return PELKOInitialize(nullptr); }}) {
    fillLibrary();
    pelkoTestFailAllocation(0);
    EXPECT_EQ(release(nullptr), PELKO_SUCCESS);
    pelkoTestFailAllocation(-1);
    expectEmpty("exhausted memory");
  }
}

}  // namespace
