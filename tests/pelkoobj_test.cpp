// Copies and deletes of the eight public records, run as one typed suite over
// a table of each record's string fields and value fields.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "PELKOObject.h"
#include "alloc.h"
#include "testSupport.h"

namespace {

// Per record: its copy and delete functions, its string fields, and its value
// fields as a tuple (filled with distinctive values by fill()).
template <typename R>
struct Record;

// The tests reach a record through the five static functions of its specialization. A new record
// needs one of these, an entry in AllRecords and a branch in RecordNames.
template <>
struct Record<PELKOFeatureObject> {
  using R = PELKOFeatureObject;
  static R* copy(const R* r) { return cloneFeatureObject(r); }
  static PELKOErrorCode destroy(R* r) { return deletePELKOFeatureObject(r); }
  // Member pointers are tied to no object, so one list addresses the same field in the source and
  // in its copy.
  static std::vector<char * R::*> strings() { return {&R::mFeatureName, &R::mAppName}; }
  // Without value fields the tuple is empty, and two empty tuples compare equal, so the shared
  // value checks pass for this record.
  static std::tuple<> values(const R&) { return {}; }
  static void fill(R&) {}
};

template <>
struct Record<PELKOTrackRecordObject> {
  using R = PELKOTrackRecordObject;
  static R* copy(const R* r) { return cloneTrackRecordObject(r); }
  static PELKOErrorCode destroy(R* r) { return deleteTrackRecordObject(r); }
  static std::vector<char * R::*> strings() { return {&R::mFeatureCode}; }
  static auto values(const R& r) { return std::make_tuple(r.mInterfaceName, r.mOpCode, r.mTime); }
  static void fill(R& r) {
    // Neither 9 nor -7 is one of the enumerators, so a copy that checked or clamped these numbers
    // would fail the comparison.
    r.mInterfaceName = 9;
    r.mOpCode = -7;
    // Negative and too large for 32 bits, so both a lost sign and a narrowed time would show.
    r.mTime = -1234567890123LL;
  }
};

template <>
struct Record<PELKOReportObject> {
  using R = PELKOReportObject;
  static R* copy(const R* r) { return cloneReportObject(r); }
  static PELKOErrorCode destroy(R* r) { return deleteReportObject(r); }
  static std::vector<char * R::*> strings() { return {&R::mAppName, &R::mFeatureCode}; }
  static auto values(const R& r) {
    return std::make_tuple(r.mFormatType, r.mFromDate, r.mToDate, r.mUsageCount, r.mInterfaceName);
  }
  static void fill(R& r) {
    r.mFormatType = 1;
    r.mFromDate = 1700000000;
    r.mToDate = 1800000000;
    // Needs 33 bits: passing through a 32-bit type would leave 0x23456789.
    r.mUsageCount = 0x123456789LL;
    r.mInterfaceName = -4;
  }
};

template <>
struct Record<PELKOArchiveObject> {
  using R = PELKOArchiveObject;
  static R* copy(const R* r) { return cloneArchiveObject(r); }
  static PELKOErrorCode destroy(R* r) { return deleteArchiveObject(r); }
  static std::vector<char * R::*> strings() { return {&R::mAppName, &R::mUsageDataPath}; }
  static auto values(const R& r) { return std::make_tuple(r.mArchiveFormat, r.mArchiveInterval); }
  static void fill(R& r) {
    // The two ints are neighbours of the same type; different values expose a copy that swaps
    // them.
    r.mArchiveFormat = 3;
    r.mArchiveInterval = 86400;
  }
};

template <>
struct Record<PELKOInitArguments> {
  using R = PELKOInitArguments;
  static R* copy(const R* r) { return cloneInitArguments(r); }
  static PELKOErrorCode destroy(R* r) { return deleteInitArguments(r); }
  static std::vector<char * R::*> strings() { return {&R::mProductName, &R::mUsageDataPath}; }
  static std::tuple<> values(const R&) { return {}; }
  static void fill(R&) {}
};

template <>
struct Record<PELKOReportArguments> {
  using R = PELKOReportArguments;
  static R* copy(const R* r) { return cloneReportArguments(r); }
  static PELKOErrorCode destroy(R* r) { return deleteReportArguments(r); }
  static std::vector<char * R::*> strings() { return {&R::mSessionId, &R::mReportPath}; }
  static auto values(const R& r) {
    return std::make_tuple(r.mFormat, r.mReportRequest, r.mAppend, r.mOverwrite, r.mFromTime, r.mToTime);
  }
  static void fill(R& r) {
    r.mFormat = kPJSON;
    r.mReportRequest = 42;
    // Opposite flags, so that a copy which exchanges them or fills both from one is caught.
    r.mAppend = true;
    r.mOverwrite = false;
    r.mFromTime = 100;
    r.mToTime = 200;
  }
};

template <>
struct Record<PELKOTrackArguments> {
  using R = PELKOTrackArguments;
  static R* copy(const R* r) { return cloneTrackArguments(r); }
  static PELKOErrorCode destroy(R* r) { return deleteTrackArguments(r); }
  static std::vector<char * R::*> strings() { return {&R::mFeatureCode, &R::mSessionId}; }
  static auto values(const R& r) { return std::make_tuple(r.mTime); }
  static void fill(R& r) { r.mTime = 1; }
};

template <>
struct Record<PELKOArchiveArguments> {
  using R = PELKOArchiveArguments;
  static R* copy(const R* r) { return cloneArchiveArguments(r); }
  static PELKOErrorCode destroy(R* r) { return deleteArchiveArguments(r); }
  static std::vector<char * R::*> strings() {
    return {&R::mProductName, &R::mArchivePath, &R::mUsageFilePath};
  }
  static auto values(const R& r) { return std::make_tuple(r.mArchiveFormat); }
  // Not a format enumerator; the copy has to carry it unchanged.
  static void fill(R& r) { r.mArchiveFormat = -1; }
};

// A source record whose strings are heap blocks the test owns, so that it can
// overwrite and release them after copying.
template <typename R>
struct Source {
  R record{};
  std::vector<char*> owned;

