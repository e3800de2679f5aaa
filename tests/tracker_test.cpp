// The tracking table: node operations on caller-owned nodes, the operations on
// the library's head, and PELKOTrackInstance filing uses into the table.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "alloc.h"
#include "instanceChunks.h"
#include "pelkoAPIs.h"
#include "testSupport.h"
#include "tracker.h"

namespace {

using pelkotest::dumpLibraryTable;
using pelkotest::dumpTable;
using pelkotest::LibraryTest;
using pelkotest::registerFeature;
using pelkotest::track;

// A top record the way the library makes one: from the heap, so that the
// table deletes can release it.
PELKOTrackingTableRecord* newTopRecord() {
  // The memory comes zeroed, so the interface list head and mNext are both null: a fresh record is
  // an empty table and also the end of its own list.
  return static_cast<PELKOTrackingTableRecord*>(std::calloc(1, sizeof(PELKOTrackingTableRecord)));
}

// ---- Node operations -------------------------------------------------------

using TrackingNodes = LibraryTest;

TEST_F(TrackingNodes, CreateOperationsFillEveryField) {
  // The negative time shows that a time is stored as given, with no range check or clamping.
  PELKOInstanceTrackingNode* instance = createInstanceTrackingNode(-5);
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(instance->mTime, -5);
  EXPECT_EQ(instance->mNext, nullptr);

  PELKOInterfaceTrackingTableRecord* record = createInterfaceTrackingRecord(7);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->mInterfaceCode, 7);
  EXPECT_EQ(record->mFeatureTrackingTableHead, nullptr);
  EXPECT_EQ(record->mNext, nullptr);

  const char code[] = "AppLogin";
  PELKOFeatureTrackingNode* feature = createFeatureTrackingNode(code, kWRITE);
  ASSERT_NE(feature, nullptr);
  EXPECT_STREQ(feature->mFeatureCode, "AppLogin");
  // The pointers must differ: equal text alone would also hold for a node that merely kept the
  // caller's pointer.
  EXPECT_NE(feature->mFeatureCode, code);
  EXPECT_EQ(feature->opCode, kWRITE);
  EXPECT_EQ(feature->mFeatureInstanceTrackingListHead, nullptr);
  EXPECT_EQ(feature->mNext, nullptr);

  // An empty code is a valid code, unlike a NULL one: the node gets a real string holding just the
  // terminator. Operation 3 is neither kREAD nor kWRITE and is accepted as well.
  PELKOFeatureTrackingNode* empty = createFeatureTrackingNode("", 3);
  ASSERT_NE(empty, nullptr);
  ASSERT_NE(empty->mFeatureCode, nullptr);
  EXPECT_STREQ(empty->mFeatureCode, "");

  // The count is read after the creations above, so that only the refused call can change it.
  const long before = pelkoTestAllocationCount();
  EXPECT_EQ(createFeatureTrackingNode(nullptr, kREAD), nullptr);
  EXPECT_EQ(pelkoTestAllocationCount(), before) << "a NULL code allocates nothing";

  EXPECT_EQ(deleteInstanceTrackingNode(instance), PELKO_SUCCESS);
  EXPECT_EQ(deleteInterfaceTrackingTableRecord(record), PELKO_SUCCESS);
  EXPECT_EQ(deleteFeatureTrackingNode(feature), PELKO_SUCCESS);
  EXPECT_EQ(deleteFeatureTrackingNode(empty), PELKO_SUCCESS);
}

TEST_F(TrackingNodes, FeatureNodeKeepsItsOwnCopyOfTheCode) {
  // The code sits on the heap so that it can be overwritten and then freed. A node that borrowed
  // the pointer would show X characters at the first check, and would read released memory at the
  // second, which a sanitizer run reports.
  char* code = strdup("AppLogin");
  PELKOFeatureTrackingNode* node = createFeatureTrackingNode(code, kREAD);
  ASSERT_NE(node, nullptr);
  std::memset(code, 'X', std::strlen(code));
  EXPECT_STREQ(node->mFeatureCode, "AppLogin");
  std::free(code);
  EXPECT_STREQ(node->mFeatureCode, "AppLogin");
  deleteFeatureTrackingNode(node);
}

TEST_F(TrackingNodes, NullArgumentsAreRefused) {
  // The delete calls run while this array is being initialised, so their results are already fixed
  // when the loop compares them. The name tells which call failed.
  struct Case {
    const char* name;
    PELKOErrorCode result;
  } deletes[] = {
      {"deleteInstanceTrackingNode", deleteInstanceTrackingNode(nullptr)},
      {"deleteInstanceTrackingList", deleteInstanceTrackingList(nullptr)},
      {"deleteFeatureTrackingNode", deleteFeatureTrackingNode(nullptr)},
      {"deleteFeatureTrackingList", deleteFeatureTrackingList(nullptr)},
      {"deleteInterfaceTrackingTableRecord", deleteInterfaceTrackingTableRecord(nullptr)},
      {"deleteInterfaceTrackingTable", deleteInterfaceTrackingTable(nullptr)},
      {"deleteTrackingTableRecord", deleteTrackingTableRecord(nullptr)},
      {"deleteTrackingTable", deleteTrackingTable(nullptr)},
  };
  for (const Case& c : deletes) EXPECT_EQ(c.result, PELKO_NULL_ARGUMENT) << c.name;

  // A real record is needed so that each add below has exactly one NULL argument, which must then
  // be the cause of the refusal.
  PELKOInterfaceTrackingTableRecord* record = createInterfaceTrackingRecord(kPGUI);
  ASSERT_NE(record, nullptr);
  const long before = pelkoTestAllocationCount();
  EXPECT_EQ(addInstanceToFeatureTrackingNode(1, nullptr), PELKO_NULL_ARGUMENT);
  EXPECT_EQ(addFeatureTrackingNodeToInterfaceTrackingTable(nullptr, kREAD, record), PELKO_NULL_ARGUMENT);
  EXPECT_EQ(addFeatureTrackingNodeToInterfaceTrackingTable("AppLogin", kREAD, nullptr), PELKO_NULL_ARGUMENT);
  EXPECT_EQ(addInterfaceNodeToTrackingTable(kPGUI, nullptr), PELKO_NULL_ARGUMENT);
  EXPECT_EQ(pelkoTestAllocationCount(), before);
  // The refused adds name this record as parent too, so a node linked before the argument check
  // would show up here.
  EXPECT_EQ(record->mFeatureTrackingTableHead, nullptr);

  // Lookups have no error code to return: a NULL parent simply reads as "not there", false or a
  // null pointer.
  EXPECT_FALSE(isInterfaceNodePresentInTrackingTable(kPGUI, nullptr));
  EXPECT_EQ(getInterfaceTrackingTable(kPGUI, nullptr), nullptr);
  EXPECT_FALSE(isFeatureTrackingNodePresentInInterfaceTrackingTable("AppLogin", kREAD, nullptr));
  EXPECT_EQ(getFeatureTrackingNode("AppLogin", kREAD, nullptr), nullptr);
  // The record must hold a node before the NULL code is looked up. With an empty list the search
  // would end before comparing any code, and the two checks below would prove nothing.
  ASSERT_EQ(addFeatureTrackingNodeToInterfaceTrackingTable("AppLogin", kREAD, record), PELKO_SUCCESS);
  EXPECT_FALSE(isFeatureTrackingNodePresentInInterfaceTrackingTable(nullptr, kREAD, record));
  EXPECT_EQ(getFeatureTrackingNode(nullptr, kREAD, record), nullptr);
  deleteInterfaceTrackingTableRecord(record);
}

