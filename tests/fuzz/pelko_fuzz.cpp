// Fuzz target: the input is a program of library calls. Each call takes its
// names, codes, interface and operation codes and times from the input, and a
// model beside the library predicts every result: the registrations, the uses
// that were tracked, and which uses each report file must hold. After every
// report the file is parsed with libxml2; it must be a well-formed usage report
// holding exactly the predicted number of uses per interface. Any difference
// aborts, which the fuzzer reports as a finding.
//
// One input may also arm the allocation hook; the calls that reach the failing
// allocation may then give their out-of-memory result, and the model follows
// what the library reports, so a use is counted only when its tracking said 0.
//
// The model holds the uses the table holds: a successful report-and-clear
// takes out what it wrote, turning collection off takes out everything, and
// the tracking limit and the switch decide what tracking must return.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "PELKOObject.h"
#include "alloc.h"
#include "pelkoAPIs.h"
#define PELKO_TEST_SUPPORT_WITHOUT_GTEST
#include "testSupport.h"

namespace {

using pelkotest::interfaceKey;
using pelkotest::readFile;

[[noreturn]] void fail(const char* what, const std::string& detail, int line) {
  std::fprintf(stderr, "pelko_fuzz: check failed at line %d: %s %s\n", line, what, detail.c_str());
  std::fflush(stderr);
  std::abort();
}
// The condition is evaluated once, so it may hold a library call with effects; the detail is built
// only when the check fails. The do/while wrapper makes the macro one statement, which lets
// doReport use it in an if/else without braces.
#define FUZZ_CHECK(cond, detail)                  \
  do {                                            \
    if (!(cond)) fail(#cond, (detail), __LINE__); \
  } while (0)

std::string code(int v) { return std::to_string(v); }

// Hands out the input byte by byte; past its end every read gives zeros.
class Input {
 public:
  // Keeps a pointer into the caller's buffer and copies nothing, so the buffer must outlive this
  // object.
  Input(const uint8_t* data, std::size_t size) : p_(data), n_(size) {}
  bool done() const { return n_ == 0; }
  uint8_t byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  // Reads big-endian. If the input runs out midway the low bytes become zero: with only 01 02
  // left, the result is 0x0102000000000000.
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | byte();
    return v;
  }
  // Big-endian like u64. Callers cast the result to int, so a first byte of 0x80 or more gives a
  // negative code.
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | byte();
    return v;
  }
  // Up to n bytes, cut at the first zero byte: the library sees C strings.
  std::string bytes(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n && n_ > 0; ++i) s.push_back(static_cast<char>(byte()));
    // Bytes after the zero are dropped but have been consumed: "ab\0cd" read with n = 5 returns
    // "ab" and moves on by five. Without a zero, find gives npos and the whole string is kept.
    return s.substr(0, s.find('\0'));
  }

 private:
  const uint8_t* p_;
  std::size_t n_;
};

// One use the library accepted. The code is copied, so the entry stays valid after its feature is
// deregistered.
struct Use {
  int interfaceCode;
  std::string code;
  int opCode;
  time_t time;
};

// The names behind one registered code. They are stored apart because the code is just their
// concatenation and does not tell where the first name ends.
struct Registration {
  std::string app;
  std::string feature;
};

// What the report file must hold; `foreign` while it holds bytes the fuzzer
// wrote itself rather than a report.
struct ReportFile {
  bool foreign = false;
  std::map<std::string, long> counts;  // uses per interface key
};

// These bounds keep an input fast: the first caps the uses held at once, the second the report
// steps in a session. The third (4194304 bytes) is tested before a report is written, so one
// report may still take the file past it.
constexpr std::size_t kMaxUses = 256;
constexpr int kMaxReports = 32;
constexpr std::size_t kMaxFileBytes = 4 << 20;

struct Paths {
  std::string dir, report, direct;
};

// The first call creates a private directory for the process; later calls return the same paths,
// so all inputs run by this process share the files.
const Paths& paths() {
  // Never destroyed, so that the exit handler below can still read it.
  static const Paths* p = [] {
    const char* tmp = std::getenv("TMPDIR");
    // An unset and an empty TMPDIR both fall back to /tmp.
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pelko-fuzz-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, zero-terminated buffer
    // rather than the string's c_str().
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
      std::perror("pelko_fuzz: mkdtemp");
      std::abort();
    }
    auto* made = new Paths{buffer.data(), std::string(buffer.data()) + "/report.xml",
                           std::string(buffer.data()) + "/direct.xml"};
    // rmdir works only on an empty directory, so the files go first; finalCheck removes its own
    // file itself. abort() skips exit handlers, so a failed check leaves the directory and its
    // report behind for inspection.
    std::atexit([] {
      std::remove(paths().report.c_str());
      std::remove(paths().direct.c_str());
      rmdir(paths().dir.c_str());
    });
    return made;
  }();
  return *p;
}

// Runs one input against the library. Each operation picks its arguments, calls the library,
// compares the result with what the model predicts, and then changes the model in the same way. A
// new operation must keep the model fields at the end of the class in step with the library, or a
// later check will fail far from the cause.
class Session {
 public:
  explicit Session(Input& in) : in_(in) {}

  void run() {
    // The file may be left over from the previous input, while file_ starts out as an empty
    // report.
    std::remove(paths().report.c_str());
    FUZZ_CHECK(PELKOInitialize(nullptr) == PELKO_SUCCESS, "");
    // The limit and the switch outlive PELKOInitialize: each input starts
    // from the defaults.
    FUZZ_CHECK(PELKOSetTrackingLimit(0) == PELKO_SUCCESS, "");
    FUZZ_CHECK(PELKOSetCollection(true) == PELKO_SUCCESS, "");
    while (!in_.done()) step();
    // Disarms the hook so that the closing checks cannot meet a failure. With armedAt_ at -1,
    // fired() is false for any non-negative count.
    pelkoTestFailAllocation(-1);
    armedAt_ = -1;
    finalCheck();
    FUZZ_CHECK(PELKOTerminate(nullptr) == PELKO_SUCCESS, "");
    FUZZ_CHECK(getTrackingTableHead() == nullptr, "terminate left the table");
  }

