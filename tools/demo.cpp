// pelko demo: a simulated host that tracks a week of uses through the library,
// writes a full report at the end of each day, and summarises the report file.
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>

#include "pelkoAPIs.h"
#include "report.h"
#include "text.h"
#include "tool.h"

namespace pelko_tool {
namespace {

// Plans a pseudo-random week of uses in memory, feeds it to the library and reads back the file
// the library wrote. planWeek turns the seed into a time-ordered list, and runHost registers the
// features, tracks the list and writes both reports between PELKOInitialize and PELKOTerminate.
// Uses name applications and features by their position in kApps, which is also how the registered
// codes are looked up. The opening lines of the output are counted from the plan, while the table
// comes from the report file.
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kWeekEnd = 1717200000;  // 2024-06-01 00:00:00 UTC
constexpr std::int64_t kWeekStart = kWeekEnd - 7 * kDay;

const char kDemoHelp[] =
    "Usage: pelko demo [--report FILE] [--seed N]\n"
    "\n"
    "Runs a simulated host through the library: two applications with a few\n"
    "features each, used for a week through the four named interfaces (GUI, CLI,\n"
    "SNMP and WMI) for reading and writing. At the end of each day (UTC) with uses it\n"
    "writes a full report of that day into FILE, releasing the uses it wrote: the\n"
    "first replaces FILE, the others are appended, so every use is in FILE once with\n"
    "its application. Then it prints the summary of FILE per feature. FILE is\n"
    "replaced only when it is missing, empty or a usage report.\n"
    "\n"
    "The week always ends at 2024-06-01 00:00:00 UTC (1717200000 seconds); the seed\n"
    "chooses the uses, so one seed always gives the same report. Times are written,\n"
    "and printed, in the time zone of the TZ environment variable.\n"
    "\n"
    "Options:\n"
    "  -r, --report FILE  the usage report to write (default: UsageReport.xml)\n"
    "  -s, --seed N       a whole number from 0 to 18446744073709551615 (default: 1)\n"
    "  -h, --help         show this help\n"
    "\n"
    "Examples:\n"
    "  pelko demo\n"
    "  pelko demo --seed 7 --report /tmp/week.xml\n";

// A small, fast generator whose sequence is the same everywhere.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // A value below n (n > 0); the bias is far below what a demo can show.
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }

 private:
  std::uint64_t state_;
};

// Each interface belongs to one application, and none is kPNONE: a report
// files uses made through no interface in a group without an application
// name, and every use of the demo keeps its application.
struct DemoApp {
  const char* name;
  std::vector<const char*> features;
  std::vector<int> interfaces;
};

const DemoApp kApps[] = {
    {"Storage", {"Login", "Backup & Restore", "Snapshots", "Quotas"}, {kPGUI, kPCLI}},
    {"Monitor", {"Dashboard", "Alerts", "Thresholds"}, {kPSNMP, kPWMI}},
};

struct PlannedUse {
  int app, feature, interface, op;
  std::int64_t time;
};

// The hour is drawn from 8 to 17 in about 8 of 10 cases, otherwise from 0 to 23. The latest
// possible result, day 6 at 23:59:59, is 1716595200 + 518400 + 86399 = 1717199999, which is
// kWeekEnd - 1, so the last day's window cuts off no use.
std::int64_t randomTime(SplitMix64& rng) {
  int day = rng.below(7);
  int hour = rng.below(10) < 8 ? 8 + rng.below(10) : rng.below(24);  // mostly working hours
  return kWeekStart + day * kDay + hour * 3600L + rng.below(60) * 60L + rng.below(60);
}

PlannedUse randomUse(SplitMix64& rng, int app, int interface, int op) {
  const DemoApp& a = kApps[app];
  int feature = rng.below(static_cast<int>(a.features.size()));
  return {app, feature, interface, op, randomTime(rng)};
}

// Every pair of interface and operation first, then uses at random; in time
// order, as a host would track them.
std::vector<PlannedUse> planWeek(std::uint64_t seed) {
  SplitMix64 rng(seed);
  std::vector<PlannedUse> plan;
  // Three interfaces of Storage and two of Monitor, each with a read and a write, give 10 uses
  // whatever the seed. The bound 2 must follow the number of entries in kApps.
  for (int app = 0; app < 2; ++app)
    for (int interface : kApps[app].interfaces)
      for (int op : {kREAD, kWRITE}) plan.push_back(randomUse(rng, app, interface, op));
  // Adds 140 to 219 uses, for a plan of 150 to 229. It is never empty, which preamble needs for
  // front() and back().
  int more = 140 + rng.below(80);
  for (int i = 0; i < more; ++i) {
    int app = rng.below(10) < 6 ? 0 : 1;
    const std::vector<int>& interfaces = kApps[app].interfaces;
    int interface = interfaces[static_cast<std::size_t>(rng.below(static_cast<int>(interfaces.size())))];
    plan.push_back(randomUse(rng, app, interface, rng.below(10) < 7 ? kREAD : kWRITE));
  }
  // Stable, so that uses in the same second keep the order they were drawn in and do not depend on
  // the sort's implementation.
  std::stable_sort(plan.begin(), plan.end(),
                   [](const PlannedUse& a, const PlannedUse& b) { return a.time < b.time; });
  return plan;
}