TEST_F(TrackingNodes, EmptyParentsHoldNothing) {
  PELKOTrackingTableRecord* top = newTopRecord();
  PELKOInterfaceTrackingTableRecord* record = createInterfaceTrackingRecord(kPGUI);
  EXPECT_FALSE(isInterfaceNodePresentInTrackingTable(kPGUI, top));
  EXPECT_EQ(getInterfaceTrackingTable(kPGUI, top), nullptr);
  // The empty code gets no special treatment: it must not match in a record that has no nodes.
  EXPECT_FALSE(isFeatureTrackingNodePresentInInterfaceTrackingTable("", kREAD, record));
  EXPECT_EQ(getFeatureTrackingNode("", kREAD, record), nullptr);
  // A parent without children is deleted successfully, even though deleteInterfaceTrackingTable
  // refuses a null list when called directly. The record delete therefore must not hand on that
  // refusal as its own result.
  EXPECT_EQ(deleteTrackingTableRecord(top), PELKO_SUCCESS);
  EXPECT_EQ(deleteInterfaceTrackingTableRecord(record), PELKO_SUCCESS);
}

TEST_F(TrackingNodes, InstancesGoInFrontWhateverTheirTime) {
  PELKOFeatureTrackingNode* node = createFeatureTrackingNode("AppLogin", kREAD);
  ASSERT_NE(node, nullptr);
  // The order 30, 10, 20 tells front insertion from its alternatives: it gives 20, 10, 30, whereas
  // appending would give 30, 10, 20 and sorting would give 10, 20, 30 or its reverse.
  for (time_t t : {30, 10, 20}) ASSERT_EQ(addInstanceToFeatureTrackingNode(t, node), PELKO_SUCCESS);
  std::vector<time_t> times;
  for (auto* i = node->mFeatureInstanceTrackingListHead; i != nullptr; i = i->mNext)
    times.push_back(i->mTime);
  EXPECT_EQ(times, (std::vector<time_t>{20, 10, 30}));
  EXPECT_EQ(deleteFeatureTrackingNode(node), PELKO_SUCCESS);
}

TEST_F(TrackingNodes, FeatureNodesMatchOnTheWholeCodeAndTheOperation) {
  PELKOInterfaceTrackingTableRecord* record = createInterfaceTrackingRecord(kPGUI);
  ASSERT_EQ(addFeatureTrackingNodeToInterfaceTrackingTable("AppLogin", kREAD, record), PELKO_SUCCESS);
  ASSERT_EQ(addFeatureTrackingNodeToInterfaceTrackingTable("AppLogin", kWRITE, record), PELKO_SUCCESS);
  // Adds link in front, so the kWRITE node, added second, is the head and the kREAD node follows
  // it.
  PELKOFeatureTrackingNode* write = record->mFeatureTrackingTableHead;
  PELKOFeatureTrackingNode* read = write->mNext;
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(write->opCode, kWRITE);
  EXPECT_EQ(read->opCode, kREAD);

  // Both nodes carry the same code, so comparing addresses is what proves that the operation took
  // part in the search.
  EXPECT_EQ(getFeatureTrackingNode("AppLogin", kREAD, record), read);
  EXPECT_EQ(getFeatureTrackingNode("AppLogin", kWRITE, record), write);
  EXPECT_EQ(getFeatureTrackingNode("AppLogin", 2, record), nullptr);
  // These probe the comparison from several sides: "AppLog" and "App" are prefixes, "AppLoginX" is
  // longer, two differ only in case, and one is empty. A comparison cut to the shorter length
  // would wrongly accept "AppLog" or "AppLoginX".
  for (const char* stranger : {"AppLog", "AppLoginX", "applogin", "APPLOGIN", "", "App"}) {
    EXPECT_FALSE(isFeatureTrackingNodePresentInInterfaceTrackingTable(stranger, kREAD, record)) << stranger;
    EXPECT_EQ(getFeatureTrackingNode(stranger, kREAD, record), nullptr) << stranger;
  }
  EXPECT_TRUE(isFeatureTrackingNodePresentInInterfaceTrackingTable("AppLogin", kWRITE, record));
  EXPECT_EQ(deleteInterfaceTrackingTableRecord(record), PELKO_SUCCESS);
}

TEST_F(TrackingNodes, AddingAnInterfaceCodeTwiceGivesTwoRecordsAndTheNewerIsFound) {
  PELKOTrackingTableRecord* top = newTopRecord();
  // The plain add does not look for an existing record with the same code. Keeping one record per
  // interface is the work of PELKOTrackInstance, so whoever calls this add directly must look
  // first if duplicates are unwanted.
  ASSERT_EQ(addInterfaceNodeToTrackingTable(kPCLI, top), PELKO_SUCCESS);
  PELKOInterfaceTrackingTableRecord* older = top->mInterfaceTrackingTableListHead;
  ASSERT_EQ(addInterfaceNodeToTrackingTable(kPCLI, top), PELKO_SUCCESS);
  PELKOInterfaceTrackingTableRecord* newer = top->mInterfaceTrackingTableListHead;
  ASSERT_NE(newer, older);
  EXPECT_EQ(newer->mNext, older);
  // The search runs from the front and stops at the first match, so the older record is hidden by
  // the newer one but still belongs to the list and is released with it.
  EXPECT_EQ(getInterfaceTrackingTable(kPCLI, top), newer);
  EXPECT_TRUE(isInterfaceNodePresentInTrackingTable(kPCLI, top));
  EXPECT_FALSE(isInterfaceNodePresentInTrackingTable(kPGUI, top));

  // Lookups search the one top record they are given, not the ones after it.
  PELKOTrackingTableRecord* second = newTopRecord();
  ASSERT_EQ(addInterfaceNodeToTrackingTable(kPWMI, second), PELKO_SUCCESS);
  // Linking hands the second record over to the first one's list. From here on it must not be
  // deleted separately, because the table delete at the end follows mNext.
  top->mNext = second;
  EXPECT_EQ(getInterfaceTrackingTable(kPWMI, top), nullptr);
  EXPECT_EQ(getInterfaceTrackingTable(kPWMI, second), second->mInterfaceTrackingTableListHead);
  EXPECT_EQ(deleteTrackingTable(top), PELKO_SUCCESS);  // both top records
}

