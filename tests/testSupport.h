// The one support module of the test suites and the fuzz target: a scratch
// folder, whole-file reads and writes, a time zone switch that puts the old
// zone back, a watchdog for calls that never return, XML parsing with libxml2
// and a strict reader of usage report files. With GoogleTest present it adds
// the fixtures every suite derives from, the build's default report folder
// taken for one test, the one out-of-memory loop and helpers that register,
// track and render the tracking table.
//
// The fuzz target defines PELKO_TEST_SUPPORT_WITHOUT_GTEST before including
// this file: it links no GoogleTest.
#ifndef PELKO_TESTS_TEST_SUPPORT_H
#define PELKO_TESTS_TEST_SUPPORT_H

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#ifndef PELKO_TEST_SUPPORT_WITHOUT_GTEST
#include <gtest/gtest.h>

#include "alloc.h"
#include "pelkoAPIs.h"
#endif

namespace pelkotest {

namespace fs = std::filesystem;

// ---- Report texts ------------------------------------------------------------

inline constexpr std::string_view kReportHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>";
inline constexpr std::string_view kEmptyReport =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?><UsageReport></UsageReport>";
inline constexpr std::string_view kRootClose = "</UsageReport>";

// ---- Files and folders -------------------------------------------------------

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes (or earlier, by remove()).
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "pelko-test-XXXXXX").string();
    if (mkdtemp(&pattern[0]) != nullptr) path_ = pattern;
  }
  ~TempDir() { remove(); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Removes the folder and all it holds; false when something stayed behind.
  bool remove() {
    if (path_.empty()) return true;
    std::error_code ec;
    fs::remove_all(path_, ec);
    const bool gone = !ec && !fs::exists(path_, ec);
    if (gone) path_.clear();
    return gone;
  }

 private:
  std::string path_;
};

// The whole file, byte for byte; `exists` (when given) tells whether it could
// be read. An unreadable file gives the empty string.
inline std::string readFile(const std::string& path, bool* exists = nullptr) {
  std::string bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (exists != nullptr) *exists = f != nullptr;
  if (f == nullptr) return bytes;
  char chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.append(chunk, n);
  std::fclose(f);
  return bytes;
}

// The whole file, or nullopt when it cannot be read.
inline std::optional<std::string> readFileIfAny(const std::string& path) {
  bool exists = false;
  std::string bytes = readFile(path, &exists);
  if (!exists) return std::nullopt;
  return bytes;
}

