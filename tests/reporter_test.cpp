// The XML usage reports, byte for byte: the empty document, full and
// time-window bodies, the splice into an existing report, the default report
// path, the results, and reports that stay well-formed whatever the names
// hold.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alloc.h"
#include "pelkoAPIs.h"
#include "testSupport.h"

namespace {

using pelkotest::DefaultReportFolder;
using pelkotest::elementChildren;
using pelkotest::elementNames;
using pelkotest::nodeName;
using pelkotest::nodeText;
using pelkotest::parseXml;
using pelkotest::wellFormed;
using pelkotest::writeFile;
using pelkotest::ZoneGuard;

// Spelled byte for byte, including the blank before "?>" and the missing line break after it. The
// text is 55 bytes long, which the size and truncation checks further down depend on.
const std::string kHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>";
// 82 bytes: the 55 of the header, 13 for the opening tag and 14 for the closing one. It equals
// document("") and is what a failed overwrite is expected to leave behind.
const std::string kEmptyDocument = kHeader + "<UsageReport></UsageReport>";
// The newline belongs to the time text, as ctime produces it, so it ends up inside the trackTime
// element and counts in byte comparisons.
const std::string kEpochText = "Thu Jan  1 00:00:00 1970\n";

std::string document(const std::string& body) { return kHeader + "<UsageReport>" + body + "</UsageReport>"; }

using pelkotest::timeText;

// One use inside a group of a full report.
std::string use(const std::string& code, const std::string& action, time_t t) {
  // The code goes in unescaped, so this helper fits only codes without markup characters. Tests
  // with such codes write the expected text themselves.
  return "<featureCode>" + code + "</featureCode><action>" + action + "</action><trackTime>" + timeText(t) +
         "</trackTime>";
}

std::string group(const std::string& element, const std::string& uses) {
  return "<" + element + ">" + uses + "</" + element + ">";
}

// One use of a time-window body; an empty interface name leaves the interface
// element out, as for kPNONE.
std::string instance(const std::string& interfaceName, const std::string& code, const std::string& action,
                     time_t t) {
  // Callers pass an empty name for kPNONE only. A code outside the enumeration gives an interface
  // element that is present but empty, which this helper cannot build, so that test spells its
  // text out.
  std::string s = "<instance>";
  if (!interfaceName.empty()) s += "<interface>" + interfaceName + "</interface>";
  return s + use(code, action, t) + "</instance>";
}

// F_GETFD only reads the descriptor's flags and fails once the number is closed. Ask before
// anything else opens a file, since the system may hand the same number out again and a closed
// stream would then look open.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Names the four combinations of the two request flags mAppend and mOverwrite. kBoth sets both,
// and the tests expect it to act as an append; kNeither is a request the library refuses once
// something is tracked.
enum class Mode { kAppend, kOverwrite, kBoth, kNeither };

// Fixture for tests that track uses, write a report and compare the file as a whole. It builds on
// the base fixture's path() and dir_, and adds short ways to register, track and report plus a
// fixed time zone.
class ReportTest : public pelkotest::LibraryTest {
 protected:
  // Empties the registry and the table.
  void restart() {
    // The order matters: the old state must be gone before the library is initialized again. Tests
    // that loop over cases call this so that a case sees its own uses only; codes registered
    // earlier must then be registered again.
    PELKOTerminate(nullptr);
    PELKOInitialize(nullptr);
  }

  // The returned code is the application name followed directly by the feature name: "App" and
  // "Login" give "AppLogin". Tests that write codes out by hand, such as "BetaClose", depend on
  // this.
  std::string reg(const std::string& app, const std::string& feature) {
    return pelkotest::registerFeature(app.c_str(), feature.c_str());
  }

  void track(const std::string& code, int interfaceCode, int op, time_t t) {
    // The record borrows the string's buffer, so the string has to live until the call returns. A
    // temporary passed straight from reg() does, because it lasts to the end of the caller's full
    // expression.
    PELKOTrackRecordObject r{const_cast<char*>(code.c_str()), interfaceCode, op, t};
    // A failed ASSERT leaves only this helper, not the test that called it. The test goes on with
    // the use missing and then normally fails on the report's bytes.
    ASSERT_EQ(PELKOTrackInstance(&r), PELKO_SUCCESS) << code;
  }

  static PELKOReportArguments request(const std::string& path, Mode mode, time_t from = 0, time_t to = 0,
                                      int format = kPXML) {
    // Value-initialized, so a member not set below is zero rather than indeterminate.
    PELKOReportArguments a{};
    a.mFormat = format;
    a.mAppend = mode == Mode::kAppend || mode == Mode::kBoth;
    a.mOverwrite = mode == Mode::kOverwrite || mode == Mode::kBoth;
    // Only the pointer is stored. The caller's string must outlive the request, so a request kept
    // in a variable should be built from a named string such as path_, or have this member
    // replaced before use.
    a.mReportPath = const_cast<char*>(path.c_str());
    // The defaults of zero for both times ask for a full report. A window needs both times to be
    // nonzero; with one of them zero the library still writes the full report.
    a.mFromTime = from;
    a.mToTime = to;
    return a;
  }

  static PELKOErrorCode report(const std::string& path, Mode mode, time_t from = 0, time_t to = 0,
                               int format = kPXML) {
    // The request lives for this one call, and path outlives it as the caller's argument, so the
    // borrowed pointer stays valid throughout.
    PELKOReportArguments a = request(path, mode, from, to, format);
    return PELKOReport(&a);
  }

  std::string contents(const std::string& path) const {
    // A file that cannot be read turns into visible text, so a comparison fails with a readable
    // difference instead of ending the test on an empty optional.
    return pelkotest::readFileIfAny(path).value_or("(missing)");
  }
  std::string contents() const { return contents(path_); }