 private:
  // ---- picking values from the input --------------------------------------

  std::string pickString() {
    // Values from 0xC0 up reuse an earlier string, which makes duplicate names and successful
    // lookups common. With an empty pool they fall through to a fresh string: 0xC0 is 192, and 192
    // % 40 allows up to 32 bytes.
    uint8_t b = in_.byte();
    if ((b & 0xC0) == 0xC0 && !pool_.empty()) return pool_[in_.byte() % pool_.size()];
    std::string s;
    if (b == 0xBF) {
      // A long name: a short piece repeated, so that one report outgrows
      // the reporter's write buffer.
      std::string piece = in_.bytes(8);
      // Gives 32 to 256 copies of up to 8 bytes, so at most 2048 characters. An empty piece gives
      // an empty string.
      for (int n = 32 * (1 + in_.byte() % 8); n > 0; --n) s += piece;
    } else {
      s = in_.bytes(b % 40);
    }
    // A full pool stops growing, but the new string is still returned and used.
    if (pool_.size() < 64) pool_.push_back(s);
    return s;
  }

  std::string pickCode() {
    uint8_t b = in_.byte();
    // Three selector values in four reuse a code that doRegister has formed. That list also keeps
    // codes whose registration failed, was removed or was lost in a restart, so both outcomes of a
    // lookup are reached.
    if (b % 4 != 0 && !knownCodes_.empty()) return knownCodes_[in_.byte() % knownCodes_.size()];
    return pickString();
  }

  // Mixes ordinary times with edge cases: zero, which doReport treats as an unset window end,
  // negative times, values near both 64-bit limits and neighbours of the last time used.
  time_t pickTime() {
    switch (in_.byte() % 8) {
      case 0:
        return 0;
      case 1:
        return in_.byte();
      case 2:
        return -static_cast<time_t>(in_.byte()) - 1;
      case 3:
        return 1700000000 + static_cast<time_t>(in_.byte()) * 3600;
      case 4:
        return static_cast<time_t>(in_.u64());
      case 5:
        return in_.byte() % 2 ? INT64_MAX - in_.byte() : INT64_MIN + in_.byte();
      case 6:
        // Moves up to 128 back or 127 forward from the last time; byte 0xFF means -1. The sum is
        // done unsigned so that it wraps at the 64-bit limits, where a signed sum would overflow.
        return static_cast<time_t>(static_cast<uint64_t>(lastTime_) +
                                   static_cast<uint64_t>(static_cast<int8_t>(in_.byte())));
      default:
        return static_cast<time_t>(static_cast<int32_t>(in_.u32()));
    }
  }

  int pickInterface() {
    uint8_t b = in_.byte();
    // Bytes below 240 spread evenly over codes 0 to 5; the other 16 values take an arbitrary int,
    // to try codes outside that range.
    return b < 240 ? b % 6 : static_cast<int>(in_.u32());
  }

  int pickOperation() {
    uint8_t b = in_.byte();
    // Same scheme as pickInterface, with codes 0 to 2 as the common case.
    return b < 240 ? b % 3 : static_cast<int>(in_.u32());
  }

  // ---- the allocation hook ------------------------------------------------

  // True when the armed allocation failure fired between two counts.
  bool fired(long before, long after) const { return armedAt_ >= before && armedAt_ < after; }

  // ---- model helpers ------------------------------------------------------

  const Registration* registered(const std::string& c) const {
    // The pointer refers into the map, so it must not be used after that entry is erased or the
    // registry cleared.
    auto it = registry_.find(c);
    return it == registry_.end() ? nullptr : &it->second;
  }

  const std::string* codeOfNames(const std::string& app, const std::string& feature) const {
    // At most one entry can match, since the names determine the key. Matching the code alone
    // would be wrong: with "ab" + "c" registered, looking up "a" + "bc" must find nothing although
    // both form "abc".
    for (const auto& [c, r] : registry_)
      if (r.app == app && r.feature == feature) return &c;
    return nullptr;
  }

  // Counts the uses with from <= time <= to, both ends included; from > to gives an empty map. An
  // interface without uses gets no entry, which matters because expectReport compares whole maps.
  std::map<std::string, long> window(time_t from, time_t to) const {
    std::map<std::string, long> counts;
    for (const Use& u : uses_)
      if (u.time >= from && u.time <= to) ++counts[interfaceKey(u.interfaceCode)];
    return counts;
  }

  std::map<std::string, long> all() const { return window(INT64_MIN, INT64_MAX); }

  // What tracking a use of `c` must return, the out-of-memory result aside.
  PELKOErrorCode trackResult(const std::string& c) const {
    // The order is part of the prediction: with collection off even an unknown code gives the
    // disabled result, and an unknown code is reported as such even when the limit is reached.
    if (!collecting_) return PELKO_TRACKING_DISABLED;
    if (registered(c) == nullptr) return PELKO_FEATURE_NOT_REGISTERED;
    // Uses >= because doLimit may set a limit below the number already held. With a limit of 3 and
    // 3 uses held, the next use is refused.
    if (limit_ != 0 && uses_.size() >= limit_) return PELKO_TRACKING_LIMIT_REACHED;
    return PELKO_SUCCESS;
  }

  // A successful report-and-clear released what it wrote: every use, or
  // those inside the window.
  void release(bool windowed, time_t from, time_t to) {
    // Keeps exactly what window() would not count. Without a window nothing is kept.
    std::vector<Use> kept;
    for (const Use& u : uses_)
      if (windowed && (u.time < from || u.time > to)) kept.push_back(u);
    uses_ = kept;
  }