// Registers every feature; codes[app][feature] receives its code.
bool registerFeatures(std::vector<std::vector<std::string>>& codes) {
  for (const DemoApp& app : kApps) {
    codes.emplace_back();
    for (const char* name : app.features) {
      PELKOFeatureObject feature = {const_cast<char*>(name), const_cast<char*>(app.name)};
      char* code = nullptr;
      PELKOErrorCode result = PELKORegister(&feature, &code);
      if (result != PELKO_SUCCESS) {
        fail(std::string("demo: ") + app.name + "/" + name + " not registered: " + describeResult(result));
        return false;
      }
      // Copied before the free below, because the codes are needed later, when the week is
      // tracked.
      codes.back().emplace_back(code);
      std::free(code);
    }
  }
  return true;
}

bool track(const std::vector<std::vector<std::string>>& codes, const PlannedUse& u) {
  std::string code = codes[static_cast<std::size_t>(u.app)][static_cast<std::size_t>(u.feature)];
  PELKOTrackRecordObject use = {&code[0], u.interface, u.op, static_cast<time_t>(u.time)};
  PELKOErrorCode result = PELKOTrackInstance(&use);
  if (result == PELKO_TRACKING_DISABLED)
    fail("demo: nothing tracked: collection is off (DO_NOT_TRACK is set); the file is left as it was");
  else if (result != PELKO_SUCCESS)
    fail("demo: use of " + code + " not tracked: " + describeResult(result));
  return result == PELKO_SUCCESS;
}

// Tracks the week as a host would, one day after the other, and writes a
// full report of each day's uses when the day ends, releasing them: full
// reports name each use's application, so every use keeps it. The first
// report replaces the file. `reports` counts the reports written.
bool trackWeek(const std::vector<PlannedUse>& plan, const std::string& file, int& reports) {
  std::vector<std::vector<std::string>> codes;
  if (!registerFeatures(codes)) return false;
  auto next = plan.begin();
  for (std::int64_t dayEnd = kWeekStart + kDay; dayEnd <= kWeekEnd; dayEnd += kDay) {
    auto first = next;
    for (; next != plan.end() && next->time < dayEnd; ++next)
      if (!track(codes, *next)) return false;
    if (next == first) continue;  // a report of nothing writes nothing
    if (!writeReport(file, reports == 0 ? ReportMode::kReplaceAndClear : ReportMode::kAppendAndClear, 0, 0))
      return false;
    ++reports;
  }
  return true;
}

// Refuses to replace a file that holds something other than a usage report.
bool replaceable(const std::string& file) {
  struct stat info;
  // A stat that fails for whatever reason also counts as replaceable, which leaves such a path to
  // prepareReportFile, the next step in runHost.
  if (stat(file.c_str(), &info) != 0 || info.st_size == 0) return true;
  std::vector<Use> uses;
  std::string problem;
  if (readUsageReport(file, uses, problem)) return true;
  fail(file + ": not a usage report, left as it is (the demo replaces only usage reports)");
  return false;
}

// Tracks the week and writes the file afresh, a report a day. The library is
// released after.
bool runHost(const std::vector<PlannedUse>& plan, const std::string& file, int& reports) {
  bool created = false;
  if (!replaceable(file) || !prepareReportFile(file, created)) return false;
  PELKOInitialize(nullptr);
  bool ok = trackWeek(plan, file, reports);
  PELKOTerminate(nullptr);
  if (!ok && created) unlink(file.c_str());
  return ok;
}

const option kDemoOptions[] = {{"report", required_argument, nullptr, 'r'},
                               {"seed", required_argument, nullptr, 's'},
                               {"help", no_argument, nullptr, 'h'},
                               {nullptr, 0, nullptr, 0}};

std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string preamble(const std::vector<PlannedUse>& plan, std::uint64_t seed, const std::string& file,
                     int reports) {
  std::size_t features = 0;
  for (const DemoApp& a : kApps) features += a.features.size();
  return "Tracked " + plural(plan.size(), "use", "uses") + " of " + std::to_string(features) +
         " features of 2 applications from " + localDay(plan.front().time) + " to " +
         localDay(plan.back().time) + " (seed " + std::to_string(seed) + ").\nWrote " +
         plural(static_cast<std::size_t>(reports), "daily full report", "daily full reports") + " into " +
         displayText(file) + ", each releasing the uses it wrote.\n\n";
}

}  // namespace

int runDemo(int argc, char** argv) {
  std::string file = "UsageReport.xml";
  std::uint64_t seed = 1;
  std::vector<std::string> positional;
  auto take = [&](int c, const char* value) {
    if (c == 'r' && *value != '\0') return file = value, true;
    if (c == 's' && parseUint64(value, seed)) return true;
    usageError("demo", c == 'r' ? "--report needs a file name"
                                : "--seed needs a whole number from 0 to 18446744073709551615, not '" +
                                      std::string(value) + "'");
    return false;
  };
  Parsed parsed = parseOptions("demo", argc, argv, "r:s:h", kDemoOptions, take, positional);
  if (parsed == Parsed::kHelp) return writeOutput(kDemoHelp);
  if (parsed == Parsed::kBad) return kExitUsage;
  if (!positional.empty()) return usageError("demo", "unexpected argument '" + positional[0] + "'");

  std::vector<PlannedUse> plan = planWeek(seed);
  int reports = 0;
  if (!runHost(plan, file, reports)) return kExitFailure;
  std::vector<Use> uses;
  std::string problem;
  if (!readUsageReport(file, uses, problem)) return fail(problem);
  return writeOutput(preamble(plan, seed, file, reports) + "Uses in " + displayText(file) +
                     " per feature:\n" + formatTable(summarise(uses, Dimension::kFeature)));
}

}  // namespace pelko_tool