  // Fixes the zone before a test body runs, so that expected texts such as the epoch's "00:00:00"
  // do not depend on the machine's own setting. Tests that need another zone change it themselves.
  ZoneGuard zone_{"UTC"};
  // Initialized through the base class's path(), which works because the base part is complete
  // before the members are built. No report exists at this path until a test writes one.
  const std::string path_ = path("UsageReport.xml");
};

// ---- Name functions -------------------------------------------------------

struct NameCase {
  int code;
  const char* name;
};

// Asks `nameOf` twice for each case's name: two fresh blocks, each the
// caller's to free, that `check` looks at (the first, the second).
template <typename NameOf, typename Check>
void checkFreshNames(NameOf nameOf, const std::vector<NameCase>& cases, Check check) {
  // Both blocks have to be alive at the same time for the comparison of their addresses to mean
  // anything. If the first were freed before the second call, the allocator could return the same
  // address again.
  for (const NameCase& c : cases) {
    char* a = nameOf(c.code);
    char* b = nameOf(c.code);
    ASSERT_NE(a, nullptr) << c.code;
    ASSERT_NE(b, nullptr) << c.code;
    EXPECT_NE(a, b) << c.code;
    check(c, a, b);
    std::free(a);
    std::free(b);
  }
}

TEST_F(ReportTest, InterfaceNamesComeInFreshBlocksOfSixteenBytes) {
  // Codes outside the enumeration, up to both ends of int, yield an allocated empty string and not
  // null, so callers can free every result in this list in the same way.
  checkFreshNames(getInterfaceName,
                  {{kPGUI, "GUI"},
                   {kPCLI, "CLI"},
                   {kPSNMP, "SNMP"},
                   {kPWMI, "WMI"},
                   {5, ""},
                   {-1, ""},
                   {INT_MAX, ""},
                   {INT_MIN, ""}},
                  [](const NameCase& c, char* a, const char* b) {
                    EXPECT_STREQ(a, c.name) << c.code;
                    a[15] = 'x';  // the whole block is the caller's: an undersized one shows in ASan/valgrind
                    EXPECT_STREQ(b, c.name) << c.code;
                  });
  // kPNONE is the one code tested here that yields null. It stands apart because checkFreshNames
  // asserts that both blocks exist.
  EXPECT_EQ(getInterfaceName(kPNONE), nullptr);
}

TEST_F(ReportTest, OperationNamesComeInFreshZeroFilledBlocks) {
  checkFreshNames(getOperationName, {{kREAD, "read"}, {kWRITE, "write"}, {2, ""}, {-1, ""}, {INT_MIN, ""}},
                  [](const NameCase& c, const char* a, const char*) {
                    std::string expected(c.name);
                    // Pads the name to the full block: "read" becomes 4 letters and 12 zero bytes.
                    // The comparison below covers all 16 bytes, whereas a C string comparison
                    // would stop at the first zero and miss leftovers behind it.
                    expected.resize(16, '\0');
                    EXPECT_EQ(std::string(a, 16), expected) << c.code;
                  });
}

// ---- Byte layout ----------------------------------------------------------

TEST_F(ReportTest, OneEventGivesTheDocumentedBytes) {
  // The expected texts are literal and do not use document(), use() or instance(). An error in
  // those helpers would therefore show here instead of cancelling out against the report.
  struct Case {
    const char* name;
    int interfaceCode;
    time_t from, to;
    std::string expected;
  } cases[] = {
      {"full report, GUI", kPGUI, 0, 0,
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?><UsageReport><App_GUI>"
       "<featureCode>AppLogin</featureCode><action>read</action><trackTime>Thu Jan  1 00:00:00 1970\n"
       "</trackTime></App_GUI></UsageReport>"},
      {"time window, GUI", kPGUI, -5, 5,
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?><UsageReport><instance>"
       "<interface>GUI</interface><featureCode>AppLogin</featureCode><action>read</action>"
       "<trackTime>Thu Jan  1 00:00:00 1970\n</trackTime></instance></UsageReport>"},
      {"full report, no interface", kPNONE, 0, 0,
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?><UsageReport><instance>"
       "<featureCode>AppLogin</featureCode><action>read</action><trackTime>Thu Jan  1 00:00:00 1970\n"
       "</trackTime></instance></UsageReport>"},
      {"time window, no interface", kPNONE, -5, 5,
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?><UsageReport><instance>"
       "<featureCode>AppLogin</featureCode><action>read</action><trackTime>Thu Jan  1 00:00:00 1970\n"
       "</trackTime></instance></UsageReport>"},
  };
  // The sum is 82 bytes of header and root tags, 19 for the App_GUI tags and 104 for the use (35
  // for the code, 21 for the action, 48 for the time), which makes 205.
  EXPECT_EQ(cases[0].expected.size(), 205u);
  // Here the instance tags take 21 bytes and the interface element 26, so 82 + 104 + 21 + 26 =
  // 233. Without the interface element the total is the 207 checked next.
  EXPECT_EQ(cases[1].expected.size(), 233u);
  EXPECT_EQ(cases[2].expected.size(), 207u);
  for (const Case& c : cases) {
    // Must come before reg(), since it empties the registry too. Without it the second case would
    // report the first case's use as well.
    restart();
    track(reg("App", "Login"), c.interfaceCode, kREAD, 0);
    // The local variable hides the member function of the same name from its own initializer
    // onwards, so the call needs this->.
    std::string path = this->path(std::string(c.name) + ".xml");
    ASSERT_EQ(report(path, Mode::kOverwrite, c.from, c.to), PELKO_SUCCESS) << c.name;
    EXPECT_EQ(contents(path), c.expected) << c.name;
    EXPECT_TRUE(wellFormed(contents(path))) << c.name;
  }
}

TEST_F(ReportTest, CodesOutsideTheEnumerationsGiveEmptyNames) {
  const std::string code = reg("App", "Login");
  // 9 and 7 lie outside the interface and operation enumerations, yet tracking accepts them. The
  // names come out empty, so the group is called "App_" and the action element holds nothing.
  track(code, 9, 7, 0);
  ASSERT_EQ(report(path_, Mode::kOverwrite), PELKO_SUCCESS);
  EXPECT_EQ(contents(), document("<App_><featureCode>AppLogin</featureCode><action></action><trackTime>" +
                                 kEpochText + "</trackTime></App_>"));
  // The bounds are -1 and 1 because a zero bound would select the full report. The use at time 0
  // lies between them.
  ASSERT_EQ(report(path_, Mode::kOverwrite, -1, 1), PELKO_SUCCESS);
  EXPECT_EQ(contents(), document("<instance><interface></interface><featureCode>AppLogin</featureCode>"
                                 "<action></action><trackTime>" +
                                 kEpochText + "</trackTime></instance>"));
}

TEST_F(ReportTest, GroupsAndUsesComeNewestFirst) {
  const std::string login = reg("App", "Login");
  const std::string logout = reg("App", "Logout");
  // The GUI record is made first, the CLI record second, and the uses at 3 and 4 join the existing
  // GUI record. A later use does not move a record: CLI still leads, although GUI has the newest
  // use.
  track(login, kPGUI, kREAD, 1);
  track(login, kPCLI, kWRITE, 2);
  track(logout, kPGUI, kREAD, 3);
  track(login, kPGUI, kREAD, 4);
  ASSERT_EQ(report(path_, Mode::kOverwrite), PELKO_SUCCESS);
  // The CLI record was made after the GUI record, so its group comes first;
  // within a group the newest feature node and the newest use lead.
  EXPECT_EQ(contents(), document(group("App_CLI", use(login, "write", 2)) +
                                 group("App_GUI", use(logout, "read", 3) + use(login, "read", 4) +
                                                      use(login, "read", 1))));
}

TEST_F(ReportTest, TwoApplicationsUnderOneInterfaceShareOneGroup) {
  const std::string open = reg("Alpha", "Open");
  const std::string close = reg("Beta", "Close");
  track(open, kPGUI, kREAD, 1);
  track(close, kPGUI, kWRITE, 2);
  ASSERT_EQ(report(path_, Mode::kOverwrite), PELKO_SUCCESS);
  // The interface alone decides the group, so Alpha's use sits in an element named after Beta. The
  // name comes from the group's first node, which is the one made last.
  EXPECT_EQ(contents(), document(group("Beta_GUI", use(close, "write", 2) + use(open, "read", 1))));
}

TEST_F(ReportTest, TimesAreWrittenInTheZoneInForceAtReportTime) {
  const std::string code = reg("App", "Login");
  const time_t summer = 1782864000;  // 2026-07-01 00:00:00 UTC
  track(code, kPGUI, kREAD, summer);
  // Starts only after the use was tracked under UTC. Berlin is two hours ahead in July, so
  // midnight UTC has to read 02:00; text made at tracking time would still read 00:00.
  ZoneGuard berlin("Europe/Berlin");
  ASSERT_EQ(report(path_, Mode::kOverwrite), PELKO_SUCCESS);
  EXPECT_EQ(contents(), document(group("App_GUI",
                                       "<featureCode>AppLogin</featureCode><action>read</action>"
                                       "<trackTime>Wed Jul  1 02:00:00 2026\n</trackTime>")));
}

TEST_F(ReportTest, TimesLocalTimeCannotExpressAreWrittenAsSeconds) {
  const std::string code = reg("App", "Login");
  // These seconds lead to years of about 292 billion in either direction, more than the int year
  // of struct tm can hold, so the conversion to local time fails and the plain number is written.
  track(code, kPGUI, kREAD, INT64_MIN);
  track(code, kPGUI, kREAD, INT64_MAX);
  const std::string uses =
      "<featureCode>AppLogin</featureCode><action>read</action>"
      "<trackTime>9223372036854775807\n</trackTime>"
      "<featureCode>AppLogin</featureCode><action>read</action>"
      "<trackTime>-9223372036854775808\n</trackTime>";
  ASSERT_EQ(report(path_, Mode::kOverwrite), PELKO_SUCCESS);
  EXPECT_EQ(contents(), document(group("App_GUI", uses)));
  // Both ends of the range are inside the window, so the comparisons must include the bounds and
  // must not add to or subtract from them, which would overflow.
  ASSERT_EQ(report(path_, Mode::kOverwrite, INT64_MIN, INT64_MAX), PELKO_SUCCESS);
  EXPECT_EQ(contents(),
            document("<instance><interface>GUI</interface><featureCode>AppLogin</featureCode>"
                     "<action>read</action><trackTime>9223372036854775807\n</trackTime></instance>"
                     "<instance><interface>GUI</interface><featureCode>AppLogin</featureCode>"
                     "<action>read</action><trackTime>-9223372036854775808\n</trackTime>"
                     "</instance>"));
}

// FNV-1a, 64 bits: the digests of reports pinned below.
std::uint64_t digest(const std::string& bytes) {
  std::uint64_t h = 14695981039346656037ULL;
  // The loop variable is unsigned so that a byte above 127 is not sign-extended into the upper
  // bits where char is signed. The product is meant to wrap modulo 2^64, which unsigned arithmetic
  // defines.
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ULL;
  return h;
}

// The time text as the reporter writes it: ctime's, or the decimal seconds
// and a newline where local time cannot express the time. (No five-digit
// years here: ctime_r refuses them.)
std::string reportedTime(time_t t) {
  char buffer[64];
  // Uses the zone in force when it is called, just as the report does. An expected text therefore
  // has to be built after the zone has been set and before it changes.
  return ctime_r(&t, buffer) != nullptr ? std::string(buffer) : std::to_string(t) + "\n";
}

// A fixed table, reported whole and through a window, in UTC and in a zone
// with daylight saving: every byte as built here from the parts of the
// report, and the digest of the reports that the reporter wrote before it
// rendered times by whole hours and copied fragments in blocks.
TEST_F(ReportTest, ReportsOfAFixedTableKeepTheirBytes) {
  // In Berlin spring - 1 reads 01:59:59 and spring reads 03:00:00. In autumn the step goes back:
  // autumn - 1 reads 02:59:59 and autumn reads 02:00:00. Times around both changes catch an offset
  // carried over from the wrong hour.
  const time_t spring = 1679792400, autumn = 1698541200;  // Berlin's changes of 2023, 01:00 UTC
  const time_t leapDay = 1709164800;                      // 2024-02-29 00:00:00 UTC
  // 7372800 seconds. The Sync node takes two pairs of times exactly this far apart, in
  // alternation, so hours that differ by 2048 follow one another and must not be mistaken for each
  // other.
  const time_t hourSlots = 2048LL * 3600;                 // hours the reporter keeps apart
  struct Node {
    std::string code;
    int interfaceCode, op;
    std::vector<time_t> times;  // in the order tracked
  };
  // Tracked node by node: the interface records, and in each its nodes, come
  // newest first in the report, as do the uses of a node.
  const std::string open = reg("Alpha", "Open");
  // A braced list is evaluated from left to right, so the registrations happen in a fixed order.
  // The expected text below addresses the nodes by index, so adding or moving an entry means
  // changing it and the digests as well.
  const std::vector<Node> nodes = {
      {open,
       kPGUI,
       kREAD,
       {spring - 3601, spring - 1, spring, spring + 1, spring + 3599, autumn - 3601, autumn - 1, autumn,
        autumn + 1, autumn + 3600}},
      {reg("Alpha", "Save&<Close>"),
       kPGUI,
       kWRITE,
       {leapDay - 3601, leapDay - 1, leapDay, leapDay + 86399, leapDay - 86400LL * 365, 0, -1, 86399}},
      {reg("Beta", "Sync"),
       kPCLI,
       kREAD,
       {spring + 1800, spring + 1800 + hourSlots, spring + 1801, spring + 1801 + hourSlots, -30610224001LL,
        -30610224000LL + 2LL * 86400, INT64_MAX, INT64_MIN}},
      {reg("Beta", std::string(300000, 'x')), kPCLI, kWRITE, {autumn, autumn - 7200}},
      {open, kPNONE, kWRITE, {autumn - 1800, autumn + 1800, leapDay}},
  };
  // Tracks all times of one node before the next, which makes the list order the order of
  // creation. Sync includes the last second of the year 999 and a day in the year 1000, where the
  // year's text grows by a digit.
  for (const Node& n : nodes)
    for (time_t t : n.times) track(n.code, n.interfaceCode, n.op, t);
  // Both bounds are times that occur in the table, so the window also shows that they are
  // included: spring and leapDay stay in, while spring - 1 and leapDay + 86399 drop out.
  const time_t from = spring, to = leapDay;
  auto uses = [&](const Node& n, bool window) {
    const char* action = n.op == kREAD ? "read" : "write";
    const char* interfaceName = n.interfaceCode == kPGUI ? "GUI" : n.interfaceCode == kPCLI ? "CLI" : "";
    std::string out;
    // Runs backwards because uses come out in the reverse of the order they were tracked in,
    // whatever their times are.
    for (auto t = n.times.rbegin(); t != n.times.rend(); ++t) {
      if (window && (*t < from || *t > to)) continue;
      // Only one code in the table holds markup, so its escaped form is written out by hand. That
      // keeps the expectation independent of the library's own escaping.
      std::string one = "<featureCode>" +
                        std::string(n.code == "AlphaSave&<Close>" ? "AlphaSave&amp;&lt;Close&gt;" : n.code) +
                        "</featureCode><action>" + action + "</action><trackTime>" + reportedTime(*t) +
                        "</trackTime>";
      // In a window report the instance element wraps a single use. In a full report the wrapper
      // goes around the whole group, so it is added by expected() instead.
      if (window)
        one = "<instance>" +
              (*interfaceName ? "<interface>" + std::string(interfaceName) + "</interface>" : "") + one +
              "</instance>";
      out += one;
    }
    return out;
  };
  auto expected = [&](bool window) {
    if (window)
      return document(uses(nodes[4], true) + uses(nodes[3], true) + uses(nodes[2], true) +
                      uses(nodes[1], true) + uses(nodes[0], true));
    // Uses without an interface share a single instance element in a full report, three of them
    // here. The group comes first because its record was made last, after Beta's CLI and Alpha's
    // GUI.
    return document("<instance>" + uses(nodes[4], false) + "</instance>" +
                    group("Beta_CLI", uses(nodes[3], false) + uses(nodes[2], false)) +
                    group("Alpha_GUI", uses(nodes[1], false) + uses(nodes[0], false)));
  };
  struct Case {
    const char* zone;
    bool window;
    std::uint64_t digest;
  } cases[] = {
      {"UTC", false, 7033420577660841715ULL},
      {"UTC", true, 4591245074719195534ULL},
      {"Europe/Berlin", false, 7604999127148412387ULL},
      {"Europe/Berlin", true, 17562559025877322651ULL},
  };
  for (const Case& c : cases) {
    // Has to come before expected(), which formats its times in the current zone. The same tracked
    // table serves all four cases; only the zone and the window change.
    ZoneGuard::set(c.zone);
    const std::string name = std::string(c.zone) + (c.window ? ", window" : ", full");
    ASSERT_EQ(report(path_, Mode::kOverwrite, c.window ? from : 0, c.window ? to : 0), PELKO_SUCCESS) << name;
    const std::string bytes = contents();
    EXPECT_TRUE(bytes == expected(c.window)) << name;  // no 600 KB of text on failure
    EXPECT_EQ(digest(bytes), c.digest) << name;
  }
}

// ---- Modes and the splice -------------------------------------------------

TEST_F(ReportTest, ReportsSpliceIntoOneRootElement) {
  const std::string code = reg("App", "Login");
  track(code, kPGUI, kREAD, 0);
  const std::string full = group("App_GUI", use(code, "read", 0));
  const std::string window = instance("GUI", code, "read", 0);
  // The second and third append have to remove the closing tag from its place, add their own body
  // and close the root again. Full and window bodies can follow one another inside one root
  // element.
  ASSERT_EQ(report(path_, Mode::kAppend), PELKO_SUCCESS);
  ASSERT_EQ(report(path_, Mode::kAppend), PELKO_SUCCESS);
  ASSERT_EQ(report(path_, Mode::kAppend, -1, 1), PELKO_SUCCESS);
  EXPECT_EQ(contents(), document(full + full + window));
  auto doc = parseXml(contents());
  ASSERT_NE(doc, nullptr);
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  EXPECT_EQ(nodeName(root), "UsageReport");
  EXPECT_EQ(elementNames(root), (std::vector<std::string>{"App_GUI", "App_GUI", "instance"}));
}

TEST_F(ReportTest, AppendCreatesAMissingFile) {
  const std::string code = reg("App", "Login");
  track(code, kPGUI, kREAD, 0);
  for (Mode mode : {Mode::kAppend, Mode::kBoth}) {
    // A separate file for each mode, because after the first round a shared one would no longer be
    // missing.
    std::string path = this->path(mode == Mode::kAppend ? "append.xml" : "both.xml");
    ASSERT_FALSE(pelkotest::fileExists(path));
    ASSERT_EQ(report(path, mode), PELKO_SUCCESS);
    EXPECT_EQ(contents(path), document(group("App_GUI", use(code, "read", 0))));
  }
}

TEST_F(ReportTest, OverwriteReplacesTheWholeFile) {
  const std::string code = reg("App", "Login");
  track(code, kPGUI, kREAD, 0);
  const std::string one = document(group("App_GUI", use(code, "read", 0)));
  ASSERT_EQ(report(path_, Mode::kAppend), PELKO_SUCCESS);
  ASSERT_EQ(report(path_, Mode::kAppend), PELKO_SUCCESS);
  // Shows that the two appends really made the file longer. Otherwise the comparison after the
  // overwrite would pass even if the overwrite had done nothing.
  ASSERT_NE(contents(), one);
  ASSERT_EQ(report(path_, Mode::kOverwrite), PELKO_SUCCESS);
  EXPECT_EQ(contents(), one);
  // Overwrite mode truncates whatever the file held, a file that is no report too.
  ASSERT_TRUE(writeFile(path_, "some notes that are not a report\n"));
  ASSERT_EQ(report(path_, Mode::kOverwrite), PELKO_SUCCESS);
  EXPECT_EQ(contents(), one);
}

TEST_F(ReportTest, BothFlagsMeanAppend) {
  const std::string code = reg("App", "Login");
  track(code, kPGUI, kREAD, 0);
  const std::string body = group("App_GUI", use(code, "read", 0));
  ASSERT_EQ(report(path_, Mode::kOverwrite), PELKO_SUCCESS);
  // The file already holds one body, so the two meanings give different results: an append leaves
  // the body twice, an overwrite would leave it once.
  ASSERT_EQ(report(path_, Mode::kBoth), PELKO_SUCCESS);
  EXPECT_EQ(contents(), document(body + body));
}

TEST_F(ReportTest, WindowBoundsBelongToTheWindow) {
  const std::string code = reg("App", "Login");
  const time_t t = 1000;
  track(code, kPGUI, kREAD, t - 1);
  track(code, kPGUI, kREAD, t);
  track(code, kPGUI, kREAD, t + 1);
  // Tracked last although it is the earliest time. The expected bodies put it first, which shows
  // that the order follows tracking and not the time values.
  track(code, kPGUI, kREAD, -5);
  auto at = [&](time_t when) { return instance("GUI", code, "read", when); };
  const std::string full = group("App_GUI", use(code, "read", -5) + use(code, "read", t + 1) +
                                                use(code, "read", t) + use(code, "read", t - 1));
  // A window that matches nothing, such as t+2..t+9, still succeeds and writes an empty root
  // element. A zero in either bound means that no bound was given, and the last two cases then
  // expect the full report.
  struct Case {
    const char* name;
    time_t from, to;
    std::string body;
  } cases[] = {
      {"t..t", t, t, at(t)},
      {"t-1..t+1", t - 1, t + 1, at(t + 1) + at(t) + at(t - 1)},
      {"t+1..t+2", t + 1, t + 2, at(t + 1)},
      {"t-2..t-1", t - 2, t - 1, at(t - 1)},
      {"t+2..t+9", t + 2, t + 9, ""},
      {"negative bound", -5, -5, at(-5)},
      {"negative to positive", -5, t - 1, at(-5) + at(t - 1)},
      {"whole range", INT64_MIN, INT64_MAX, at(-5) + at(t + 1) + at(t) + at(t - 1)},
      {"from only: full report", t, 0, full},
      {"to only: full report", 0, t, full},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(report(path_, Mode::kOverwrite, c.from, c.to), PELKO_SUCCESS) << c.name;
    EXPECT_EQ(contents(), document(c.body)) << c.name;
  }
}

TEST_F(ReportTest, ReversedWindowLeavesAnExistingReportAsItWas) {
  const std::string code = reg("App", "Login");
  track(code, kPGUI, kREAD, 1000);
  ASSERT_EQ(report(path_, Mode::kAppend), PELKO_SUCCESS);
  const std::string before = contents();
  // No time can be at least 1001 and at most 999, so the body is empty. The call still succeeds,
  // and splicing in nothing gives back the same bytes.
  ASSERT_EQ(report(path_, Mode::kAppend, 1001, 999), PELKO_SUCCESS);
  EXPECT_EQ(contents(), before);
}

// ---- Early results --------------------------------------------------------

TEST_F(ReportTest, NothingTrackedGivesNullArgumentAndTouchesNothing) {
  EXPECT_EQ(PELKOReport(nullptr), PELKO_NULL_ARGUMENT);
  reg("App", "Login");  // registered but never used
  struct Case {
    const char* name;
    PELKOReportArguments args;
  } cases[] = {
      {"xml, overwrite", request(path_, Mode::kOverwrite)},
      {"xml, append", request(path_, Mode::kAppend)},
      {"json", request(path_, Mode::kOverwrite, 0, 0, kPJSON)},
      {"no mode", request(path_, Mode::kNeither)},
      {"window", request(path_, Mode::kAppend, 1, 2)},
  };
  // The empty table is noticed before format, mode and path are looked at. With one use tracked,
  // the JSON request would succeed and the request without a mode would give
  // PELKO_REPORT_GENERATION_UNSUCCESSFUL.
  for (Case& c : cases) {
    EXPECT_EQ(PELKOReport(&c.args), PELKO_NULL_ARGUMENT) << c.name;
    EXPECT_FALSE(pelkotest::fileExists(path_)) << c.name;
  }
  PELKOReportArguments noPath = request(path_, Mode::kOverwrite);
  noPath.mReportPath = nullptr;
  EXPECT_EQ(PELKOReport(&noPath), PELKO_NULL_ARGUMENT);
}

TEST_F(ReportTest, OtherFormatsWriteNothing) {
  track(reg("App", "Login"), kPGUI, kREAD, 0);
  // Any format other than kPXML counts as a success without output, including values outside the
  // enumeration. Callers cannot tell from the result alone that a report was written.
  for (int format : {int(kPJSON), 2, -1, INT_MAX}) {
    for (Mode mode : {Mode::kAppend, Mode::kOverwrite}) {
      EXPECT_EQ(report(path_, mode, 0, 0, format), PELKO_SUCCESS) << format;
      EXPECT_FALSE(pelkotest::fileExists(path_)) << format;
    }
  }
  ASSERT_TRUE(writeFile(path_, "keep me"));
  // The format has to be checked before the file is opened, since opening it for overwriting would
  // already have emptied it.
  EXPECT_EQ(report(path_, Mode::kOverwrite, 0, 0, kPJSON), PELKO_SUCCESS);
  EXPECT_EQ(contents(), "keep me");
}

TEST_F(ReportTest, MissingPathOrModeGivesGenerationUnsuccessful) {
  track(reg("App", "Login"), kPGUI, kREAD, 0);
  for (Mode mode : {Mode::kAppend, Mode::kOverwrite, Mode::kBoth}) {
    PELKOReportArguments a = request(path_, mode);
    a.mReportPath = nullptr;
    EXPECT_EQ(PELKOReport(&a), PELKO_REPORT_GENERATION_UNSUCCESSFUL);
  }
  // With neither flag set there is no way to open the file, so the request fails for full and
  // window reports alike and creates nothing.
  EXPECT_EQ(report(path_, Mode::kNeither), PELKO_REPORT_GENERATION_UNSUCCESSFUL);
  EXPECT_EQ(report(path_, Mode::kNeither, 1, 2), PELKO_REPORT_GENERATION_UNSUCCESSFUL);
  EXPECT_FALSE(pelkotest::fileExists(path_));
}

// ---- The default report path ----------------------------------------------

TEST_F(ReportTest, UnopenablePathFallsBackToTheDefaultReportPath) {
  if (!DefaultReportFolder::usable()) GTEST_SKIP() << "the default report path lies outside the build tree";
  const std::string code = reg("App", "Login");
  track(code, kPGUI, kREAD, 0);
  const std::string body = group("App_GUI", use(code, "read", 0));
  // Using a plain file as a parent folder makes opening fail in another way than a missing folder
  // does. Both must lead to the default path.
  ASSERT_TRUE(writeFile(path("plain"), "a file, not a folder"));
  struct Case {
    const char* name;
    std::string path;
    Mode mode;
  } cases[] = {
      {"missing folder, overwrite", path("missing/report.xml"), Mode::kOverwrite},
      {"missing folder, append", path("missing/report.xml"), Mode::kAppend},
      {"parent is a file, overwrite", path("plain/report.xml"), Mode::kOverwrite},
      {"parent is a file, append", path("plain/report.xml"), Mode::kAppend},
      {"a folder, overwrite", dir_, Mode::kOverwrite},
  };
  for (const Case& c : cases) {
    // Set up per case, because the expected text has a single body: an append would add to any
    // report still lying in the default folder from the round before.
    DefaultReportFolder folder(DefaultReportFolder::kPresent);
    EXPECT_EQ(report(c.path, c.mode), PELKO_SUCCESS) << c.name;
    EXPECT_EQ(contents(DefaultReportFolder::file()), document(body)) << c.name;
    // A second append to the default path extends the report there.
    if (c.mode == Mode::kAppend) {
      EXPECT_EQ(report(c.path, c.mode), PELKO_SUCCESS) << c.name;
      EXPECT_EQ(contents(DefaultReportFolder::file()), document(body + body)) << c.name;
    }
  }
  // The fallback replaces the path as a whole; it does not create the missing folder of the path
  // that was asked for.
  EXPECT_FALSE(pelkotest::fileExists(path("missing")));
}

TEST_F(ReportTest, FallbackFailsWhenTheDefaultFolderIsMissing) {
  if (!DefaultReportFolder::usable()) GTEST_SKIP() << "the default report path lies outside the build tree";
  track(reg("App", "Login"), kPGUI, kREAD, 0);
  DefaultReportFolder folder(DefaultReportFolder::kAbsent);
  for (Mode mode : {Mode::kAppend, Mode::kOverwrite}) {
    // The folder of the default path is not created either, so when both paths fail the caller
    // gets an error. The check after the loop confirms that nothing was made.
    EXPECT_EQ(report(path("missing/report.xml"), mode), PELKO_REPORT_GENERATION_UNSUCCESSFUL);
    EXPECT_EQ(report(path("missing/report.xml"), mode, 1, 2), PELKO_REPORT_GENERATION_UNSUCCESSFUL);
  }
  EXPECT_FALSE(pelkotest::fileExists(DefaultReportFolder::folder()));
}

// Runs one report to a path whose folder refuses access. As root the report
// runs in a child that has given up root, since root is never refused.
// Returns the report's result, or -1 when such a refusal cannot be arranged.
int reportIntoRefusingFolder(const std::string& path, bool append) {
  auto attempt = [&]() -> int {
    // Opening must fail, and with EACCES in particular. If it succeeds or fails for another
    // reason, the refusal the test is about has not been arranged and the attempt gives up with
    // -1.
    FILE* probe = std::fopen(path.c_str(), "w");
    if (probe != nullptr || errno != EACCES) {
      if (probe != nullptr) std::fclose(probe);
      return -1;
    }
    // Confirms that this process may write the default report at all. The empty file this creates
    // is removed again, so that the report finds no file there.
    probe = std::fopen(DefaultReportFolder::file().c_str(), "a");
    if (probe == nullptr) return -1;
    std::fclose(probe);
    unlink(DefaultReportFolder::file().c_str());
    PELKOReportArguments a{};
    a.mFormat = kPXML;
    a.mAppend = append;
    a.mOverwrite = !append;
    a.mReportPath = const_cast<char*>(path.c_str());
    return PELKOReport(&a);
  };
  // An ordinary user is refused by the folder's mode already and needs no child process. The code
  // then runs in the test process itself.
  if (geteuid() != 0) return attempt();
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  // The child gets a copy of the parent's memory, so it can report the uses that were tracked
  // before the fork. Nothing it changes in the library's state comes back; only the file and the
  // piped result do.
  pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    int result = -1;
    // The order is forced: once setuid has given up root, changing the groups is no longer
    // permitted. Supplementary groups are dropped as well, since one of them might still grant
    // access.
    if (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0) result = attempt();
    ssize_t written = write(pipeFds[1], &result, sizeof result);
    // Leaves without exit handlers and without flushing stdio, so output that was buffered before
    // the fork is not written twice. The report itself must have closed its file by now.
    _exit(written == sizeof result ? 0 : 1);
  }
  // The parent's own copy of the write end has to go first. While it stays open, read would not
  // see the end of the pipe and would block forever if the child died without writing.
  close(pipeFds[1]);
  int result = -1;
  if (child < 0 || read(pipeFds[0], &result, sizeof result) != sizeof result) result = -1;
  close(pipeFds[0]);
  // Collects the child so that it does not remain as a zombie. When fork failed there is nothing
  // to wait for, and the result is already -1.
  if (child > 0) waitpid(child, nullptr, 0);
  return result;
}