  static void add(std::map<std::string, long>& into, const std::map<std::string, long>& more) {
    for (const auto& [k, v] : more) into[k] += v;
  }

  static std::string describe(const std::map<std::string, long>& counts) {
    std::string s;
    for (const auto& [k, v] : counts) s += "[" + k + "]=" + std::to_string(v) + " ";
    return s;
  }

  void expectReport(const std::string& path, const std::map<std::string, long>& counts) {
    pelkotest::ParsedReport parsed = pelkotest::parseReport(readFile(path));
    FUZZ_CHECK(parsed.ok, parsed.error);
    // The maps must be equal both ways, so an interface that is extra in the file fails just as a
    // missing or wrong count does.
    std::map<std::string, long> got = parsed.countByInterface();
    FUZZ_CHECK(got == counts, "file holds " + describe(got) + "expected " + describe(counts));
  }

  // ---- the operations -----------------------------------------------------

  void step() {
    // Every step consumes at least this selector byte, which guarantees that the loop in run()
    // ends. Remainder 16 has no case of its own and goes to the default.
    switch (in_.byte() % 20) {
      case 0:
        return doRegister();
      case 1:
        return doDeregister();
      case 2:
        return doLookupByNames();
      case 3:
        return doAppName();
      case 4:
        return doCodeQueries();
      case 5:
        return doTrack(pickCode());
      case 6:
        return doTrackBurst();
      case 7:
        return doCopies();
      case 8:
        return doReport(false);
      case 9:
        return doDirectWindowReport();
      case 10:
        return doSize();
      case 11:
        return doPurge();
      case 12:
        return doNames();
      case 13:
        return doRestart();
      case 14:
        return doArm();
      case 15:
        return doNullArguments();
      case 17:
        return doReport(true);
      case 18:
        return doLimit();
      case 19:
        return doCollection();
      default:
        return doForeignFile();
    }
  }

  void doRegister() {
    std::string app = pickString(), feature = pickString();
    bool wantCode = in_.byte() % 2;
    // The first field is the feature name and the second the application name, the reverse of the
    // order in which they were picked. The casts are needed because the fields are non-const.
    PELKOFeatureObject object{const_cast<char*>(feature.c_str()), const_cast<char*>(app.c_str())};
    // The address of a local is a value the library cannot hand out, so an untouched out-parameter
    // can be told from one set to NULL.
    char sentinel = 0;
    char* out = &sentinel;
    long before = pelkoTestAllocationCount();
    PELKOErrorCode r = PELKORegister(&object, wantCode ? &out : nullptr);
    // Says that a failure was injected during the call, not that the call had to fail. Any result
    // other than the out-of-memory one still goes through the normal checks below.
    bool mayFail = fired(before, pelkoTestAllocationCount());
    std::string c = app + feature;
    // Remembered before the result is known, so that later steps also ask for codes that were
    // never registered.
    knownCodes_.push_back(c);
    if (mayFail && r == PELKO_FEATURE_REGISTRATION_UNSUCCESSFUL) {
      FUZZ_CHECK(out == &sentinel, "out-parameter written on failure");
      return;
    }
    // Different names can meet here: after "ab" + "c", registering "a" + "bc" forms the same code
    // and must be refused. The model then keeps the first pair of names.
    if (registered(c) != nullptr) {
      FUZZ_CHECK(r == PELKO_FEATURE_ALREADY_REGISTERED, code(r));
      FUZZ_CHECK(out == &sentinel, "out-parameter written on 401");
      return;
    }
    FUZZ_CHECK(r == PELKO_SUCCESS, code(r));
    registry_[c] = {app, feature};
    if (wantCode) {
      FUZZ_CHECK(out != &sentinel && out != nullptr && c == out, "handed-out code");
      // The handed-out code belongs to the caller and is released with free().
      std::free(out);
    }
  }

  // Removes only the registration. The uses already tracked stay in uses_, so later reports must
  // still count them. No out-of-memory result is accepted here, even with the hook armed.
  void doDeregister() {
    std::string c = pickCode();
    PELKOErrorCode r = PELKODeRegister(c.c_str());
    FUZZ_CHECK(r == (registered(c) != nullptr ? PELKO_SUCCESS : PELKO_FEATURE_NOT_REGISTERED), code(r));
    registry_.erase(c);
    FUZZ_CHECK(!isFeatureRegistered(c.c_str()), "still registered after deregistration");
  }

  void doLookupByNames() {
    std::string app, feature;
    // Takes the names of an existing registration about half the time, because two random strings
    // would rarely match one. The empty test also protects the modulo below.
    if (in_.byte() % 2 && !registry_.empty()) {
      auto it = registry_.begin();
      std::advance(it, in_.byte() % registry_.size());
      app = it->second.app;
      feature = it->second.feature;
    } else {
      app = pickString();
      feature = pickString();
    }
    PELKOFeatureObject object{const_cast<char*>(feature.c_str()), const_cast<char*>(app.c_str())};
    char* out = nullptr;
    long before = pelkoTestAllocationCount();
    PELKOErrorCode r = PELKOGetFeatureCodeFromRegistrar(&object, &out);
    const std::string* c = codeOfNames(app, feature);
    // The out-of-memory result is accepted only for names that are registered; for unknown names
    // the call must report that, even while the hook fires.
    if (fired(before, pelkoTestAllocationCount()) && r == PELKO_GENERIC_FAILURE) {
      FUZZ_CHECK(c != nullptr && out == nullptr, "");
      return;
    }
    FUZZ_CHECK(r == (c != nullptr ? PELKO_SUCCESS : PELKO_FEATURE_NOT_REGISTERED), code(r));
    // On a miss the out-parameter must still be NULL; on a hit it must hold a code equal to the
    // model's. free() below accepts both.
    FUZZ_CHECK(c == nullptr ? out == nullptr : (out != nullptr && *c == out), "looked-up code");
    std::free(out);
  }