// A hand-built table with several records at every level; the leak checkers
// of the sanitizer and valgrind runs prove that one delete releases it all.
TEST_F(TrackingNodes, TableDeleteReleasesEveryLevel) {
  PELKOTrackingTableRecord* top = newTopRecord();
  // Three interfaces, two codes, two operations and three times give 36 instances, so every list
  // in the table below the top record has more than one node for the delete to walk.
  for (int i : {kPGUI, kPCLI, kPNONE}) {
    ASSERT_EQ(addInterfaceNodeToTrackingTable(i, top), PELKO_SUCCESS);
    // The record was just linked in front, so the lookup returns it at once; the features below
    // are hung under it.
    PELKOInterfaceTrackingTableRecord* record = getInterfaceTrackingTable(i, top);
    for (const char* code : {"AppA", "AppB"}) {
      for (int op : {kREAD, kWRITE}) {
        ASSERT_EQ(addFeatureTrackingNodeToInterfaceTrackingTable(code, op, record), PELKO_SUCCESS);
        for (time_t t = 0; t < 3; ++t)
          ASSERT_EQ(addInstanceToFeatureTrackingNode(t, getFeatureTrackingNode(code, op, record)),
                    PELKO_SUCCESS);
      }
    }
  }
  // The dump reads interface{code/operation(times)}. Each level was filled by adding in front, so
  // everything appears reversed: interface 4 before 1 before 0, AppB before AppA, operation 1
  // before 0, and times 2,1,0.
  EXPECT_EQ(dumpTable(top),
            "4{AppB/1(2,1,0) AppB/0(2,1,0) AppA/1(2,1,0) AppA/0(2,1,0)} "
            "1{AppB/1(2,1,0) AppB/0(2,1,0) AppA/1(2,1,0) AppA/0(2,1,0)} "
            "0{AppB/1(2,1,0) AppB/0(2,1,0) AppA/1(2,1,0) AppA/0(2,1,0)}");
  EXPECT_EQ(deleteTrackingTable(top), PELKO_SUCCESS);

  // A freshly created node has a null mNext, so it is also a list of one, and the list deletes
  // must accept it without a neighbour.
  PELKOInstanceTrackingNode* single = createInstanceTrackingNode(1);
  EXPECT_EQ(deleteInstanceTrackingList(single), PELKO_SUCCESS);
  PELKOFeatureTrackingNode* lone = createFeatureTrackingNode("AppA", kREAD);
  EXPECT_EQ(deleteFeatureTrackingList(lone), PELKO_SUCCESS);
  PELKOInterfaceTrackingTableRecord* bare = createInterfaceTrackingRecord(kPGUI);
  EXPECT_EQ(deleteInterfaceTrackingTable(bare), PELKO_SUCCESS);
}

TEST_F(TrackingNodes, CreatesGiveNullWhenMemoryRunsOut) {
  // The argument 0 makes the very next allocation fail. It is set again before the second create
  // so that each call meets its own failure.
  pelkoTestFailAllocation(0);
  EXPECT_EQ(createInstanceTrackingNode(1), nullptr);
  pelkoTestFailAllocation(0);
  EXPECT_EQ(createInterfaceTrackingRecord(kPGUI), nullptr);
  pelkoTestFailAllocation(-1);
  // The node and its copy of the code.
  const long points =
      pelkotest::sweepAllocations([] { return createFeatureTrackingNode("AppLogin", kREAD); },
                                  [](PELKOFeatureTrackingNode* node) { EXPECT_EQ(node, nullptr); },
                                  [](PELKOFeatureTrackingNode* node) {
                                    // An ASSERT macro returns from the enclosing function, so
                                    // inside this lambda it leaves only the lambda. The node
                                    // belongs to this callback, which has to delete it.
                                    ASSERT_NE(node, nullptr);
                                    EXPECT_STREQ(node->mFeatureCode, "AppLogin");
                                    deleteFeatureTrackingNode(node);
                                  });
  // The count is exact: a change in how many allocations the create makes fails here, even if its
  // results stay right.
  EXPECT_EQ(points, 2);
}

TEST_F(TrackingNodes, AddsLinkNothingWhenMemoryRunsOut) {
  PELKOTrackingTableRecord* top = newTopRecord();
  ASSERT_EQ(addInterfaceNodeToTrackingTable(kPGUI, top), PELKO_SUCCESS);
  PELKOInterfaceTrackingTableRecord* record = top->mInterfaceTrackingTableListHead;
  ASSERT_EQ(addFeatureTrackingNodeToInterfaceTrackingTable("AppA", kREAD, record), PELKO_SUCCESS);
  PELKOFeatureTrackingNode* node = record->mFeatureTrackingTableHead;
  ASSERT_EQ(addInstanceToFeatureTrackingNode(1, node), PELKO_SUCCESS);
  const std::string before = dumpTable(top);

  struct Case {
    const char* name;
    // The lambdas hold node, record and top by reference and run inside the loop, so those
    // variables must stay valid and the table must not be deleted before the loop ends.
    std::function<PELKOErrorCode()> add;
    const char* after;
    // The number of allocations one add makes. A feature node needs two, so its second failure
    // comes when the node exists but its code does not: that node has to be released, not linked.
    long points;
  } cases[] = {
      {"instance", [&] { return addInstanceToFeatureTrackingNode(2, node); }, "0{AppA/0(2,1)}", 1},
      {"feature node", [&] { return addFeatureTrackingNodeToInterfaceTrackingTable("AppB", kWRITE, record); },
       "0{AppB/1() AppA/0(2,1)}", 2},
      {"interface record", [&] { return addInterfaceNodeToTrackingTable(kPSNMP, top); },
       "2{} 0{AppB/1() AppA/0(2,1)}", 1},
  };
  // The cases build on each other, and their order matters. The table goes from 0{AppA/0(1)} to
  // 0{AppA/0(2,1)}, then gains AppB, then interface 2, so each case expects failed attempts to
  // leave what the previous case ended with.
  std::string expectedBefore = before;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long points = pelkotest::sweepAllocations(
        c.add,
        [&](PELKOErrorCode result) {
          EXPECT_EQ(result, PELKO_GENERIC_FAILURE);
          EXPECT_EQ(dumpTable(top), expectedBefore);
        },
        [&](PELKOErrorCode result) {
          EXPECT_EQ(result, PELKO_SUCCESS);
          EXPECT_EQ(dumpTable(top), c.after);
        });
    EXPECT_EQ(points, c.points);
    expectedBefore = c.after;
  }
  EXPECT_EQ(deleteTrackingTable(top), PELKO_SUCCESS);
}