TEST_F(ReportTest, FallbackAfterRefusedAccessReportsSuccess) {
  if (!DefaultReportFolder::usable()) GTEST_SKIP() << "the default report path lies outside the build tree";
  const std::string code = reg("App", "Login");
  track(code, kPGUI, kREAD, 0);
  const std::string locked = path("locked");
  // The child runs under another user id and must be able to pass through the test's folder to
  // reach the one inside it.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  // Mode 0555 allows entering and listing the folder but not creating a file in it, which is what
  // makes the open fail with EACCES.
  ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
  for (bool append : {true, false}) {
    DefaultReportFolder folder(DefaultReportFolder::kPresent);
    // Lets the child, which does not own this folder, create the default report in it. chmod is
    // not subject to the umask, so the mode takes effect exactly as given.
    ASSERT_EQ(chmod(DefaultReportFolder::folder().c_str(), 0777), 0);
    int result = reportIntoRefusingFolder(locked + "/report.xml", append);
    if (result == -1) GTEST_SKIP() << "no folder here refuses access to this process";
    EXPECT_EQ(result, PELKO_SUCCESS) << (append ? "append" : "overwrite");
    EXPECT_EQ(contents(DefaultReportFolder::file()), document(group("App_GUI", use(code, "read", 0))));
  }
}