  void doAppName() {
    std::string c = pickCode();
    char* out = nullptr;
    long before = pelkoTestAllocationCount();
    // The out-parameter is optional: when NULL is passed, the call just tells whether the code is
    // registered, and the name check below is skipped.
    PELKOErrorCode r = PELKOGetAppName(c.c_str(), in_.byte() % 2 ? &out : nullptr);
    const Registration* reg = registered(c);
    if (fired(before, pelkoTestAllocationCount()) && r == PELKO_GENERIC_FAILURE) {
      FUZZ_CHECK(reg != nullptr && out == nullptr, "");
      return;
    }
    FUZZ_CHECK(r == (reg != nullptr ? PELKO_SUCCESS : PELKO_FEATURE_NOT_REGISTERED), code(r));
    if (out != nullptr) FUZZ_CHECK(reg != nullptr && reg->app == out, "looked-up application name");
    std::free(out);
  }

  void doCodeQueries() {
    std::string c = pickCode();
    FUZZ_CHECK(isFeatureRegistered(c.c_str()) == (registered(c) != nullptr), c);
    std::string app = pickString(), feature = pickString();
    PELKOFeatureObject object{const_cast<char*>(feature.c_str()), const_cast<char*>(app.c_str())};
    long before = pelkoTestAllocationCount();
    // Forms the code from the names alone, so it must work for names that were never registered.
    char* formed = getFeatureCode(&object);
    if (formed == nullptr) {
      FUZZ_CHECK(fired(before, pelkoTestAllocationCount()), "getFeatureCode gave NULL");
      return;
    }
    FUZZ_CHECK(app + feature == formed, "formed code");
    std::free(formed);
  }

  void doTrack(const std::string& c) {
    // Braced initialisers are evaluated left to right, so the pickers read the input in a fixed
    // order and a saved input replays the same way.
    PELKOTrackRecordObject use{const_cast<char*>(c.c_str()), pickInterface(), pickOperation(), pickTime()};
    // Set before the cap is tested, so the relative times of pickTime move on even when no use is
    // tracked.
    lastTime_ = use.mTime;
    if (uses_.size() >= kMaxUses) return;
    long before = pelkoTestAllocationCount();
    PELKOErrorCode r = PELKOTrackInstance(&use);
    // Returns without touching uses_: the refused use must not appear in any later report.
    if (fired(before, pelkoTestAllocationCount()) && r == PELKO_FEATURE_TRACKING_UNSUCCESSFUL) return;
    const PELKOErrorCode expected = trackResult(c);
    FUZZ_CHECK(r == expected, code(r) + " expected " + code(expected));
    if (r == PELKO_SUCCESS) uses_.push_back({use.mInterfaceName, c, use.mOpCode, use.mTime});
  }

  // A burst of uses of one key, sometimes from a new thread that ends after
  // it: then its first call makes the thread's state (under the armed
  // failure, when it comes), and its end files what it staged.
  void doTrackBurst() {
    std::string c = pickCode();
    const uint8_t shape = in_.byte();
    // The low five bits give 1 to 32 uses and the top bit selects a new thread: shape 0x83 means 4
    // uses on a thread of their own.
    const int count = 1 + shape % 32;
    int interfaceCode = pickInterface(), opCode = pickOperation();
    time_t t = pickTime();
    if (shape & 0x80) {
      // The immediate join means that only one thread at a time touches the model, so it needs no
      // lock, and that the references captured by the lambda stay valid.
      std::thread([&] { trackBurst(c, count, interfaceCode, opCode, t); }).join();
    } else {
      trackBurst(c, count, interfaceCode, opCode, t);
    }
  }

  void trackBurst(const std::string& c, int count, int interfaceCode, int opCode, time_t t) {
    for (int i = 0; i < count && uses_.size() < kMaxUses; ++i) {
      // Each use lies one second after the previous one, so a report window can cut through a
      // burst. The unsigned sum wraps when t is near the upper limit.
      PELKOTrackRecordObject use{const_cast<char*>(c.c_str()), interfaceCode, opCode,
                                 static_cast<time_t>(static_cast<uint64_t>(t) + static_cast<uint64_t>(i))};
      long before = pelkoTestAllocationCount();
      PELKOErrorCode r = PELKOTrackInstance(&use);
      // Goes on instead of leaving the loop: the armed position lies within a single call, so the
      // next ones must give the normal result again.
      if (fired(before, pelkoTestAllocationCount()) && r == PELKO_FEATURE_TRACKING_UNSUCCESSFUL) continue;
      // Worked out anew for every use, since the burst itself can reach the limit: with a limit of
      // 5 and 3 uses held, two succeed and the third is refused.
      const PELKOErrorCode expected = trackResult(c);
      FUZZ_CHECK(r == expected, code(r) + " expected " + code(expected));
      if (r == PELKO_SUCCESS) uses_.push_back({interfaceCode, c, opCode, use.mTime});
    }
  }

  static bool sameString(const char* a, const char* b) {
    // Two NULLs are equal, but the same non-NULL pointer on both sides counts as different. A copy
    // that shares a string with its source therefore fails this test even where distinct() is not
    // used.
    return a == b ? a == nullptr : (a != nullptr && b != nullptr && std::strcmp(a, b) == 0);
  }

  // A NULL copy is allowed only when the armed failure fired; a copy must
  // equal its source and own every string of its own.
  template <typename R, typename Equal>
  void checkCopy(const R& source, R* (*clone)(const R*), PELKOErrorCode (*release)(R*), Equal equal) {
    long before = pelkoTestAllocationCount();
    R* copy = clone(&source);
    if (copy == nullptr) {
      // The argument of clone is never NULL here, so a NULL result needs the injected failure as
      // its reason.
      FUZZ_CHECK(fired(before, pelkoTestAllocationCount()), "copy gave NULL");
      return;
    }
    FUZZ_CHECK(equal(source, *copy), "copy differs from its source");
    // The delete function is applied to the copy only; the source lives on the stack and borrows
    // its strings.
    FUZZ_CHECK(release(copy) == PELKO_SUCCESS, "");
  }