// ---- The library's table ---------------------------------------------------

using TrackingTable = LibraryTest;

TEST_F(TrackingTable, InitializeAndCleanLeaveTheTableEmpty) {
  EXPECT_EQ(getTrackingTableHead(), nullptr);
  // Cleaning with no table is a success, although deleteTrackingTable refuses a null pointer. The
  // library's head may be null at this point, and that is a normal state.
  EXPECT_EQ(cleanTrackingData(), PELKO_SUCCESS);
  EXPECT_EQ(initializeTrackingData(), PELKO_SUCCESS);
  EXPECT_EQ(getTrackingTableHead(), nullptr);

  const std::string code = registerFeature("App", "Login");
  // Both functions must release an existing table, so they go through the same steps. Initializing
  // by merely setting the head to null would pass these checks but leak the nodes, which only a
  // leak checker shows.
  for (auto release : {cleanTrackingData, initializeTrackingData}) {
    ASSERT_EQ(track(code, kPGUI, kREAD, 1), PELKO_SUCCESS);
    ASSERT_EQ(track(code, kPCLI, kWRITE, 2), PELKO_SUCCESS);
    ASSERT_NE(getTrackingTableHead(), nullptr);
    EXPECT_EQ(release(), PELKO_SUCCESS);
    EXPECT_EQ(getTrackingTableHead(), nullptr);
    // The next use builds a new table from scratch.
    ASSERT_EQ(track(code, kPGUI, kREAD, 3), PELKO_SUCCESS);
    // Only time 3 may appear. Times 1 and 2, or an interface 1 record, would mean that something
    // of the released table was still in use.
    EXPECT_EQ(dumpLibraryTable(), "0{AppLogin/0(3)}");
    EXPECT_EQ(release(), PELKO_SUCCESS);
  }
  EXPECT_TRUE(isFeatureRegistered("AppLogin")) << "the registry is not the table's to release";
}

// ---- PELKOTrackInstance ----------------------------------------------------

using TrackInstance = LibraryTest;

TEST_F(TrackInstance, RefusedUsesLeaveTheTableAsItWas) {
  EXPECT_EQ(PELKOTrackInstance(nullptr), PELKO_NULL_ARGUMENT);
  // A missing record and a record with a missing code are told apart: the first gives
  // PELKO_NULL_ARGUMENT, the second PELKO_INVALID_ARGUMENTS.
  PELKOTrackRecordObject noCode{nullptr, kPGUI, kREAD, 1};
  EXPECT_EQ(PELKOTrackInstance(&noCode), PELKO_INVALID_ARGUMENTS);
  EXPECT_EQ(track("AppLogin", kPGUI, kREAD, 1), PELKO_FEATURE_NOT_REGISTERED);
  // Not even a top record may be created for a refused use, so the head itself is tested.
  EXPECT_EQ(getTrackingTableHead(), nullptr);

  // The refusals are repeated on a filled table, where a use let through by mistake could join an
  // existing node instead of starting a new chain.
  const std::string code = registerFeature("App", "Login");
  ASSERT_EQ(track(code, kPGUI, kREAD, 1), PELKO_SUCCESS);
  const std::string before = dumpLibraryTable();
  EXPECT_EQ(PELKOTrackInstance(nullptr), PELKO_NULL_ARGUMENT);
  EXPECT_EQ(PELKOTrackInstance(&noCode), PELKO_INVALID_ARGUMENTS);
  for (const char* stranger : {"applogin", "AppLog", "AppLoginX", ""})
    EXPECT_EQ(track(stranger, kPGUI, kREAD, 2), PELKO_FEATURE_NOT_REGISTERED) << stranger;
  EXPECT_EQ(dumpLibraryTable(), before);
}

TEST_F(TrackInstance, FirstUseBuildsOneChainWithItsOwnCopyOfTheCode) {
  registerFeature("App", "Login");
  char* code = strdup("AppLogin");
  PELKOTrackRecordObject use{code, kPSNMP, kWRITE, 1234};
  ASSERT_EQ(PELKOTrackInstance(&use), PELKO_SUCCESS);
  // The caller's record and string are only read and may go at once.
  std::memset(code, 'X', std::strlen(code));
  // The table is not asked for until after these writes. A use still waiting to be folded in must
  // therefore hold its own interface, operation and time, not a pointer to this record.
  use.mInterfaceName = kPGUI;
  use.mOpCode = kREAD;
  use.mTime = 0;

  const PELKOTrackingTableRecord* top = getTrackingTableHead();
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->mNext, nullptr);
  const PELKOInterfaceTrackingTableRecord* record = top->mInterfaceTrackingTableListHead;
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->mInterfaceCode, kPSNMP);
  EXPECT_EQ(record->mNext, nullptr);
  const PELKOFeatureTrackingNode* node = record->mFeatureTrackingTableHead;
  ASSERT_NE(node, nullptr);
  EXPECT_NE(node->mFeatureCode, code);
  EXPECT_STREQ(node->mFeatureCode, "AppLogin");
  EXPECT_EQ(node->opCode, kWRITE);
  EXPECT_EQ(node->mNext, nullptr);
  const PELKOInstanceTrackingNode* instance = node->mFeatureInstanceTrackingListHead;
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(instance->mTime, 1234);
  EXPECT_EQ(instance->mNext, nullptr);

  std::free(code);
  // The whole chain is read once more after the caller's string is gone, so a pointer to it kept
  // at any level would be read after its release.
  EXPECT_EQ(dumpLibraryTable(), "2{AppLogin/1(1234)}");
}