inline bool writeFile(const std::string& path, std::string_view bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// A time as a report writes it: the local time in ctime's form, with its
// newline; the number itself where ctime has no text for it.
inline std::string timeText(time_t t) {
  char buffer[64];
  return ctime_r(&t, buffer) != nullptr ? buffer : std::to_string(t);
}

inline bool fileExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// ---- Environment -------------------------------------------------------------

// True when the suite runs under valgrind, where sampling tests thin out
// their samples to stay quick.
inline bool underValgrind() { return getenv("PELKO_UNDER_VALGRIND") != nullptr; }

// Ends the process with a message when `what` runs past its deadline: a
// call that deadlocks holds the library lock for good, so everything after
// it would hang as well, until the test driver's much later timeout.
class Watchdog {
 public:
  Watchdog(std::string what, std::chrono::seconds deadline)
      : what_(std::move(what)), thread_([this, deadline] { watch(deadline); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void watch(std::chrono::seconds deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_for(lock, deadline, [this] { return done_; })) return;
    std::fprintf(stderr, "%s still runs after %lld s: a call deadlocked or never returns\n", what_.c_str(),
                 static_cast<long long>(deadline.count()));
    std::fflush(stderr);
    std::_Exit(3);
  }

  std::string what_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;  // last: starts once the rest is ready
};

// Sets TZ for the life of the object and puts the previous value (or its
// absence) back afterwards; tzset() runs both times so that the C library
// follows at once.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    const char* old = getenv("TZ");
    if (old != nullptr) old_ = old;
    set(zone);
  }
  ~ZoneGuard() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

  // Switches to another zone; nullptr unsets TZ.
  static void set(const char* zone) {
    if (zone == nullptr)
      unsetenv("TZ");
    else
      setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// ---- XML ---------------------------------------------------------------------

struct XmlDocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using XmlDoc = std::unique_ptr<xmlDoc, XmlDocFree>;

// Parses bytes as a standalone XML document: no network, no recovery, no
// messages on the console. Null when the bytes are not well-formed.
inline XmlDoc parseXml(const std::string& bytes) {
  return XmlDoc(xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), "report.xml", nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

inline bool wellFormed(const std::string& bytes) { return parseXml(bytes) != nullptr; }

inline std::string nodeName(const xmlNode* n) { return reinterpret_cast<const char*>(n->name); }

// The text content of a node (the concatenated character data below it).
inline std::string nodeText(const xmlNode* n) {
  xmlChar* c = xmlNodeGetContent(n);
  std::string s = c != nullptr ? reinterpret_cast<const char*>(c) : "";
  xmlFree(c);
  return s;
}

// The element children of a node, in document order.
inline std::vector<const xmlNode*> elementChildren(const xmlNode* parent) {
  std::vector<const xmlNode*> out;
  for (const xmlNode* c = parent->children; c != nullptr; c = c->next)
    if (c->type == XML_ELEMENT_NODE) out.push_back(c);
  return out;
}

inline std::vector<std::string> elementNames(const xmlNode* parent) {
  std::vector<std::string> out;
  for (const xmlNode* c : elementChildren(parent)) out.push_back(nodeName(c));
  return out;
}

// ---- Usage report files ------------------------------------------------------

// The name a report gives an interface code: "GUI", "CLI", "SNMP", "WMI", the
// empty name outside the enumeration, and "-" for kPNONE, which has none.
inline std::string interfaceKey(int interfaceCode) {
  switch (interfaceCode) {
    case 0:
      return "GUI";
    case 1:
      return "CLI";
    case 2:
      return "SNMP";
    case 3:
      return "WMI";
    case 4:
      return "-";
    default:
      return "";
  }
}

// One use as a report file shows it.
struct ReportedUse {
  std::string group;      // the group element's name; "instance" for a window instance or kPNONE group
  std::string interface;  // as interfaceKey() gives it
  std::string featureCode;
  std::string action;
  std::string time;
};

struct ParsedReport {
  bool ok = false;
  std::string error;  // why the file is no well-formed usage report
  std::vector<ReportedUse> uses;

  std::map<std::string, long> countByInterface() const {
    std::map<std::string, long> counts;
    for (const ReportedUse& u : uses) ++counts[u.interface];
    return counts;
  }
};

namespace detail {

// Reads the featureCode, action, trackTime runs of one group or instance.
inline bool readUses(xmlNode* parent, ReportedUse base, bool window, ParsedReport& out) {
  int expect = 0;  // 0 featureCode, 1 action, 2 trackTime
  bool first = true;
  ReportedUse use = base;
  for (xmlNode* c = parent->children; c != nullptr; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) {
      out.error = "text outside the value elements of " + nodeName(parent);
      return false;
    }
    std::string name = nodeName(c);
    if (window && first && name == "interface") {
      use.interface = nodeText(c);
      first = false;
      continue;
    }
    first = false;
    static const char* const kOrder[] = {"featureCode", "action", "trackTime"};
    if (name != kOrder[expect]) {
      out.error = "unexpected <" + name + "> in <" + nodeName(parent) + ">";
      return false;
    }
    if (expect == 0) use.featureCode = nodeText(c);
    if (expect == 1) use.action = nodeText(c);
    if (expect == 2) {
      use.time = nodeText(c);
      out.uses.push_back(use);
    }
    expect = (expect + 1) % 3;
  }
  if (expect != 0) {
    out.error = "an unfinished use in <" + nodeName(parent) + ">";
    return false;
  }
  return true;
}

}  // namespace detail

// Parses the bytes of a report file: it must start with the XML header, end
// with the closing root tag, be well-formed, and hold only groups and window
// instances in the layout the library writes.
inline ParsedReport parseReport(const std::string& bytes) {
  ParsedReport out;
  if (bytes.compare(0, kReportHeader.size(), kReportHeader) != 0) {
    out.error = "no XML header at the start";
    return out;
  }
  if (bytes.size() < kRootClose.size() ||
      bytes.compare(bytes.size() - kRootClose.size(), kRootClose.size(), kRootClose) != 0) {
    out.error = "does not end with </UsageReport>";
    return out;
  }
  xmlDoc* doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), "report.xml", nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE);
  if (doc == nullptr) {
    const xmlError* e = xmlGetLastError();
    out.error = std::string("not well-formed: ") + (e != nullptr && e->message ? e->message : "?");
    return out;
  }
  xmlNode* root = xmlDocGetRootElement(doc);
  bool ok = root != nullptr && nodeName(root) == "UsageReport";
  if (!ok) out.error = "root element is not UsageReport";
  for (xmlNode* g = ok ? root->children : nullptr; ok && g != nullptr; g = g->next) {
    if (g->type != XML_ELEMENT_NODE) {
      out.error = "text between groups";
      ok = false;
      break;
    }
    ReportedUse base;
    base.group = nodeName(g);
    bool window = false;
    if (base.group == "instance") {
      // A window instance, or the group of kPNONE; both read the same way.
      base.interface = "-";
      window = true;
    } else {
      std::size_t cut = base.group.rfind('_');
      if (cut == std::string::npos) {
        out.error = "group <" + base.group + "> has no interface part";
        ok = false;
        break;
      }
      base.interface = base.group.substr(cut + 1);
    }
    ok = detail::readUses(g, base, window, out);
  }
  xmlFreeDoc(doc);
  out.ok = ok;
  if (!ok) out.uses.clear();
  return out;
}

#ifndef PELKO_TEST_SUPPORT_WITHOUT_GTEST

// ---- Fixtures and library helpers ---------------------------------------------