  // Returns NULL for one byte value in four, otherwise a pointer into s, which must outlive the
  // object built from it. One byte is consumed either way.
  char* maybe(const std::string& s) { return in_.byte() % 4 == 0 ? nullptr : const_cast<char*>(s.c_str()); }

  void doCopies() {
    // All the source objects below borrow from these three strings, so they are declared first and
    // not changed until the function ends.
    std::string a = pickString(), b = pickString(), c = pickString();
    // A NULL field has nothing to own and passes; any other string must sit at a different address
    // in the copy.
    auto distinct = [](const char* x, const char* y) { return x == nullptr || x != y; };
    PELKOFeatureObject f{maybe(a), maybe(b)};
    checkCopy(f, cloneFeatureObject, deletePELKOFeatureObject,
              [&](const PELKOFeatureObject& s, const PELKOFeatureObject& d) {
                return sameString(s.mFeatureName, d.mFeatureName) && sameString(s.mAppName, d.mAppName) &&
                       distinct(s.mFeatureName, d.mFeatureName) && distinct(s.mAppName, d.mAppName);
              });
    PELKOTrackRecordObject t{maybe(a), pickInterface(), pickOperation(), pickTime()};
    checkCopy(t, cloneTrackRecordObject, deleteTrackRecordObject,
              [&](const PELKOTrackRecordObject& s, const PELKOTrackRecordObject& d) {
                return sameString(s.mFeatureCode, d.mFeatureCode) &&
                       distinct(s.mFeatureCode, d.mFeatureCode) && s.mInterfaceName == d.mInterfaceName &&
                       s.mOpCode == d.mOpCode && s.mTime == d.mTime;
              });
    PELKOReportObject ro{maybe(a),       maybe(b),   static_cast<int>(in_.u32()),
                         pickTime(),     pickTime(), static_cast<long>(in_.u64()),
                         pickInterface()};
    checkCopy(ro, cloneReportObject, deleteReportObject,
              [&](const PELKOReportObject& s, const PELKOReportObject& d) {
                return sameString(s.mAppName, d.mAppName) && sameString(s.mFeatureCode, d.mFeatureCode) &&
                       distinct(s.mAppName, d.mAppName) && s.mFormatType == d.mFormatType &&
                       s.mFromDate == d.mFromDate && s.mToDate == d.mToDate &&
                       s.mUsageCount == d.mUsageCount && s.mInterfaceName == d.mInterfaceName;
              });
    PELKOArchiveObject ao{maybe(a), maybe(c), static_cast<int>(in_.u32()), static_cast<int>(in_.u32())};
    checkCopy(ao, cloneArchiveObject, deleteArchiveObject,
              [&](const PELKOArchiveObject& s, const PELKOArchiveObject& d) {
                return sameString(s.mAppName, d.mAppName) && sameString(s.mUsageDataPath, d.mUsageDataPath) &&
                       s.mArchiveFormat == d.mArchiveFormat && s.mArchiveInterval == d.mArchiveInterval;
              });
    PELKOInitArguments ia{maybe(b), maybe(c)};
    checkCopy(ia, cloneInitArguments, deleteInitArguments,
              [&](const PELKOInitArguments& s, const PELKOInitArguments& d) {
                return sameString(s.mProductName, d.mProductName) &&
                       sameString(s.mUsageDataPath, d.mUsageDataPath);
              });
    PELKOReportArguments ra{static_cast<int>(in_.u32()),
                            static_cast<int>(in_.u32()),
                            in_.byte() % 2 == 0,
                            in_.byte() % 2 == 0,
                            maybe(a),
                            maybe(c),
                            pickTime(),
                            pickTime()};
    checkCopy(ra, cloneReportArguments, deleteReportArguments,
              [&](const PELKOReportArguments& s, const PELKOReportArguments& d) {
                return s.mFormat == d.mFormat && s.mReportRequest == d.mReportRequest &&
                       s.mAppend == d.mAppend && s.mOverwrite == d.mOverwrite &&
                       sameString(s.mSessionId, d.mSessionId) && sameString(s.mReportPath, d.mReportPath) &&
                       distinct(s.mReportPath, d.mReportPath) && s.mFromTime == d.mFromTime &&
                       s.mToTime == d.mToTime;
              });
    PELKOTrackArguments ta{maybe(b), maybe(a), pickTime()};
    checkCopy(ta, cloneTrackArguments, deleteTrackArguments,
              [&](const PELKOTrackArguments& s, const PELKOTrackArguments& d) {
                return sameString(s.mFeatureCode, d.mFeatureCode) && sameString(s.mSessionId, d.mSessionId) &&
                       s.mTime == d.mTime;
              });
    PELKOArchiveArguments aa{static_cast<int>(in_.u32()), maybe(a), maybe(b), maybe(c)};
    checkCopy(aa, cloneArchiveArguments, deleteArchiveArguments,
              [&](const PELKOArchiveArguments& s, const PELKOArchiveArguments& d) {
                return s.mArchiveFormat == d.mArchiveFormat && sameString(s.mProductName, d.mProductName) &&
                       sameString(s.mArchivePath, d.mArchivePath) &&
                       sameString(s.mUsageFilePath, d.mUsageFilePath);
              });
  }