// ---- Mended behaviours ----------------------------------------------------

TEST_F(ReportTest, ApplicationNamesBecomeValidElementNames) {
  // The combining mark's literal is split because a hex escape takes as many hex digits as follow,
  // so the a and c of "acute" would be read as part of it.
  struct Case {
    const char* name;
    std::string app, element;
  } cases[] = {
      {"blank", "Storage Manager", "Storage_Manager_GUI"},
      {"leading digit", "7zip", "_7zip_GUI"},
      {"empty", "", "_GUI"},
      {"colon", "ns:app", "ns_app_GUI"},
      {"leading combining mark",
       "\xCC\x81"
       "acute",
       "_\xCC\x81"
       "acute_GUI"},
      {"leading hyphen", "-x", "_-x_GUI"},
      {"markup characters", "a&b<c>", "a_b_c__GUI"},
      {"invalid UTF-8", "bad\xFF", "bad__GUI"},
      {"valid multibyte kept", "Caf\xC3\xA9\xE6\x97\xA5", "Caf\xC3\xA9\xE6\x97\xA5_GUI"},
  };
  // Unusable characters become one underscore each, and a name that starts with a character
  // allowed only later gets one in front: "a&b<c>" gives "a_b_c_", "7zip" gives "_7zip". Then
  // "_GUI" follows. The colon is replaced too.
  for (const Case& c : cases) {
    restart();
    track(reg(c.app, "F"), kPGUI, kREAD, 0);
    ASSERT_EQ(report(path_, Mode::kOverwrite), PELKO_SUCCESS) << c.name;
    const std::string bytes = contents();
    EXPECT_NE(bytes.find("<" + c.element + ">"), std::string::npos) << c.name;
    EXPECT_NE(bytes.find("</" + c.element + ">"), std::string::npos) << c.name;
    auto doc = parseXml(bytes);
    ASSERT_NE(doc, nullptr) << c.name << "\n" << bytes;
    EXPECT_EQ(elementNames(xmlDocGetRootElement(doc.get())), std::vector<std::string>{c.element}) << c.name;
  }
}

