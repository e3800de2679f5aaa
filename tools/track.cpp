// pelko track, and writing reports through the library.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "pelkoAPIs.h"
#include "tool.h"

namespace pelko_tool {

bool prepareReportFile(const std::string& path, bool& created) {
  created = false;
  // O_EXCL makes the open fail with EEXIST when the name is already taken, so `created` becomes
  // true only when this very call made the file. runTrack relies on that to decide whether it may
  // remove the file again.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    created = true;
  } else if (errno == EEXIST) {
    // O_RDWR proves both read and write access without changing the content, as there is no
    // O_TRUNC. O_NONBLOCK keeps the open from waiting on a special file found at the path. If the
    // file vanished between the two opens, this one fails and is reported below.
    fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  }
  if (fd < 0) {
    fail(path + ": cannot open for writing: " + errorText(errno));
    return false;
  }
  struct stat info;
  bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  // The descriptor served only as a test; the library is later given the path, not this
  // descriptor.
  close(fd);
  if (!regular) fail(path + ": not a regular file");
  return regular;
}

namespace {

// True when the file is empty or its last bytes, after spaces, tabs and line
// breaks, are the closing tag of a usage report: the files the library
// appends to.
bool endsAsReport(const std::string& path) {
  static const std::string kClosingTag = "</UsageReport>";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // True here keeps writeReport from blaming the file's content when that content could not be
  // read.
  if (fd < 0) return true;  // nothing known against it
  struct stat info;
  std::string tail(4096, '\0');
  // Stays -1 when fstat fails or the file is not a regular one, which ends in the same answer as a
  // failed read.
  ssize_t got = -1;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    // Only the last 4096 bytes are read, however large the file: a size of 10000 gives a start of
    // 5904, a size of 300 gives 0 and a read of 300 bytes.
    off_t start =
        info.st_size > static_cast<off_t>(tail.size()) ? info.st_size - static_cast<off_t>(tail.size()) : 0;
    got = pread(fd, &tail[0], tail.size(), start);
  }
  close(fd);
  if (got < 0) return true;
  // Cuts off the unread zero bytes, which would otherwise stand after the closing tag and spoil
  // the comparison.
  tail.resize(static_cast<std::size_t>(got));
  while (!tail.empty() && std::string(" \t\r\n").find(tail.back()) != std::string::npos) tail.pop_back();
  // A tail of nothing but blanks counts as empty. With "</UsageReport>\n" the line break is
  // dropped and the 14 characters left match the tag; the size test keeps the subtraction from
  // wrapping on a shorter tail.
  return tail.empty() ||
         (tail.size() >= kClosingTag.size() &&
          tail.compare(tail.size() - kClosingTag.size(), kClosingTag.size(), kClosingTag) == 0);
}

}  // namespace

void removeIfStillEmpty(const std::string& path) {
  // Without O_CREAT, a file that is already gone is not made anew.
  int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  // Under the report lock: another process may have reported into the file
  // since it was made, and its reports must stay.
  bool locked;
  // A signal can interrupt the wait for the lock, so EINTR tries again; any other error leaves
  // `locked` false and the file in place.
  do {
    locked = flock(fd, LOCK_EX) == 0;
  } while (!locked && errno == EINTR);
  // unlink works on the name, while the lock and the size belong to the open file. Comparing inode
  // and device makes sure the path still leads to that same file and was not replaced during the
  // wait.
  struct stat open, named;
  if (locked && fstat(fd, &open) == 0 && open.st_size == 0 && stat(path.c_str(), &named) == 0 &&
      open.st_ino == named.st_ino && open.st_dev == named.st_dev)
    unlink(path.c_str());
  // Closing also releases the lock, so it has to come after the unlink.
  close(fd);
}