  // A report, or with `clear` a report-and-clear, which releases what it
  // wrote when it succeeds and nothing otherwise.
  void doReport(bool clear) {
    // Bit 0 is append, bit 1 overwrite, bits 2 and 3 the format and bit 4 the window; all three
    // top bits together mean no path. For example, 0x12 asks for an overwriting XML report with a
    // window.
    uint8_t flags = in_.byte();
    // Zero-initialised, so both times stay 0 and there is no window unless bit 4 sets them.
    PELKOReportArguments request{};
    request.mAppend = flags & 1;
    request.mOverwrite = flags & 2;
    // The fourth value is read whether or not it gets chosen, so the bytes consumed do not depend
    // on the format. It may happen to equal kPXML, which is why the code below tests mFormat and
    // not the flag bits.
    int formats[] = {kPXML, kPXML, kPJSON, static_cast<int>(in_.u32())};
    request.mFormat = formats[(flags >> 2) & 3];
    if (flags & 16) {
      request.mFromTime = pickTime();
      request.mToTime = pickTime();
    }
    const bool noPath = (flags & 0xE0) == 0xE0;
    request.mReportPath = noPath ? nullptr : const_cast<char*>(paths().report.c_str());
    if (reports_ >= kMaxReports) return;
    ++reports_;

    bool existed = false;
    // Snapshot of the file, used below to prove that a refused or failed report changed nothing.
    const std::string before = readFile(paths().report, &existed);
    if (before.size() > kMaxFileBytes) return;  // keeps every input fast
    long allocationsBefore = pelkoTestAllocationCount();
    PELKOErrorCode r = clear ? PELKOReportAndClear(&request) : PELKOReport(&request);
    const bool mayFail = fired(allocationsBefore, pelkoTestAllocationCount());

    PELKOErrorCode expected = PELKO_SUCCESS;
    // The order of these tests is the precedence the library must follow. Without uses the result
    // is PELKO_NULL_ARGUMENT whatever else is asked, and another format succeeds without writing,
    // even with no path.
    if (uses_.empty())
      expected = PELKO_NULL_ARGUMENT;
    else if (request.mFormat != kPXML)
      expected = PELKO_SUCCESS;
    else if (noPath || (!request.mAppend && !request.mOverwrite))
      expected = PELKO_REPORT_GENERATION_UNSUCCESSFUL;
    const bool writes = expected == PELKO_SUCCESS && request.mFormat == kPXML;

    // Leaves before any release, so a report-and-clear in another format must succeed and yet keep
    // its uses. No out-of-memory result is accepted on this path.
    if (!writes) {
      FUZZ_CHECK(r == expected, code(r) + " expected " + code(expected));
      bool exists = false;
      FUZZ_CHECK(readFile(paths().report, &exists) == before && exists == existed, "file touched");
      return;
    }
    // Both ends must be non-zero for a window to apply: from 5 and to 0 reports everything.
    const bool windowed = request.mFromTime != 0 && request.mToTime != 0;
    // Taken before released() can run, because the release empties uses_ of what is counted here.
    const auto body = windowed ? window(request.mFromTime, request.mToTime) : all();
    auto released = [&] {
      if (clear) release(windowed, request.mFromTime, request.mToTime);
    };

    // Append wins when both flags are set, here and further down; a plain overwrite replaces
    // foreign bytes like any other content.
    if (request.mAppend && file_.foreign) {
      // Only a file that ends with the closing root tag (and whitespace) takes
      // a splice; anything else is left byte for byte.
      std::size_t end = before.find_last_not_of(" \t\r\n");
      // end + 1 is the length without trailing whitespace. Testing it against the tag's length
      // first keeps the subtraction in compare from wrapping on a short file.
      bool spliceable =
          before.empty() || (end != std::string::npos && end + 1 >= pelkotest::kRootClose.size() &&
                             before.compare(end + 1 - pelkotest::kRootClose.size(),
                                            pelkotest::kRootClose.size(), pelkotest::kRootClose) == 0);
      // The result is not parsed, since the bytes before the closing tag need not be XML. The file
      // stays marked as foreign, so later appends come through here too.
      if (spliceable && r == PELKO_SUCCESS) return released();
      if (!spliceable)
        FUZZ_CHECK(r == PELKO_REPORT_GENERATION_UNSUCCESSFUL, code(r));
      else
        FUZZ_CHECK(mayFail && r == PELKO_REPORT_INSUFFICIENT_MEMORY, code(r));
      FUZZ_CHECK(readFile(paths().report) == before, "a file that is no report was changed");
      return;
    }

    // No release happens here: a report-and-clear that ran out of memory must keep every use.
    if (mayFail && r == PELKO_REPORT_INSUFFICIENT_MEMORY) {
      bool exists = false;
      std::string after = readFile(paths().report, &exists);
      if (request.mAppend) {
        // A file that did not exist may have been created, but then it must be empty.
        FUZZ_CHECK(after == before && (existed || after.empty()), "failed append changed the file");
      } else {
        // An overwrite has already discarded the old content, so what must remain is a valid
        // report with no uses; the model is reset to match.
        FUZZ_CHECK(after == pelkotest::kEmptyReport,
                   "failed overwrite left " + std::to_string(after.size()) + " bytes");
        file_ = ReportFile{};
      }
      return;
    }
    FUZZ_CHECK(r == PELKO_SUCCESS, code(r));
    if (!request.mAppend) file_ = ReportFile{};
    // Counts add up over appends: two uses reported twice without clearing give four in the file.
    // After an overwrite the sum starts from the empty map set just above.
    add(file_.counts, body);
    expectReport(paths().report, file_.counts);
    released();
  }

  // Sets a limit relative to the uses held (none, exactly them, more, or
  // maybe fewer); a lower limit keeps every use held.
  void doLimit() {
    const uint8_t b = in_.byte();
    const unsigned long long held = uses_.size();
    // All entries are evaluated, so three bytes are consumed whichever limit is picked.
    const unsigned long long limits[] = {0, held, held + 1 + in_.byte() % 8, in_.byte() % 16u};
    // 0 means no limit, so the second choice also removes the limit when no uses are held.
    limit_ = limits[b % 4];
    FUZZ_CHECK(PELKOSetTrackingLimit(limit_) == PELKO_SUCCESS, "");
  }