// The base of every suite's fixtures: the allocation hook switched off on both
// sides of each test and a fresh temporary folder, removed afterwards. Suites
// whose tests must start without an initialised library derive from it.
class Test : public ::testing::Test {
 protected:
  void SetUp() override {
    pelkoTestFailAllocation(-1);
    ASSERT_TRUE(folder_.ok()) << "no temporary folder";
  }
  void TearDown() override {
    pelkoTestFailAllocation(-1);
    EXPECT_TRUE(folder_.remove()) << "cannot remove " << dir_;
  }

  std::string path(const std::string& name) const { return folder_.file(name); }

 private:
  TempDir folder_;

 protected:
  const std::string dir_ = folder_.path();  // the test's folder
};

// The library fixture: PELKOInitialize before each test and PELKOTerminate
// after it, both of which must succeed, on top of what Test gives.
class LibraryTest : public Test {
 protected:
  void SetUp() override {
    Test::SetUp();
    ASSERT_EQ(PELKOInitialize(nullptr), PELKO_SUCCESS);
  }
  void TearDown() override {
    pelkoTestFailAllocation(-1);
    EXPECT_EQ(PELKOTerminate(nullptr), PELKO_SUCCESS);
    Test::TearDown();
  }
};

// The folder of the build's default report path, made empty (or absent) for
// one test and removed afterwards. Test processes of one build share that
// path, so the object holds an exclusive lock on a file beside the folder
// for its whole life: suites that run at the same time take turns.
class DefaultReportFolder {
 public:
  enum State { kPresent, kAbsent };
  explicit DefaultReportFolder(State state) {
    if (!usable()) return;
    lock_ = open((folder() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_ >= 0) flock(lock_, LOCK_EX);
    std::error_code ec;
    fs::remove_all(folder(), ec);
    if (state == kPresent) fs::create_directories(folder(), ec);
  }
  ~DefaultReportFolder() {
    if (!usable()) return;
    std::error_code ec;
    fs::remove_all(folder(), ec);
    if (lock_ >= 0) close(lock_);  // releases the lock
  }

  // The folder is only ever created and removed when it lies inside the build
  // tree (suites that use it learn PELKO_TEST_BUILD_DIR): a build configured
  // with a system folder keeps that folder intact.
  static bool usable() {
#ifdef PELKO_TEST_BUILD_DIR
    std::string build = fs::path(PELKO_TEST_BUILD_DIR).lexically_normal().string() + "/";
    std::string mine = fs::path(folder()).lexically_normal().string();
    return mine.size() > build.size() && mine.compare(0, build.size(), build) == 0;
#else
    return false;
#endif
  }
  DefaultReportFolder(const DefaultReportFolder&) = delete;
  DefaultReportFolder& operator=(const DefaultReportFolder&) = delete;

  static std::string file() { return PELKO_TEST_DEFAULT_REPORT_PATH; }
  static std::string folder() { return fs::path(file()).parent_path().string(); }

 private:
  int lock_ = -1;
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

// The one out-of-memory loop of the suites. `run(n)` makes one attempt with
// the n-th library allocation from its start failing and returns how many
// allocations it made. The loop runs n = 0, 1, 2, ... and stops at the first
// run that made no more than n allocations (the failure never struck, so it
// ran clean), at the first test failure, or with a failure once `limit` runs
// were never clean. Returns the number of allocation points made to fail.
template <typename Run>
long sweepAllocationPoints(Run run, long limit = 10000) {
  for (long n = 0; n < limit; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " failing");
    const long made = run(n);
    if (made <= n || ::testing::Test::HasFailure()) return n;
  }
  ADD_FAILURE() << "no run was clean within " << limit << " allocation points";
  return limit;
}

// The loop above for one operation: each run calls `prepare()` with no
// failure armed, then `attempt()` with the n-th allocation failing.
// `failed(result)` checks an attempt during which the failure struck,
// `clean(result)` the first that ran clean.
template <typename Prepare, typename Attempt, typename Failed, typename Clean>
long sweepAllocations(Prepare prepare, Attempt attempt, Failed failed, Clean clean, long limit = 10000) {
  return sweepAllocationPoints(
      [&](long n) {
        pelkoTestFailAllocation(-1);
        prepare();
        if (::testing::Test::HasFatalFailure()) return 0L;
        const long before = pelkoTestAllocationCount();
        pelkoTestFailAllocation(n);
        auto result = attempt();
        pelkoTestFailAllocation(-1);
        const long made = pelkoTestAllocationCount() - before;
        if (made <= n)
          clean(result);
        else
          failed(result);
        return made;
      },
      limit);
}

// The same for an attempt that needs nothing prepared.
template <typename Attempt, typename Failed, typename Clean>
long sweepAllocations(Attempt attempt, Failed failed, Clean clean) {
  return sweepAllocations([] {}, attempt, failed, clean);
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

#endif  // PELKO_TEST_SUPPORT_WITHOUT_GTEST

}  // namespace pelkotest

#endif  // PELKO_TESTS_TEST_SUPPORT_H