bool writeReport(const std::string& path, ReportMode mode, std::int64_t from, std::int64_t to) {
  PELKOReportArguments request = {};
  request.mFormat = kPXML;
  // Append and overwrite are always opposites. kAppend and kAppendAndClear set the same flags and
  // differ only in the library function called below.
  request.mAppend = mode != ReportMode::kReplaceAndClear;
  request.mOverwrite = mode == ReportMode::kReplaceAndClear;
  // The request borrows the characters of `path`, which outlives the call.
  request.mReportPath = const_cast<char*>(path.c_str());
  request.mFromTime = static_cast<time_t>(from);
  request.mToTime = static_cast<time_t>(to);
  PELKOErrorCode result = mode == ReportMode::kAppend ? PELKOReport(&request) : PELKOReportAndClear(&request);
  if (result == PELKO_SUCCESS) return true;
  // The library refuses to append to a file that is not a usage report and
  // leaves it as it was; say so rather than give the bare result code.
  std::string why = result == PELKO_REPORT_GENERATION_UNSUCCESSFUL && !endsAsReport(path)
                        ? "not a usage report (it does not end with </UsageReport>), left as it was; "
                        : "";
  fail(path + ": " + why + "report not written: " + describeResult(result));
  return false;
}

namespace {

const char kTrackHelp[] =
    "Usage: pelko track --app NAME --feature NAME [--interface IFACE] [--op OP]\n"
    "                   [--time SECONDS|now] [--report FILE]\n"
    "\n"
    "Records one use of a feature and appends it to the usage report FILE as a full\n"
    "report; a missing FILE is created. The feature code is the application name\n"
    "directly followed by the feature name. Prints nothing on success.\n"
    "\n"
    "Options:\n"
    "  -a, --app NAME         the application's name (required)\n"
    "      --feature NAME     the feature's name (required)\n"
    "  -i, --interface IFACE  gui, cli, snmp, wmi or none (default: none)\n"
    "  -o, --op OP            read (default) or write\n"
    "  -t, --time SECONDS     when the use happened, in seconds since the epoch, or now\n"
    "                         (default: now)\n"
    "  -r, --report FILE      the usage report to append to (default: UsageReport.xml)\n"
    "  -h, --help             show this help\n"
    "\n"
    "Examples:\n"
    "  pelko track --app Storage --feature Login --interface gui\n"
    "  pelko track --app Storage --feature Backup --op write --report /tmp/r.xml\n";

// The defaults stand for options not given. hasApp and hasFeature tell an option left out from one
// given an empty value, so `--app ""` passes the check in runTrack.
struct TrackOptions {
  std::string app, feature, report = "UsageReport.xml";
  bool hasApp = false, hasFeature = false;
  int interface = kPNONE;
  int op = kREAD;
  std::int64_t time = 0;
  bool now = true;
};

struct Choice {
  const char* name;
  int value;
};

const Choice kInterfaces[] = {
    {"gui", kPGUI}, {"cli", kPCLI}, {"snmp", kPSNMP}, {"wmi", kPWMI}, {"none", kPNONE}};
const Choice kOperations[] = {{"read", kREAD}, {"write", kWRITE}};

// N is deduced from the table, so a new row needs no other change. `out` is untouched when no name
// matches.
template <std::size_t N>
bool choose(const Choice (&choices)[N], const std::string& name, int& out) {
  for (const Choice& c : choices)
    if (name == c.name) {
      out = c.value;
      return true;
    }
  return false;
}

// --feature has no short form: -f is --format wherever a subcommand has one.
enum { kOptionFeature = 1000 };

// The letters must agree with the short option string in runTrack. kOptionFeature lies above every
// character code, so it cannot collide with a short option, and the all-zero last row ends the
// table for getopt_long.
const option kTrackOptions[] = {{"app", required_argument, nullptr, 'a'},
                                {"feature", required_argument, nullptr, kOptionFeature},
                                {"interface", required_argument, nullptr, 'i'},
                                {"op", required_argument, nullptr, 'o'},
                                {"time", required_argument, nullptr, 't'},
                                {"report", required_argument, nullptr, 'r'},
                                {"help", no_argument, nullptr, 'h'},
                                {nullptr, 0, nullptr, 0}};

bool takeOption(TrackOptions& o, int c, const char* value) {
  // A std::string must not be built from a null pointer.
  std::string v = value != nullptr ? value : "";
  switch (c) {
    case 'a':
      o.app = v;
      o.hasApp = true;
      return true;
    case kOptionFeature:
      o.feature = v;
      o.hasFeature = true;
      return true;
    case 'i':
      if (choose(kInterfaces, v, o.interface)) return true;
      usageError("track", "unknown --interface '" + v + "' (gui, cli, snmp, wmi, none)");
      return false;
    case 'o':
      if (choose(kOperations, v, o.op)) return true;
      usageError("track", "unknown --op '" + v + "' (read, write)");
      return false;
    case 't':
      // Set anew each time, so the last --time wins: "--time 5 --time now" ends with `now` true,
      // and the 5 is ignored.
      o.now = v == "now";
      if (o.now || parseInt64(value, o.time)) return true;
      usageError("track", "--time needs whole seconds or 'now', not '" + v + "'");
      return false;
    case 'r':
      o.report = v;
      if (!v.empty()) return true;
      usageError("track", "--report needs a file name");
      return false;
  }
  return false;
}

// Registers the feature and tracks the use; the library is initialised.
bool trackUse(const TrackOptions& o) {
  PELKOFeatureObject feature = {const_cast<char*>(o.feature.c_str()), const_cast<char*>(o.app.c_str())};
  char* code = nullptr;
  // On success `code` holds the feature code, which this function must free.
  PELKOErrorCode result = PELKORegister(&feature, &code);
  if (result != PELKO_SUCCESS) {
    fail("feature not registered: " + describeResult(result));
    return false;
  }
  PELKOTrackRecordObject use = {code, o.interface, o.op,
                                static_cast<time_t>(o.now ? std::time(nullptr) : o.time)};
  result = PELKOTrackInstance(&use);
  // Freed only after PELKOTrackInstance has returned, since `use` points at it, and before the
  // result is examined, so both outcomes release it.
  std::free(code);
  if (result != PELKO_SUCCESS) fail("use not tracked: " + describeResult(result));
  return result == PELKO_SUCCESS;
}

}  // namespace