// Newest first at every level, one record per interface code and one node per
// (code, operation), whatever the times.
TEST_F(TrackInstance, ListsReadNewestFirstAndKeysStayUnique) {
  const std::string a = registerFeature("App", "A");
  const std::string b = registerFeature("App", "B");
  struct Use {
    // A reference, so the strings a and b must outlive the array.
    const std::string& code;
    int interfaceCode;
    int op;
    time_t when;
  } uses[] = {
      {a, kPGUI, kREAD, 1},  {a, kPGUI, kREAD, 2}, {a, kPGUI, kWRITE, 3},
      {b, kPGUI, kREAD, 4},  {a, kPCLI, kREAD, 5}, {a, kPGUI, kREAD, 0},
      {b, kPCLI, kWRITE, 7}, {a, kPCLI, kREAD, 8}, {a, kPNONE, kREAD, 9},
  };
  // A node keeps its place when used again: interface 0 with AppA and kREAD receives 1, 2 and then
  // 0, giving (0,2,1), yet it stays behind AppB because AppB's node was made later. Likewise
  // record 0 stays last although it was used after record 1 was made.
  for (const Use& u : uses) ASSERT_EQ(track(u.code, u.interfaceCode, u.op, u.when), PELKO_SUCCESS);
  EXPECT_EQ(dumpLibraryTable(),
            "4{AppA/0(9)} "
            "1{AppB/1(7) AppA/0(8,5)} "
            "0{AppB/0(4) AppA/1(3) AppA/0(0,2,1)}");
}

TEST_F(TrackInstance, CodesOutsideTheEnumerationsAreFiledUnderTheirValue) {
  const std::string x = registerFeature("App", "X");
  EXPECT_EQ(track(x, 9, kREAD, 100), PELKO_SUCCESS);
  EXPECT_EQ(track(x, -1, 7, 0), PELKO_SUCCESS);
  EXPECT_EQ(track(x, INT_MAX, -2, -5), PELKO_SUCCESS);
  // This returns to interface 9 after two other interfaces were filed, so the existing record and
  // node must be found again. The extreme times also show that no time value is reserved as a
  // marker; they need a 64-bit time_t.
  EXPECT_EQ(track(x, 9, kREAD, INT64_MIN), PELKO_SUCCESS);
  EXPECT_EQ(track(x, 9, INT_MIN, INT64_MAX), PELKO_SUCCESS);
  EXPECT_EQ(dumpLibraryTable(),
            "2147483647{AppX/-2(-5)} -1{AppX/7(0)} "
            "9{AppX/-2147483648(9223372036854775807) AppX/0(-9223372036854775808,100)}");
}

TEST_F(TrackInstance, RegistrationIsTestedAtTrackingTimeOnly) {
  const std::string code = registerFeature("App", "Login");
  ASSERT_EQ(track(code, kPGUI, kREAD, 1), PELKO_SUCCESS);
  ASSERT_EQ(track(code, kPCLI, kREAD, 2), PELKO_SUCCESS);
  const std::string filed = "1{AppLogin/0(2)} 0{AppLogin/0(1)}";
  ASSERT_EQ(dumpLibraryTable(), filed);

  ASSERT_EQ(PELKODeRegister(code.c_str()), PELKO_SUCCESS);
  EXPECT_EQ(dumpLibraryTable(), filed) << "deregistering keeps the tracked uses";
  // The use is refused although a matching node is still in the table: finding the node is no
  // substitute for asking the registry.
  EXPECT_EQ(track(code, kPGUI, kREAD, 3), PELKO_FEATURE_NOT_REGISTERED);
  EXPECT_EQ(dumpLibraryTable(), filed);

  // Registered again, its uses go into the nodes that are already there.
  EXPECT_EQ(registerFeature("App", "Login"), code);
  ASSERT_EQ(track(code, kPGUI, kREAD, 4), PELKO_SUCCESS);
  ASSERT_EQ(track(code, kPCLI, kWRITE, 5), PELKO_SUCCESS);
  EXPECT_EQ(dumpLibraryTable(), "1{AppLogin/1(5) AppLogin/0(2)} 0{AppLogin/0(4,1)}");
}

TEST_F(TrackInstance, SuccessAndFailureHooksDoNothing) {
  const std::string code = registerFeature("App", "Login");
  // The cast is needed because the record's code field is not const; tracking only reads the
  // string.
  PELKOTrackRecordObject use{const_cast<char*>(code.c_str()), kPGUI, kREAD, 1};
  // Unlike PELKOTrackInstance, the hooks accept NULL and report success.
  EXPECT_EQ(PELKOTrackInstanceSuccess(nullptr), PELKO_SUCCESS);
  EXPECT_EQ(PELKOTrackInstanceFailure(nullptr), PELKO_SUCCESS);
  EXPECT_EQ(PELKOTrackInstanceSuccess(&use), PELKO_SUCCESS);
  EXPECT_EQ(PELKOTrackInstanceFailure(&use), PELKO_SUCCESS);
  EXPECT_EQ(getTrackingTableHead(), nullptr);
  ASSERT_EQ(PELKOTrackInstance(&use), PELKO_SUCCESS);
  EXPECT_EQ(PELKOTrackInstanceSuccess(&use), PELKO_SUCCESS);
  EXPECT_EQ(PELKOTrackInstanceFailure(&use), PELKO_SUCCESS);
  // One instance only: the hooks around the tracked use must neither file it again nor take it
  // back.
  EXPECT_EQ(dumpLibraryTable(), "0{AppLogin/0(1)}");
}