TEST_F(ReportTest, ReportsStayWellFormedWhateverTheNamesHold) {
  // Markup, a control character, a stray byte, U+FFFE, and text that is fine.
  const std::string app = "A&B";
  // Between the markup and "]]>" stand five bytes that XML text cannot carry: 01, FF and the three
  // of U+FFFE. Tab, two-byte, three-byte and four-byte characters after them are legal and must
  // survive.
  const std::string feature = "<x>\x01\xFF\xEF\xBF\xBE]]>\t \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  const std::string code = reg(app, feature);
  track(code, kPGUI, kWRITE, 0);
  track(code, kPNONE, kREAD, 0);
  const std::string replacement = "\xEF\xBF\xBD";
  // One U+FFFD per rejected byte, five in all, so U+FFFE counts three times. The entities are back
  // to plain characters here because the parser has decoded them.
  const std::string parsedCode = "A&B<x>" + replacement + replacement + replacement + replacement +
                                 replacement + "]]>\t \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  ASSERT_EQ(report(path_, Mode::kAppend), PELKO_SUCCESS);
  ASSERT_EQ(report(path_, Mode::kAppend, -1, 1), PELKO_SUCCESS);
  const std::string bytes = contents();
  EXPECT_NE(bytes.find("<featureCode>A&amp;B&lt;x&gt;"), std::string::npos);
  auto doc = parseXml(bytes);
  ASSERT_NE(doc, nullptr) << bytes;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  // The first two elements come from the full report, where the use without an interface was
  // tracked last and leads. The other two are the window report's, one per use.
  EXPECT_EQ(elementNames(root), (std::vector<std::string>{"instance", "A_B_GUI", "instance", "instance"}));
  int codes = 0;
  for (const xmlNode* outer : elementChildren(root)) {
    for (const xmlNode* n : elementChildren(outer)) {
      if (nodeName(n) != "featureCode") continue;
      EXPECT_EQ(nodeText(n), parsedCode);
      ++codes;
    }
  }
  // Two uses in each of two reports. The count also keeps the loops honest: if no featureCode
  // element were found, the comparisons inside would never run.
  EXPECT_EQ(codes, 4);
}