// Each return after PELKOInitialize is preceded by PELKOTerminate; bad usage and help return
// before the library is started.
int runTrack(int argc, char** argv) {
  TrackOptions o;
  std::vector<std::string> positional;
  Parsed parsed = parseOptions(
      "track", argc, argv, "a:i:o:t:r:h", kTrackOptions,
      [&o](int c, const char* value) { return takeOption(o, c, value); }, positional);
  if (parsed == Parsed::kHelp) return writeOutput(kTrackHelp);
  if (parsed == Parsed::kBad) return kExitUsage;
  if (!positional.empty()) return usageError("track", "unexpected argument '" + positional[0] + "'");
  if (!o.hasApp || !o.hasFeature)
    return usageError("track", o.hasApp ? "--feature is required" : "--app is required");

  PELKOInitialize(nullptr);
  // Asked before prepareReportFile, so that an opt-out does not leave a new empty file behind.
  if (PELKOSetCollection(true) == PELKO_TRACKING_DISABLED) {
    // The operator's opt-out: nothing is tracked and the file is left alone.
    PELKOTerminate(nullptr);
    return writeOutput("Nothing tracked: DO_NOT_TRACK is set.\n");
  }
  bool created = false;
  // Done before the use is tracked, so an unusable path ends the command with nothing recorded.
  if (!prepareReportFile(o.report, created)) {
    PELKOTerminate(nullptr);
    return kExitFailure;
  }
  // No report is attempted when tracking failed. The two zeros ask for every tracked use rather
  // than a time range.
  bool ok = trackUse(o) && writeReport(o.report, ReportMode::kAppend, 0, 0);
  PELKOTerminate(nullptr);
  // A file that existed before this run is never removed, even when it is empty.
  if (!ok && created) removeIfStillEmpty(o.report);
  return ok ? kExitOk : kExitFailure;
}

}  // namespace pelko_tool