// Every allocation of a use, failed in turn, for each shape a use can take:
// 800 and the table exactly as before (no node half-linked, earlier nodes
// kept); then the clean attempt files it, and one more use of the same key
// lands in the same node, so no failure left a stray node or index entry.
TEST_F(TrackInstance, ExhaustedMemoryFilesNothingAtEveryAllocation) {
  struct Use {
    const char* code;
    int interfaceCode;
    int op;
  };
  struct Case {
    const char* name;
    std::vector<Use> before;  // times 1, 2, ...
    Use use;                  // tracked with time 50, then with time 99
    const char* after;
    const char* again;
    // What the thread's stage needs for a code it has not tracked yet; a use
    // of a known code only writes into the stage's log. The table's nodes are
    // made when the use is folded in (FoldingUnderFailedAllocations...).
    long fewestPoints;
  } cases[] = {
      {"first chain on an empty table", {}, {"AppA", kPGUI, kREAD}, "0{AppA/0(50)}", "0{AppA/0(99,50)}", 2},
      {"new interface record",
       {{"AppA", kPGUI, kREAD}},
       {"AppA", kPCLI, kREAD},
       "1{AppA/0(50)} 0{AppA/0(1)}",
       "1{AppA/0(99,50)} 0{AppA/0(1)}",
       0},
      {"new feature node",
       {{"AppA", kPGUI, kREAD}},
       {"AppB", kPGUI, kREAD},
       "0{AppB/0(50) AppA/0(1)}",
       "0{AppB/0(99,50) AppA/0(1)}",
       1},
      {"new operation of a known code",
       {{"AppA", kPGUI, kREAD}, {"AppB", kPCLI, kREAD}},
       {"AppA", kPGUI, kWRITE},
       "1{AppB/0(2)} 0{AppA/1(50) AppA/0(1)}",
       "1{AppB/0(2)} 0{AppA/1(99,50) AppA/0(1)}",
       0},
      {"plain instance",
       {{"AppA", kPGUI, kREAD}, {"AppA", kPGUI, kREAD}},
       {"AppA", kPGUI, kREAD},
       "0{AppA/0(50,2,1)}",
       "0{AppA/0(99,50,2,1)}",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty table to start from, otherwise the uses of the case before would
    // appear in its dumps.
    ASSERT_EQ(PELKOInitialize(nullptr), PELKO_SUCCESS);
    registerFeature("App", "A");
    registerFeature("App", "B");
    time_t t = 0;
    for (const Use& u : c.before) ASSERT_EQ(track(u.code, u.interfaceCode, u.op, ++t), PELKO_SUCCESS);
    const std::string before = dumpLibraryTable();
    // Asking for the head also folds in uses that are still staged, so the sweep starts with none
    // waiting. The emptiness is remembered because a failed first use must not leave a bare top
    // record behind.
    const bool wasEmpty = getTrackingTableHead() == nullptr;

    // Every attempt uses time 50, and only the successful one may leave a trace. If a failed
    // attempt had filed something, the first case would read (50,50) and not (50).
    const long points =
        pelkotest::sweepAllocations([&] { return track(c.use.code, c.use.interfaceCode, c.use.op, 50); },
                                    [&](PELKOErrorCode result) {
                                      // Tracking reports its own code when memory runs out, not
                                      // the PELKO_GENERIC_FAILURE that the node operations return.
                                      EXPECT_EQ(result, PELKO_FEATURE_TRACKING_UNSUCCESSFUL);
                                      EXPECT_EQ(dumpLibraryTable(), before);
                                      EXPECT_EQ(getTrackingTableHead() == nullptr, wasEmpty);
                                    },
                                    [&](PELKOErrorCode result) {
                                      EXPECT_EQ(result, PELKO_SUCCESS);
                                      EXPECT_EQ(dumpLibraryTable(), c.after);
                                    });
    // This is a lower bound only. Where fewestPoints is 0 it asks nothing, and the case rests on
    // the dumps alone.
    EXPECT_GE(points, c.fewestPoints);
    EXPECT_EQ(track(c.use.code, c.use.interfaceCode, c.use.op, 99), PELKO_SUCCESS);
    EXPECT_EQ(dumpLibraryTable(), c.again);
  }
}

}  // namespace