TEST_F(ReportTest, GroupNameComesFromTheFirstStillRegisteredFeature) {
  const std::string open = reg("Alpha", "Open");
  const std::string close = reg("Beta", "Close");
  const std::string view = reg("Gamma", "View");
  track(open, kPCLI, kREAD, 1);
  track(close, kPCLI, kREAD, 2);
  track(view, kPGUI, kREAD, 3);
  // Walk order: the GUI group (Gamma), then the CLI group whose first node is Beta's.
  const std::string cliUses = use(close, "read", 2) + use(open, "read", 1);
  const std::string guiUses = use(view, "read", 3);
  // The steps build on each other: each deregistration stays in force for those after it. Only the
  // group's name reacts, while the uses of a deregistered feature remain in the report with their
  // codes.
  struct Step {
    const char* name;
    const char* deregister;
    std::string body;
  } steps[] = {
      {"all registered", nullptr, group("Gamma_GUI", guiUses) + group("Beta_CLI", cliUses)},
      {"first CLI node gone", "BetaClose", group("Gamma_GUI", guiUses) + group("Alpha_CLI", cliUses)},
      {"no CLI node registered", "AlphaOpen", group("Gamma_GUI", guiUses) + group("_CLI", cliUses)},
      {"nothing registered", "GammaView", group("_GUI", guiUses) + group("_CLI", cliUses)},
  };
  for (const Step& s : steps) {
    if (s.deregister != nullptr) {
      // With Beta's feature gone the CLI group takes its name from Alpha, the next node. When no
      // node of a group is registered any more, the application part is empty and "_CLI" remains.
      ASSERT_EQ(PELKODeRegister(s.deregister), PELKO_SUCCESS) << s.name;
    }
    ASSERT_EQ(report(path_, Mode::kOverwrite), PELKO_SUCCESS) << s.name;
    EXPECT_EQ(contents(), document(s.body)) << s.name;
  }
}