  // Off releases every use held and keeps the registrations; on tracks again.
  void doCollection() {
    collecting_ = in_.byte() % 2 == 0;
    FUZZ_CHECK(PELKOSetCollection(collecting_) == PELKO_SUCCESS, "");
    // Turning collection on leaves uses_ alone, including when it was on already.
    if (collecting_) return;
    uses_.clear();
    FUZZ_CHECK(getTrackingTableHead() == nullptr, "collection off left uses in the table");
    for (const auto& [c, r] : registry_)
      FUZZ_CHECK(isFeatureRegistered(c.c_str()), "registration lost: " + c);
  }

  // Calls the windowed writer directly with a stream. Unlike in doReport, zero is an ordinary time
  // here: from 0 to 0 selects just the uses at time 0, and having no uses still succeeds.
  void doDirectWindowReport() {
    PELKOReportArguments request{};
    request.mFromTime = pickTime();
    request.mToTime = pickTime();
    uint8_t mode = in_.byte() % 8;
    if (reports_ >= kMaxReports) return;
    ++reports_;
    FILE* f = std::fopen(paths().direct.c_str(), "w");
    FUZZ_CHECK(f != nullptr, paths().direct);
    // Writes the declaration and opens the root element; the call must add the body and the
    // closing tag, or the parse below fails.
    std::fputs("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?><UsageReport>", f);
    if (mode == 0) {
      FUZZ_CHECK(PELKOTimeBasedReport(f, nullptr) == PELKO_NULL_ARGUMENT, "");
      return;  // the stream was closed by the call
    }
    long before = pelkoTestAllocationCount();
    PELKOErrorCode r = PELKOTimeBasedReport(f, &request);
    if (fired(before, pelkoTestAllocationCount()) && r == PELKO_REPORT_INSUFFICIENT_MEMORY) return;
    FUZZ_CHECK(r == PELKO_SUCCESS, code(r));
    // Reading the file back works because the call has closed the stream, which flushes it;
    // closing it here as well would be a double close.
    expectReport(paths().direct, window(request.mFromTime, request.mToTime));
  }

  void doSize() {
    uint8_t which = in_.byte() % 3;
    const std::string path = which == 0   ? paths().report
                             : which == 1 ? paths().dir
                                          : paths().dir + "/missing";
    // A value that no file size gives, so a failing call that writes to the out-parameter is
    // noticed.
    int size = -7;
    PELKOErrorCode r = PELKOUsageGetDataFileSize(path.c_str(), &size);
    struct stat info;
    bool measurable = stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
    if (!measurable) {
      FUZZ_CHECK(r == PELKO_FEATURE_USAGE_DATA_UNAVAILABLE && size == -7, code(r));
    } else {
      // The size is in units of 1000 bytes, rounded down: 999 gives 0 and 1999 gives 1.
      FUZZ_CHECK(r == PELKO_SUCCESS && size == static_cast<int>(info.st_size / 1000), code(r));
    }
    PELKOArchiveArguments archive{0, nullptr, nullptr, const_cast<char*>(path.c_str())};
    FUZZ_CHECK(PELKOArchive(&archive) == r, "archive and size disagree");
  }

  void doPurge() {
    bool existed = pelkotest::fileExists(paths().report);
    PELKOErrorCode r = PELKOPurge(paths().report.c_str());
    FUZZ_CHECK(r == (existed ? PELKO_SUCCESS : PELKO_PURGE_UNSUCCESSFUL), code(r));
    FUZZ_CHECK(!pelkotest::fileExists(paths().report), "purged file still there");
    // A missing file is modelled as an empty report, so the next append starts from zero counts.
    file_ = ReportFile{};
  }

  void doNames() {
    int interfaceCode = pickInterface(), opCode = pickOperation();
    long before = pelkoTestAllocationCount();
    char* i = getInterfaceName(interfaceCode);
    char* o = getOperationName(opCode);
    // Covers both calls above, so one injected failure excuses a NULL from either of them.
    bool mayFail = fired(before, pelkoTestAllocationCount());
    std::string key = interfaceKey(interfaceCode);
    if (key == "-") {
      FUZZ_CHECK(i == nullptr, "kPNONE has a name");
    } else if (i != nullptr) {
      FUZZ_CHECK(key == i, key);
    } else {
      FUZZ_CHECK(mayFail, "getInterfaceName gave NULL");
    }
    // An unknown operation must give an empty string and not NULL, unlike the unnamed interface
    // above.
    const char* op = opCode == kREAD ? "read" : opCode == kWRITE ? "write" : "";
    if (o != nullptr) {
      FUZZ_CHECK(std::strcmp(o, op) == 0, op);
      // The buffer must have at least 16 bytes with zeros after the name: for "read", positions 4
      // to 15.
      for (std::size_t k = std::strlen(op); k < 16; ++k)
        FUZZ_CHECK(o[k] == 0, "operation name not zero-filled");
    } else {
      FUZZ_CHECK(mayFail, "getOperationName gave NULL");
    }
    std::free(i);
    std::free(o);
  }

  void doRestart() {
    // Must come first, because the restart discards the uses it compares.
    finalCheck();
    // Both calls must empty the registrations and the uses. After a terminate the session goes on
    // without a new initialise. The limit, the switch and the report file stay as they were, so
    // their model fields are not reset.
    if (in_.byte() % 2) {
      FUZZ_CHECK(PELKOTerminate(nullptr) == PELKO_SUCCESS, "");
    } else {
      FUZZ_CHECK(PELKOInitialize(nullptr) == PELKO_SUCCESS, "");
    }
    registry_.clear();
    uses_.clear();
    FUZZ_CHECK(getTrackingTableHead() == nullptr, "table not emptied");
  }

  void doArm() {
    long nth = in_.byte() % 48;
    // Stored as an absolute position in the allocation count. With the count at 10 and nth 3,
    // position 13 fails: a call that moves the count from 10 to 14 covers it, one that stops at 13
    // does not.
    armedAt_ = pelkoTestAllocationCount() + nth;
    pelkoTestFailAllocation(nth);
  }