  // Without text the fields get "value-0", "value-1" and so on in the order of strings(), so a
  // copy that mixes up fields is noticed. With text, every field gets the same contents in a block
  // of its own. When withStrings is false the fields are NULL and owned stays empty.
  explicit Source(bool withStrings, const char* text = nullptr) {
    std::memset(&record, 0, sizeof record);
    Record<R>::fill(record);
    int i = 0;
    for (auto field : Record<R>::strings()) {
      char* s = nullptr;
      if (withStrings) {
        std::string value = text != nullptr ? text : "value-" + std::to_string(i++);
        // One byte more for the terminator, which the memcpy below brings along; an empty text
        // thus still gets a one-byte block.
        s = static_cast<char*>(std::malloc(value.size() + 1));
        std::memcpy(s, value.c_str(), value.size() + 1);
        // The block is recorded apart from the field, so the destructor does not depend on what
        // the record holds by then.
        owned.push_back(s);
      }
      record.*field = s;
    }
  }
  ~Source() {
    for (char* s : owned) std::free(s);
  }
  // A copied Source would hold the same pointers in owned, and the two destructors would free each
  // block twice.
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
};

template <typename R>
class RecordCopyTest : public pelkotest::LibraryTest {};

using AllRecords =
    ::testing::Types<PELKOFeatureObject, PELKOTrackRecordObject, PELKOReportObject, PELKOArchiveObject,
                     PELKOInitArguments, PELKOReportArguments, PELKOTrackArguments, PELKOArchiveArguments>;

// GoogleTest calls GetName for each type in the list and puts the result in the suite's name in
// place of the bare index.
class RecordNames {
 public:
  template <typename R>
  static std::string GetName(int) {
    if (std::is_same_v<R, PELKOFeatureObject>) return "FeatureObject";
    if (std::is_same_v<R, PELKOTrackRecordObject>) return "TrackRecordObject";
    if (std::is_same_v<R, PELKOReportObject>) return "ReportObject";
    if (std::is_same_v<R, PELKOArchiveObject>) return "ArchiveObject";
    if (std::is_same_v<R, PELKOInitArguments>) return "InitArguments";
    if (std::is_same_v<R, PELKOReportArguments>) return "ReportArguments";
    if (std::is_same_v<R, PELKOTrackArguments>) return "TrackArguments";
    // The fallback for the last type; a record added without a branch above would get this name
    // too.
    return "ArchiveArguments";
  }
};

TYPED_TEST_SUITE(RecordCopyTest, AllRecords, RecordNames);

TYPED_TEST(RecordCopyTest, NullSourceGivesNullAndAllocatesNothing) {
  using Rec = Record<TypeParam>;
  // The count is compared with an earlier reading because allocations made before this point are
  // included in it.
  const long before = pelkoTestAllocationCount();
  EXPECT_EQ(Rec::copy(nullptr), nullptr);
  EXPECT_EQ(pelkoTestAllocationCount(), before);
  EXPECT_EQ(Rec::destroy(nullptr), PELKO_NULL_ARGUMENT);
}

TYPED_TEST(RecordCopyTest, CopyEqualsSourceAndSharesNothingWithIt) {
  using Rec = Record<TypeParam>;
  // Held by pointer so that the test can destroy the source halfway through, while the copy is
  // still alive.
  auto source = std::make_unique<Source<TypeParam>>(true);
  // A shallow copy: its string fields are the source's own pointers. It can show that the source's
  // fields were not redirected, but not that their text is intact.
  const TypeParam before = source->record;
  TypeParam* copy = Rec::copy(&source->record);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, &source->record);
  EXPECT_EQ(Rec::values(*copy), Rec::values(source->record));