TEST_F(ReportTest, AppendLeavesFilesThatAreNoReportUntouched) {
  // One use must be tracked, or the calls below would stop at the empty table and return
  // PELKO_NULL_ARGUMENT before they looked at the file.
  track(reg("App", "Login"), kPGUI, kREAD, 0);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"text file", "shopping list: milk, eggs, bread, and more\n"},
      {"shorter than the closing tag", "abc"},
      {"only whitespace", " \n\t\r\n   \n"},
      {"junk after the closing tag", document("") + "x"},
      {"truncated closing tag", document("").substr(0, 81)},
      {"other root element", "<Other></Other>"},
      {"closing tag in other case", "<usagereport></usagereport>"},
      {"closing tag then a form feed", document("") + "\f"},
  };
  // An append needs the exact closing tag at the end, followed by nothing except XML whitespace.
  // The truncated case keeps 81 of 82 bytes and so lacks the last ">"; a form feed does not count
  // as XML whitespace.
  for (const Case& c : cases) {
    ASSERT_TRUE(writeFile(path_, c.bytes));
    EXPECT_EQ(report(path_, Mode::kAppend), PELKO_REPORT_GENERATION_UNSUCCESSFUL) << c.name;
    EXPECT_EQ(contents(), c.bytes) << c.name;
    // Needs no fresh file, since the line above has just shown that the full report left the bytes
    // alone. The window report goes through the same check.
    EXPECT_EQ(report(path_, Mode::kAppend, -1, 1), PELKO_REPORT_GENERATION_UNSUCCESSFUL) << c.name;
    EXPECT_EQ(contents(), c.bytes) << c.name;
  }
}

TEST_F(ReportTest, AppendSplicesBeforeTrailingWhitespace) {
  const std::string code = reg("App", "Login");
  track(code, kPGUI, kREAD, 0);
  const std::string body = group("App_GUI", use(code, "read", 0));
  const std::string trailing = " \t\r\n\n";
  ASSERT_TRUE(writeFile(path_, document(body) + trailing));
  ASSERT_EQ(report(path_, Mode::kAppend), PELKO_SUCCESS);
  // The new body goes in front of the closing tag, and the whitespace after the tag is kept to the
  // byte. The second append must therefore find the tag behind the same whitespace again.
  EXPECT_EQ(contents(), document(body + body) + trailing);
  ASSERT_EQ(report(path_, Mode::kAppend, -1, 1), PELKO_SUCCESS);
  EXPECT_EQ(contents(), document(body + body + instance("GUI", code, "read", 0)) + trailing);
  EXPECT_TRUE(wellFormed(contents()));
}