  // None of these calls may change any state, so the model is not updated. The results must hold
  // whatever the limit, the switch and the hook are set to.
  void doNullArguments() {
    PELKOFeatureObject half{nullptr, const_cast<char*>("app")};
    FUZZ_CHECK(PELKORegister(nullptr, nullptr) == PELKO_NULL_ARGUMENT, "");
    FUZZ_CHECK(PELKORegister(&half, nullptr) == PELKO_NULL_ARGUMENT, "");
    FUZZ_CHECK(PELKODeRegister(nullptr) == PELKO_NULL_ARGUMENT, "");
    FUZZ_CHECK(PELKOGetFeatureCodeFromRegistrar(&half, nullptr) == PELKO_NULL_ARGUMENT, "");
    FUZZ_CHECK(PELKOGetAppName(nullptr, nullptr) == PELKO_NULL_ARGUMENT, "");
    FUZZ_CHECK(!isFeatureRegistered(nullptr), "");
    FUZZ_CHECK(getFeatureCode(&half) == nullptr, "");
    PELKOTrackRecordObject noCode{nullptr, kPGUI, kREAD, 1};
    FUZZ_CHECK(PELKOTrackInstance(nullptr) == PELKO_NULL_ARGUMENT, "");
    // A record without a code is told apart from a missing record: invalid arguments, not a null
    // argument.
    FUZZ_CHECK(PELKOTrackInstance(&noCode) == PELKO_INVALID_ARGUMENTS, "");
    FUZZ_CHECK(PELKOReport(nullptr) == PELKO_NULL_ARGUMENT, "");
    FUZZ_CHECK(PELKOTimeBasedReport(nullptr, nullptr) == PELKO_NULL_ARGUMENT, "");
    FUZZ_CHECK(PELKOUsageGetDataFileSize(nullptr, nullptr) == PELKO_NULL_ARGUMENT, "");
    FUZZ_CHECK(PELKOArchive(nullptr) == PELKO_NULL_ARGUMENT, "");
    FUZZ_CHECK(PELKOPurge(nullptr) == PELKO_NULL_ARGUMENT, "");
    FUZZ_CHECK(
        cloneFeatureObject(nullptr) == nullptr && deletePELKOFeatureObject(nullptr) == PELKO_NULL_ARGUMENT,
        "");
    FUZZ_CHECK(deleteFeatureObjectRecord(nullptr) == PELKO_NULL_ARGUMENT, "");
  }

  // Replaces the report file by bytes of the input, sometimes ending in the
  // closing root tag and whitespace, to try the splice on files that are no
  // report or only look like one.
  void doForeignFile() {
    uint8_t shape = in_.byte();
    // The low six bits give the length, bit 6 adds the closing tag and bit 7 adds one to four
    // whitespace characters. Shape 0xC5 means up to 5 bytes, then the tag, then whitespace.
    std::string bytes = in_.bytes(shape % 64);
    if (shape & 64) bytes += pelkotest::kRootClose;
    if (shape & 128) bytes += std::string(" \t\r\n").substr(0, 1 + in_.byte() % 4);
    FUZZ_CHECK(pelkotest::writeFile(paths().report, bytes), paths().report);
    file_ = ReportFile{};
    // An empty file is not foreign: an append to it must produce a normal report, whose counts are
    // then checked. A file of whitespace alone is foreign.
    file_.foreign = !bytes.empty();
  }

  // With the hook off, a full report of everything tracked holds exactly the
  // uses whose tracking returned 0.
  void finalCheck() {
    // With no uses held the report call would return PELKO_NULL_ARGUMENT, so there is nothing to
    // compare.
    if (uses_.empty()) return;
    long saved = armedAt_;
    pelkoTestFailAllocation(-1);
    // A separate file keeps report.xml, and with it the counts in file_, out of this check.
    const std::string path = paths().dir + "/final.xml";
    PELKOReportArguments request{};
    request.mOverwrite = true;
    request.mReportPath = const_cast<char*>(path.c_str());
    PELKOErrorCode r = PELKOReport(&request);
    FUZZ_CHECK(r == PELKO_SUCCESS, code(r));
    expectReport(path, all());
    std::remove(path.c_str());
    // Re-arm what was still pending.
    long pending = saved - pelkoTestAllocationCount();
    if (saved >= 0 && pending >= 0) {
      pelkoTestFailAllocation(pending);
    } else {
      armedAt_ = -1;
    }
  }

  Input& in_;
  std::vector<std::string> pool_;
  // Every code doRegister has formed, kept across restarts and deregistrations; registry_ tells
  // which are registered now.
  std::vector<std::string> knownCodes_;
  // Keyed by the feature code, the application name followed by the feature name.
  std::map<std::string, Registration> registry_;
  // The uses the library must hold now. The limit prediction, the windows and the final report all
  // rest on this list.
  std::vector<Use> uses_;
  ReportFile file_;
  time_t lastTime_ = 0;
  // Position in the allocation count at which the hook fails, or -1 when disarmed; it must be
  // changed together with pelkoTestFailAllocation.
  long armedAt_ = -1;
  unsigned long long limit_ = 0;  // the tracking limit set; 0 none
  bool collecting_ = true;
  // Counts doReport and doDirectWindowReport steps together; the reports of finalCheck are not
  // included.
  int reports_ = 0;
};

}  // namespace

// Called once per input in the same process, so whatever outlives a call (the files, the limit,
// the switch) is reset in Session::run().
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static bool initialised = [] {
    // Runs once, before the first session, so the parser is set up before any burst starts a
    // thread.
    xmlInitParser();
    // The operator's switch would turn collection off for good; the model
    // follows the host's switch only.
    unsetenv("DO_NOT_TRACK");
    return true;
  }();
  (void)initialised;
  Input in(data, size);
  // The session holds a reference to the reader, which therefore has to be a named object that
  // outlives it.
  Session(in).run();
  return 0;
}