namespace {

using pelkotest::dumpLibraryTable;
using pelkotest::registerFeature;
using pelkotest::sweepAllocations;
using pelkotest::track;

// Nodes that a host links into the library's own table are where the next
// use looks first, as a walk of the lists from the front would: no second
// record or node appears beside them.
TEST_F(TrackInstance, HostLinkedNodesAreFoundByTheNextUse) {
  struct Case {
    const char* name;
    std::function<void(PELKOTrackingTableRecord*)> link;
    int interfaceCode;
    const char* after;
  } cases[] = {
      {"feature node in an existing record",
       [](PELKOTrackingTableRecord* t) {
         // The host's node for AppB has no instances yet. The next use must fill this one, giving
         // AppB/0(9), and not add a second AppB node in front.
         ASSERT_EQ(addFeatureTrackingNodeToInterfaceTrackingTable("AppB", kREAD,
                                                                  getInterfaceTrackingTable(kPGUI, t)),
                   PELKO_SUCCESS);
       },
       kPGUI, "0{AppB/0(9) AppA/0(1)}"},
      {"new interface record",
       [](PELKOTrackingTableRecord* t) {
         ASSERT_EQ(addInterfaceNodeToTrackingTable(kPCLI, t), PELKO_SUCCESS);
       },
       kPCLI, "1{AppB/0(9)} 0{AppA/0(1)}"},
      {"second record of a known interface, in front",
       [](PELKOTrackingTableRecord* t) {
         // Now two records carry interface 0. The empty one in front is where a walk would stop,
         // so AppB goes there and AppA stays alone in the older record.
         ASSERT_EQ(addInterfaceNodeToTrackingTable(kPGUI, t), PELKO_SUCCESS);
       },
       kPGUI, "0{AppB/0(9)} 0{AppA/0(1)}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(PELKOInitialize(nullptr), PELKO_SUCCESS);
    registerFeature("App", "A");
    registerFeature("App", "B");
    ASSERT_EQ(track("AppA", kPGUI, kREAD, 1), PELKO_SUCCESS);
    // The link goes straight into the lists, past the library's own index. Fetching the table
    // through getTrackingTableHead is what tells the library that its lists may change.
    c.link(getTrackingTableHead());
    ASSERT_EQ(track("AppB", c.interfaceCode, kREAD, 9), PELKO_SUCCESS);
    EXPECT_EQ(dumpLibraryTable(), c.after);
  }
}

// Folding staged uses into the table can run out of memory: then the uses
// that could not be filed stay staged and come into the table with a later
// fold, in the order they were tracked; none is lost or filed twice.
TEST_F(TrackInstance, FoldingUnderFailedAllocationsKeepsStagedUses) {
  registerFeature("App", "A");
  registerFeature("App", "B");
  const struct {
    const char* code;
    int interfaceCode;
    int op;
  } uses[] = {
      {"AppA", kPGUI, kREAD}, {"AppB", kPCLI, kWRITE}, {"AppA", kPGUI, kREAD}, {"AppA", kPWMI, kREAD}};
  // The uses get times 1 to 4. Interface 0 with AppA receives 1 and 3, so it reads (3,1); a fold
  // that filed the later use first would give (1,3), and a repeated one would show a time twice.
  const char* const expected = "3{AppA/0(4)} 1{AppB/1(2)} 0{AppA/0(3,1)}";
  // The pointer is ignored, since a fold that failed may have returned an incomplete table. The
  // dump asks for the table again, which gives the leftover uses their chance to be filed; hence
  // one check serves both outcomes.
  auto holdsEveryUse = [&](PELKOTrackingTableRecord*) { EXPECT_EQ(dumpLibraryTable(), expected); };
  const long points = sweepAllocations(
      [&] {
        // The table is reset and the four uses staged anew in this first step, so that each
        // failure point meets the same starting state and tracking itself is not what fails.
        ASSERT_EQ(initializeTrackingData(), PELKO_SUCCESS);
        time_t t = 0;
        for (const auto& u : uses) ASSERT_EQ(track(u.code, u.interfaceCode, u.op, ++t), PELKO_SUCCESS);
      },
      [] { return getTrackingTableHead(); },  // folds what it can
      holdsEveryUse, holdsEveryUse, 100);
  EXPECT_GE(points, 3);  // the top record, interface records, feature nodes and their codes
}

// A list's nodes lie side by side in the order a report walks them, and a
// host taking the table (after which the index is read anew from the lists)
// does not break the run: the next use goes into the same chunk.
TEST_F(TrackInstance, UsesOfOneKeyLieSideBySideAcrossTakingTheTable) {
  registerFeature("App", "A");
  // A fold of 8 uses fills the first chunk; a fold of 3 more takes the
  // second, cut to no less than 4 of its 16, so that slots are left.
  for (time_t t = 1; t <= 8; ++t) ASSERT_EQ(track("AppA", kPGUI, kREAD, t), PELKO_SUCCESS);
  ASSERT_NE(getTrackingTableHead(), nullptr);
  for (time_t t = 9; t <= 11; ++t) ASSERT_EQ(track("AppA", kPGUI, kREAD, t), PELKO_SUCCESS);
  const PELKOFeatureTrackingNode* node =
      getTrackingTableHead()->mInterfaceTrackingTableListHead->mFeatureTrackingTableHead;
  const PELKOInstanceTrackingNode* before = node->mFeatureInstanceTrackingListHead;
  for (int i = 0; i < 10; ++i) {  // the newest 3 share the current chunk, the 8 before them the first
    if (i != 2) {
      ASSERT_EQ(before->mNext, before + 1) << "node " << i;
    }
    before = before->mNext;
  }
  before = node->mFeatureInstanceTrackingListHead;
  ASSERT_EQ(track("AppA", kPGUI, kREAD, 12), PELKO_SUCCESS);
  EXPECT_EQ(getTrackingTableHead()->mInterfaceTrackingTableListHead->mFeatureTrackingTableHead, node);
  const PELKOInstanceTrackingNode* after = node->mFeatureInstanceTrackingListHead;
  EXPECT_EQ(after->mNext, before);
  EXPECT_EQ(after + 1, before) << "the use went into a new chunk";
}

// A chunk is cut to fit the uses of its key that a fold is about to file:
// exactly when the fold files at least half a chunk's worth of the key's
// uses, else to no less than half the chunk's full size.
TEST(ChunkSizes, FittedCutsToTheFoldsUses) {
  const struct {
    std::uint32_t size, total, left, slots;
  } cases[] = {
      {8, 0, 0, 8},          {256, 0, 0, 256},                        // nothing known
      {256, 900, 256, 256},  {256, 900, 300, 256},                    // the uses fill the chunk
      {256, 1250, 234, 234}, {256, 1250, 1, 1},                       // a large fold's last chunk
      {256, 128, 75, 75},    {256, 127, 75, 128},  {256, 3, 3, 128},  // half a chunk's worth, or less
      {256, 200, 129, 129},  {128, 127, 127, 127}, {8, 1, 1, 4},     {8, 5, 5, 5}, {16, 3, 3, 8},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pelko::ChunkCursor::fitted(c.size, pelko::FoldShare{c.total, c.left}), c.slots)
        << c.size << " for " << c.left << " of " << c.total;
}

// A fold counts each key's staged uses and cuts the key's last chunk to fit
// them, so that the table at rest holds no slots beyond its nodes; a fold of
// few uses keeps a chunk of at least half the full size (a slab may hand out
// half of that from its last slots), whose slots the next fold fills first.
// The lists keep every use in order.
TEST_F(TrackInstance, FoldsCutEachKeysLastChunkToFit) {
  registerFeature("App", "A");
  registerFeature("App", "B");
  const long long atStart = pelkoTestHeldInstanceSlots();
  const struct {
    const char* name;
    int uses;                         // of each key, the two keys in turn
    long long leastSlack, mostSlack;  // of each key: slots held beyond its nodes after the fold
  } folds[] = {
      // Uncut, 8 + 16 + 32 + 64 + 128 + 256 + 256 + 256 would leave 22.
      {"994 uses: the last chunk cut to fit", 994, 0, 0},
      {"3 more: a chunk of half the largest, or a slab's last half of that", 3, 64 - 3, 128 - 3},
      {"200 more: what was left, then a chunk cut to fit", 200, 0, 0},
      {"600 more: chunks of 256, the last cut to fit", 600, 0, 0},
      {"1 more", 1, 64 - 1, 128 - 1},
  };
  time_t t = 0;
  for (const auto& fold : folds) {
    SCOPED_TRACE(fold.name);
    for (int i = 0; i < fold.uses; ++i) {
      ++t;
      ASSERT_EQ(track("AppA", kPGUI, kREAD, t), PELKO_SUCCESS);
      ASSERT_EQ(track("AppB", kPCLI, kWRITE, t), PELKO_SUCCESS);
    }
    const PELKOTrackingTableRecord* table = getTrackingTableHead();
    ASSERT_NE(table, nullptr);
    const long long slack = pelkoTestHeldInstanceSlots() - atStart - 2 * static_cast<long long>(t);
    EXPECT_GE(slack, 2 * fold.leastSlack);
    EXPECT_LE(slack, 2 * fold.mostSlack);
    for (const PELKOInterfaceTrackingTableRecord* r = table->mInterfaceTrackingTableListHead; r != nullptr;
         r = r->mNext)
      for (const PELKOFeatureTrackingNode* f = r->mFeatureTrackingTableHead; f != nullptr; f = f->mNext) {
        time_t expected = t;
        for (const PELKOInstanceTrackingNode* n = f->mFeatureInstanceTrackingListHead; n != nullptr;
             n = n->mNext)
          EXPECT_EQ(n->mTime, expected--);
        EXPECT_EQ(expected, 0) << "every use of the key, newest first";
      }
  }
  EXPECT_EQ(cleanTrackingData(), PELKO_SUCCESS);
  EXPECT_EQ(pelkoTestHeldInstanceSlots(), atStart);
}

// Node deletes tell a node of the library's chunks from one a host made, so
// that a host may release nodes it took out of the library's lists.
TEST_F(TrackInstance, DeletesReleaseChunkedAndHostMadeNodesAlike) {
  registerFeature("App", "A");
  for (time_t t = 1; t <= 20; ++t) ASSERT_EQ(track("AppA", kPGUI, kREAD, t), PELKO_SUCCESS);
  PELKOFeatureTrackingNode* node =
      getTrackingTableHead()->mInterfaceTrackingTableListHead->mFeatureTrackingTableHead;
  // Take out the three newest uses and put a node of the host's in front.
  PELKOInstanceTrackingNode* taken = node->mFeatureInstanceTrackingListHead;
  // The nodes taken are times 20, 19 and 18, and the list now starts at 17. The second link of the
  // taken run is then cut, or the list delete below would run on into nodes the table still owns.
  node->mFeatureInstanceTrackingListHead = taken->mNext->mNext->mNext;
  taken->mNext->mNext->mNext = nullptr;
  ASSERT_EQ(addInstanceToFeatureTrackingNode(99, node), PELKO_SUCCESS);
  // The rest of the run is saved before the first node is detached, otherwise 19 and 18 would be
  // out of reach. One node then goes through the single delete and two through the list delete.
  PELKOInstanceTrackingNode* second = taken->mNext;
  taken->mNext = nullptr;
  EXPECT_EQ(deleteInstanceTrackingNode(taken), PELKO_SUCCESS);
  EXPECT_EQ(deleteInstanceTrackingList(second), PELKO_SUCCESS);
  // Times 17 down to 9 share a chunk with the three released nodes and must remain readable, so
  // deleting a node cannot release the memory of its whole chunk.
  EXPECT_EQ(dumpLibraryTable(), "0{AppA/0(99,17,16,15,14,13,12,11,10,9,8,7,6,5,4,3,2,1)}");
  // The next use has to go in front of the host's node 99, even though that node is not from a
  // chunk and the chunk's own newest nodes are gone.
  ASSERT_EQ(track("AppA", kPGUI, kREAD, 21), PELKO_SUCCESS);
  EXPECT_EQ(dumpLibraryTable(), "0{AppA/0(21,99,17,16,15,14,13,12,11,10,9,8,7,6,5,4,3,2,1)}");
  // Leaks and double frees show in the sanitizer and valgrind runs.
}

// The chunks of several keys share slabs. A host that takes every node out of
// the lists may release them one by one in any order, from any thread: each
// slab goes with its last slot, and the library goes on filing meanwhile.
TEST_F(TrackInstance, NodesOfKeysSharingSlabsReleaseInAnyOrder) {
  registerFeature("App", "A");
  registerFeature("App", "B");
  const struct {
    const char* name;
    bool oldestFirst;  // else the newest first, as the lists hold them
    bool keysInTurn;   // one node of each key in turn, else key after key
    bool otherThread;
  } orders[] = {
      {"newest first, key after key", false, false, false},
      {"oldest first, keys in turn", true, true, false},
      {"newest first, keys in turn, another thread", false, true, true},
  };
  const long atStart = pelkoTestLiveInstanceSlabs();
  constexpr int kUses = 700;  // several chunks of each key, over several slabs
  for (const auto& order : orders) {
    SCOPED_TRACE(order.name);
    for (time_t t = 1; t <= kUses; ++t) {
      ASSERT_EQ(track("AppA", kPGUI, kREAD, t), PELKO_SUCCESS);
      ASSERT_EQ(track("AppB", kPCLI, kWRITE, t), PELKO_SUCCESS);
    }
    // Every list taken out of its feature node, newest first.
    std::vector<std::vector<PELKOInstanceTrackingNode*>> lists;
    for (PELKOInterfaceTrackingTableRecord* r = getTrackingTableHead()->mInterfaceTrackingTableListHead;
         r != nullptr; r = r->mNext)
      for (PELKOFeatureTrackingNode* f = r->mFeatureTrackingTableHead; f != nullptr; f = f->mNext) {
        lists.emplace_back();
        for (PELKOInstanceTrackingNode* i = f->mFeatureInstanceTrackingListHead; i != nullptr; i = i->mNext)
          lists.back().push_back(i);
        f->mFeatureInstanceTrackingListHead = nullptr;
      }
    ASSERT_EQ(lists.size(), 2u);
    ASSERT_EQ(lists[0].size(), std::size_t{kUses});
    ASSERT_EQ(lists[1].size(), std::size_t{kUses});
    ASSERT_GT(pelkoTestLiveInstanceSlabs(), atStart);
    std::vector<PELKOInstanceTrackingNode*> releases;
    for (std::size_t n = 0; n < std::size_t{kUses} * 2; ++n) {
      const std::size_t key = order.keysInTurn ? n % 2 : n / kUses;
      const std::size_t nth = order.keysInTurn ? n / 2 : n % kUses;
      releases.push_back(lists[key][order.oldestFirst ? kUses - 1 - nth : nth]);
    }
    auto releaseAll = [&] {
      for (PELKOInstanceTrackingNode* node : releases) {
        node->mNext = nullptr;
        EXPECT_EQ(deleteInstanceTrackingNode(node), PELKO_SUCCESS);
      }
    };
    if (order.otherThread)
      std::thread(releaseAll).join();
    else
      releaseAll();
    ASSERT_EQ(track("AppA", kPGUI, kREAD, 9999), PELKO_SUCCESS);
    EXPECT_EQ(dumpLibraryTable(), "1{AppB/1()} 0{AppA/0(9999)}");
    EXPECT_EQ(cleanTrackingData(), PELKO_SUCCESS);
    EXPECT_EQ(pelkoTestLiveInstanceSlabs(), atStart) << "every slab went with its last node";
  }
}

}  // namespace