TEST_F(ReportTest, AnErrorNumberLeftBeforeTheCallDecidesNothing) {
  const std::string code = reg("App", "Login");
  track(code, kPGUI, kREAD, 0);
  // A call that succeeds does not have to reset errno, so an old value says nothing about this
  // report. These are values that a refused open or a failed write could leave.
  for (int stale : {EACCES, ENOSPC, EDQUOT, EIO}) {
    for (Mode mode : {Mode::kAppend, Mode::kOverwrite}) {
      // With the upper bound fixed at 1, zero gives a full report and -1 a window, so both ways of
      // writing are covered.
      for (time_t from : {0, -1}) {
        std::remove(path_.c_str());
        // Set immediately before the call, because the remove above may change errno itself when
        // the file does not exist.
        errno = stale;
        EXPECT_EQ(report(path_, mode, from, 1), PELKO_SUCCESS) << std::strerror(stale);
        EXPECT_TRUE(wellFormed(contents())) << std::strerror(stale);
      }
    }
  }
  FILE* f = std::fopen(path_.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PELKOReportArguments window = request(path_, Mode::kAppend, -1, 1);
  // The same check for the direct call, again after fopen, which might have overwritten the value.
  errno = ENOSPC;
  EXPECT_EQ(PELKOTimeBasedReport(f, &window), PELKO_SUCCESS);
}

// Several groups, feature nodes and uses, so that a report allocates at every
// point it can.
void trackMixedUses(const std::string& a, const std::string& b) {
  // Gives three interface records with three uses each, at times 100 to 102, 200 to 202 and 300 to
  // 302. The window 150..350 used by the callers then drops the GUI uses and keeps the other six.
  for (int i = 0; i < 3; ++i) {
    PELKOTrackRecordObject r{const_cast<char*>(a.c_str()), kPGUI, kREAD, 100 + i};
    ASSERT_EQ(PELKOTrackInstance(&r), PELKO_SUCCESS);
    PELKOTrackRecordObject s{const_cast<char*>(b.c_str()), kPCLI, kWRITE, 200 + i};
    ASSERT_EQ(PELKOTrackInstance(&s), PELKO_SUCCESS);
    PELKOTrackRecordObject n{const_cast<char*>(a.c_str()), kPNONE, kWRITE, 300 + i};
    ASSERT_EQ(PELKOTrackInstance(&n), PELKO_SUCCESS);
  }
}

TEST_F(ReportTest, FailedAllocationLeavesTheFileAsItWas) {
  trackMixedUses(reg("App", "Login"), reg("Other App", "Save"));
  const std::string scratch = path("scratch.xml");
  // Besides providing the file to append to, this first report does any one-time work on the newly
  // tracked uses. The counts taken below then cover only what a repeated report allocates.
  ASSERT_EQ(report(path_, Mode::kOverwrite), PELKO_SUCCESS);
  const std::string existing = contents();
  struct Case {
    const char* name;
    Mode mode;
    time_t from, to;
  } cases[] = {
      {"append, full", Mode::kAppend, 0, 0},
      {"append, window", Mode::kAppend, 150, 350},
      {"overwrite, full", Mode::kOverwrite, 0, 0},
      {"overwrite, window", Mode::kOverwrite, 150, 350},
  };
  for (const Case& c : cases) {
    // What one report allocates, and what it writes when nothing fails.
    ASSERT_TRUE(writeFile(scratch, existing));
    const long before = pelkoTestAllocationCount();
    ASSERT_EQ(report(scratch, c.mode, c.from, c.to), PELKO_SUCCESS) << c.name;
    // The counter keeps running, so the difference is what this report alone allocated. The sweep
    // has to reach the same number of failure points.
    const long allocations = pelkoTestAllocationCount() - before;
    const std::string good = contents(scratch);
    ASSERT_GT(allocations, 0) << c.name;
    // An append that fails must leave the old report as it was. An overwrite has already given up
    // the old content, so what is left is a complete report without a body, not a torn one.
    const std::string expectedAfterFailure = c.mode == Mode::kAppend ? existing : kEmptyDocument;
    SCOPED_TRACE(c.name);
    // Every allocation of the report fails in turn; then a clean run shows
    // that nothing tracked was lost on the way.
    const long points = pelkotest::sweepAllocations([&] { ASSERT_TRUE(writeFile(path_, existing)); },
                                                    [&] { return report(path_, c.mode, c.from, c.to); },
                                                    [&](PELKOErrorCode result) {
                                                      EXPECT_EQ(result, PELKO_REPORT_INSUFFICIENT_MEMORY);
                                                      EXPECT_EQ(contents(), expectedAfterFailure);
                                                    },
                                                    [&](PELKOErrorCode result) {
                                                      ASSERT_EQ(result, PELKO_SUCCESS);
                                                      EXPECT_EQ(contents(), good);
                                                    });
    // If the sweep stopped early, or a report allocated differently from one run to the next, the
    // numbers would differ and some failure points would have gone untested.
    EXPECT_EQ(points, allocations);
  }
}

// ---- PELKOTimeBasedReport called directly ----------------------------------

TEST_F(ReportTest, TimeBasedReportWritesAtTheStreamPositionAndClosesIt) {
  const std::string code = reg("App", "Login");
  track(code, kPGUI, kREAD, 10);
  track(code, kPNONE, kWRITE, 20);
  track(code, kPGUI, kREAD, 30);
  FILE* f = std::fopen(path_.c_str(), "w+");
  ASSERT_NE(f, nullptr);
  ASSERT_GE(std::fputs("PREFIX-0123456789", f), 0);
  // Position 7 lies directly behind "PREFIX-". The report is longer than the ten digits that
  // follow, so it covers them completely.
  ASSERT_EQ(std::fseek(f, 7, SEEK_SET), 0);
  // The number must be read now: the call closes the stream, and f may not be used afterwards.
  const int fd = fileno(f);
  // The temporary string made from "ignored" is destroyed at the end of this statement, so the
  // pointer stored in the request is replaced before the call.
  PELKOReportArguments window = request("ignored", Mode::kNeither, 5, 25);
  window.mReportPath = nullptr;  // only the two times are read
  EXPECT_EQ(PELKOTimeBasedReport(f, &window), PELKO_SUCCESS);
  EXPECT_FALSE(isOpen(fd));
  // No header or opening tag is written; those are up to whoever opened the stream. The use at 30
  // lies outside 5..25, and the one without an interface has no interface element.
  EXPECT_EQ(contents(), "PREFIX-" + instance("", code, "write", 20) + instance("GUI", code, "read", 10) +
                            "</UsageReport>");
}

TEST_F(ReportTest, TimeBasedReportWithNothingTrackedWritesTheClosingTag) {
  FILE* f = std::fopen(path_.c_str(), "w");
  ASSERT_NE(f, nullptr);
  const int fd = fileno(f);
  PELKOReportArguments window = request(path_, Mode::kAppend, 1, 2);
  // Here an empty table is a success, unlike in PELKOReport, which returns PELKO_NULL_ARGUMENT.
  // The closing tag is still written, so a document the caller has begun gets its end.
  EXPECT_EQ(PELKOTimeBasedReport(f, &window), PELKO_SUCCESS);
  EXPECT_FALSE(isOpen(fd));
  EXPECT_EQ(contents(), "</UsageReport>");
}

TEST_F(ReportTest, TimeBasedReportWithNullArguments) {
  track(reg("App", "Login"), kPGUI, kREAD, 10);
  PELKOReportArguments window = request(path_, Mode::kAppend, 1, 20);
  EXPECT_EQ(PELKOTimeBasedReport(nullptr, &window), PELKO_NULL_ARGUMENT);
  EXPECT_EQ(PELKOTimeBasedReport(nullptr, nullptr), PELKO_NULL_ARGUMENT);

  FILE* f = std::fopen(path_.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ASSERT_GE(std::fputs("kept", f), 0);
  const int fd = fileno(f);
  // The stream is closed even when the request is null, so the caller must not close it again.
  // Closing also flushes the text buffered before, which is why "kept" can be read back.
  EXPECT_EQ(PELKOTimeBasedReport(f, nullptr), PELKO_NULL_ARGUMENT);
  EXPECT_FALSE(isOpen(fd));
  EXPECT_EQ(contents(), "kept");
}

TEST_F(ReportTest, TimeBasedReportFailedAllocationClosesTheStream) {
  trackMixedUses(reg("App", "Login"), reg("Other App", "Save"));
  PELKOReportArguments window = request(path_, Mode::kAppend, 150, 350);
  // Without this, the measured run would include allocations that happen only once, and its count
  // would be higher than the number of points the sweep can reach.
  ASSERT_NE(getTrackingTableHead(), nullptr);  // files the staged uses, which allocates
  FILE* f = std::fopen(path_.c_str(), "w");
  ASSERT_NE(f, nullptr);
  const long before = pelkoTestAllocationCount();
  ASSERT_EQ(PELKOTimeBasedReport(f, &window), PELKO_SUCCESS);
  const long allocations = pelkoTestAllocationCount() - before;
  ASSERT_GT(allocations, 0);
  int fd = -1;
  const long points = pelkotest::sweepAllocations(
      [&] {
        // The report closes the stream whether it succeeds or fails, so a new one is needed for
        // each run. The lambdas capture f and fd by reference and thus see the current ones.
        f = std::fopen(path_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fd = fileno(f);
      },
      [&] { return PELKOTimeBasedReport(f, &window); },
      [&](PELKOErrorCode result) {
        EXPECT_EQ(result, PELKO_REPORT_INSUFFICIENT_MEMORY);
        // Ownership of the stream does not depend on the result: even after a failed allocation it
        // has been closed, so a caller that gets the error has nothing left to close.
        EXPECT_FALSE(isOpen(fd));
      },
      [&](PELKOErrorCode result) {
        EXPECT_EQ(result, PELKO_SUCCESS);
        EXPECT_FALSE(isOpen(fd));
      });
  EXPECT_EQ(points, allocations);
}

}  // namespace