  std::vector<std::string> expected;
  for (auto field : Rec::strings()) {
    ASSERT_NE(copy->*field, nullptr);
    EXPECT_NE(copy->*field, source->record.*field) << "a copy must own its strings";
    EXPECT_STREQ(copy->*field, source->record.*field);
    // The text is saved as a separate std::string, because the source's blocks are about to be
    // overwritten.
    expected.emplace_back(source->record.*field);
  }
  // The source is only read.
  EXPECT_EQ(Rec::values(source->record), Rec::values(before));
  for (auto field : Rec::strings()) EXPECT_EQ(source->record.*field, before.*field);

  // Overwriting and then releasing the source's strings leaves the copy whole.
  for (char* s : source->owned) std::memset(s, 'X', std::strlen(s));
  std::size_t i = 0;
  // With a std::string on one side this compares text, not addresses. A copy that shared a block
  // would now read as X's.
  for (auto field : Rec::strings()) EXPECT_EQ(copy->*field, expected[i++]);
  // From here a shared block would be freed memory, which the sanitizer and valgrind runs report
  // when the loop below reads it.
  source.reset();
  i = 0;
  for (auto field : Rec::strings()) EXPECT_EQ(copy->*field, expected[i++]);

  EXPECT_EQ(Rec::destroy(copy), PELKO_SUCCESS);
}

// NULL and the empty string are different inputs: here the copy must keep NULL, while the next
// test demands a block for "".
TYPED_TEST(RecordCopyTest, NullStringsStayNullAndValuesAreKept) {
  using Rec = Record<TypeParam>;
  Source<TypeParam> source(false);
  TypeParam* copy = Rec::copy(&source.record);
  ASSERT_NE(copy, nullptr);
  for (auto field : Rec::strings()) EXPECT_EQ(copy->*field, nullptr);
  EXPECT_EQ(Rec::values(*copy), Rec::values(source.record));
  EXPECT_EQ(Rec::destroy(copy), PELKO_SUCCESS);
}

TYPED_TEST(RecordCopyTest, EmptyStringsGetFreshTerminatorBlocks) {
  using Rec = Record<TypeParam>;
  Source<TypeParam> source(true, "");
  TypeParam* copy = Rec::copy(&source.record);
  ASSERT_NE(copy, nullptr);
  // Addresses of the copy's earlier fields. A common static or shared block for empty strings
  // would pass the checks on contents, yet could not be released once per field.
  std::vector<const char*> seen;
  for (auto field : Rec::strings()) {
    ASSERT_NE(copy->*field, nullptr);
    EXPECT_NE(copy->*field, source.record.*field);
    EXPECT_EQ((copy->*field)[0], '\0');
    for (const char* other : seen) EXPECT_NE(copy->*field, other) << "two fields share one block";
    seen.push_back(copy->*field);
  }
  EXPECT_EQ(Rec::destroy(copy), PELKO_SUCCESS);
}

// One allocation for the record and one per non-NULL string; failing any one
// of them gives NULL, and the leak checkers of the sanitizer and valgrind runs
// prove that what was allocated before it is released.
TYPED_TEST(RecordCopyTest, FailedAllocationAtEveryPointGivesNullAndLeaksNothing) {
  using Rec = Record<TypeParam>;
  // The second pass has no strings to copy, so the record itself is the one allocation left to
  // fail.
  for (bool withStrings : {true, false}) {
    SCOPED_TRACE(withStrings ? "all strings set" : "all strings NULL");
    Source<TypeParam> source(withStrings);
    // The first function makes the copy, the second checks the result when an allocation failed,
    // and the third checks and releases the successful one.
    const long points = pelkotest::sweepAllocations(
        [&] { return Rec::copy(&source.record); }, [](TypeParam* copy) { EXPECT_EQ(copy, nullptr); },
        [&](TypeParam* copy) {
          // A failing ASSERT returns from this lambda, not from the test.
          ASSERT_NE(copy, nullptr);
          EXPECT_EQ(Rec::values(*copy), Rec::values(source.record));
          for (auto field : Rec::strings()) {
            if (source.record.*field != nullptr) {
              EXPECT_STREQ(copy->*field, source.record.*field);
            }
          }
          Rec::destroy(copy);
        });
    // Pins the exact number of allocations: for PELKOArchiveArguments 1 + 3 = 4 with strings and 1
    // without. An extra temporary allocation in a copy function would fail here.
    EXPECT_EQ(points, static_cast<long>(1 + source.owned.size()));
  }
}

}  // namespace
