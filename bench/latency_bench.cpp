// Latency of PELKOTrackInstance for threads that track at a fixed pace, with
// and without another thread appending reports of a table of 1,000,000 uses.
//
// Each of kTrackers threads calls on a fixed schedule (one call every kPace,
// spinning until the next due time). A call's own latency runs from its start
// to its return. A call that runs past the next due times keeps those calls
// from being made: the thread skips them and takes the next due time still
// ahead, and the figures count them as HdrHistogram's expected-interval
// correction does (a call of latency L adds L - kPace, L - 2 kPace, ... down
// to kPace), so that a stall weighs once for every call it held up.
//
// Evidence that no tracker sleeps: each tracker counts its own voluntary
// context switches (getrusage RUSAGE_THREAD) over its schedule; a thread that
// only spins and tracks makes one only when it blocks (a lock, a fault that
// waits for the address-space lock).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "pelkoAPIs.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReportFeatures = 100;  // x 4 interfaces x 2 operations, as in the report benchmarks
constexpr long kReportUses = 1'000'000;
constexpr int kReports = 3;
constexpr time_t kFirstTime = 1'697'328'000;  // 2023-10-15 00:00:00 UTC
constexpr time_t kSpan = 30 * 86'400;

constexpr int kTrackers = 4;
constexpr int kTrackerFeatures = 10;  // per tracker, its own
constexpr std::chrono::microseconds kPace{40};
// The schedule of the runs without reports, and the most any run may last.
constexpr std::chrono::seconds kIdleSchedule{3};
constexpr std::chrono::seconds kLongestSchedule{40};
constexpr std::size_t kMostCalls = kLongestSchedule / kPace;
// Time for the threads to see the start before the first call is due.
constexpr std::chrono::milliseconds kLeadIn{20};
constexpr int kWarmUpUses = 4096;

// The codes of tracker `t`: features no other thread tracks and that hold no
// uses of the reported table before the run.
std::vector<std::string> trackerCodes(const std::vector<std::string>& codes, int t) {
  const auto first = codes.begin() + kReportFeatures + static_cast<std::ptrdiff_t>(t) * kTrackerFeatures;
  return std::vector<std::string>(first, first + kTrackerFeatures);
}

// Fills the table with kReportUses uses of the first kReportFeatures features,
// in time order over 30 days, round-robin over their feature nodes.
bool trackReportedTable(const std::vector<std::string>& codes) {
  const std::vector<std::string> reported(codes.begin(), codes.begin() + kReportFeatures);
  std::vector<PELKOTrackRecordObject> uses = bench::roundRobinUses(reported);
  for (long i = 0; i < kReportUses; ++i) {
    PELKOTrackRecordObject& use = uses[static_cast<std::size_t>(i) % uses.size()];
    use.mTime = kFirstTime + static_cast<time_t>(i * kSpan / kReportUses);
    if (PELKOTrackInstance(&use) != PELKO_SUCCESS) return false;
  }
  return true;
}

inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// What a tracker does at each due time: PELKOTrackInstance, or in the floor
// run only a thread-local append of a 16-byte record (a key and a time),
// which shows how late the machine alone lets a spinning thread be.
enum class Run { idle, reporting, floor };

struct Use16 {
  const void* key;
  time_t time;
};

long voluntarySwitches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

// What one tracker measured: each call's own latency in nanoseconds, the
// calls its schedule held, and its voluntary context switches.
struct Schedule {
  std::vector<std::int64_t> own;
  std::int64_t due = 0;
  long switches = 0;
};

// Warms up, then calls on schedule from the start that `start` announces
// until `stop` is raised (and at least one call was made). The warm-up tracks
// a log block's worth of uses, as a thread that has run for a while has, and
// waits for the fold that a running host's reports make; the arrays are
// touched before the first call, so that the measurement itself never faults
// a fresh page. Sets `failed` when a call fails.
Schedule trackAtPace(const std::vector<std::string>& mine, std::atomic<int>& warm,
                     const std::atomic<std::int64_t>& start, int slot, Run run, const std::atomic<bool>& stop,
                     std::atomic<bool>& failed) {
  std::vector<PELKOTrackRecordObject> uses = bench::roundRobinUses(mine);
  std::vector<Use16> floorUses(kMostCalls);
  Schedule s;
  s.own.assign(kMostCalls, 0);
  for (int w = 0; w < kWarmUpUses; ++w) {
    PELKOTrackRecordObject& use = uses[static_cast<std::size_t>(w) % uses.size()];
    use.mTime = kFirstTime;
    if (PELKOTrackInstance(&use) != PELKO_SUCCESS) failed = true;
  }
  ++warm;
  while (start.load() == 0) spinPause();
  const Clock::time_point begins =
      Clock::time_point(Clock::duration(start.load())) + slot * kPace / kTrackers;
  std::size_t made = 0, next = 0;
  std::int64_t i = 0;
  const long switchesBefore = voluntarySwitches();
  while (made < kMostCalls && !(made > 0 && stop.load(std::memory_order_relaxed))) {
    const Clock::time_point due = begins + i * kPace;
    while (Clock::now() < due) spinPause();
    PELKOTrackRecordObject& use = uses[next];
    use.mTime = kFirstTime + i;
    const Clock::time_point begin = Clock::now();
    if (run == Run::floor)
      floorUses[made] = Use16{use.mFeatureCode, use.mTime};
    else if (PELKOTrackInstance(&use) != PELKO_SUCCESS)
      failed = true;
    const Clock::time_point end = Clock::now();
    s.own[made++] = std::chrono::duration_cast<std::chrono::nanoseconds>(end - begin).count();
    // The next call is the first one still due ahead: those in between were
    // kept from being made.
    i = std::max<std::int64_t>(i + 1, (end - begins) / kPace + 1);
    if (++next == uses.size()) next = 0;
  }
  s.switches = voluntarySwitches() - switchesBefore;
  s.due = i;
  s.own.resize(made);
  benchmark::DoNotOptimize(floorUses.data());
  return s;
}

// Appends kReports full reports into a fresh file, back to back.
void appendReports(std::atomic<bool>& failed) {
  const std::string path = bench::outputFolder() + "/LatencyReport.xml";
  std::remove(path.c_str());
  PELKOReportArguments args{};
  args.mFormat = kPXML;
  args.mAppend = true;
  args.mReportPath = const_cast<char*>(path.c_str());
  for (int r = 0; r < kReports; ++r)
    if (PELKOReport(&args) != PELKO_SUCCESS) failed = true;
  std::remove(path.c_str());
}

// The value below which the fraction q of the sorted values lie.
double percentile(const std::vector<std::int64_t>& sorted, double q) {
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return static_cast<double>(sorted[std::max<std::size_t>(rank, 1) - 1]);
}

// The own latencies with the calls each kept from being made added, as
// HdrHistogram's recordValueWithExpectedInterval does.
std::vector<std::int64_t> corrected(const std::vector<std::int64_t>& own) {
  const std::int64_t interval = std::chrono::duration_cast<std::chrono::nanoseconds>(kPace).count();
  std::vector<std::int64_t> all(own);
  for (std::int64_t v : own)
    for (std::int64_t missed = v - interval; missed >= interval; missed -= interval) all.push_back(missed);
  std::sort(all.begin(), all.end());
  return all;
}

struct Figures {
  std::vector<std::int64_t> own;
  long switches = 0;
  long reports = 0;
  double seconds = 0;
};

// One schedule of kTrackers trackers spread evenly over the pace, as
// independent callers' would be; in the reporting run, for as long as
// another thread appends the reports.
bool runSchedule(const std::vector<std::string>& codes, Run run, Figures& f) {
  std::atomic<bool> failed{false}, stop{false};
  std::atomic<int> warm{0};
  std::atomic<std::int64_t> start{0};
  std::vector<Schedule> schedules(kTrackers);
  std::vector<std::thread> trackers;
  for (int t = 0; t < kTrackers; ++t)
    trackers.emplace_back([&, t] {
      schedules[static_cast<std::size_t>(t)] =
          trackAtPace(trackerCodes(codes, t), warm, start, t, run, stop, failed);
    });
  while (warm.load() < kTrackers) std::this_thread::yield();
  getTrackingTableHead();  // the fold a running host's last report made
  const Clock::time_point begins = Clock::now() + kLeadIn;
  start = begins.time_since_epoch().count();
  std::this_thread::sleep_until(begins);
  if (run == Run::reporting) {
    appendReports(failed);
    f.reports = kReports;
  } else {
    std::this_thread::sleep_for(kIdleSchedule);
  }
  stop = true;
  for (std::thread& tracker : trackers) tracker.join();
  f.seconds = std::chrono::duration<double>(Clock::now() - begins).count();
  for (const Schedule& s : schedules) {
    f.own.insert(f.own.end(), s.own.begin(), s.own.end());
    f.switches += s.switches;
  }
  return !failed;
}

void BM_TrackLatency(benchmark::State& state, Run run) {
  const std::vector<std::string> codes =
      bench::registerFeatures(kReportFeatures + kTrackers * kTrackerFeatures);
  if (!trackReportedTable(codes)) {
    state.SkipWithError("tracking the reported table failed");
    PELKOTerminate(nullptr);
    return;
  }
  Figures f;
  for (auto _ : state) {
    f = Figures{};
    if (!runSchedule(codes, run, f)) {
      state.SkipWithError("a tracking call or a report failed");
      break;
    }
  }
  PELKOTerminate(nullptr);
  if (f.own.empty()) return;
  const std::vector<std::int64_t> all = corrected(f.own);
  std::sort(f.own.begin(), f.own.end());
  state.counters["own_p999_ns"] = percentile(f.own, 0.999);
  state.counters["p50_ns"] = percentile(all, 0.50);
  state.counters["p99_ns"] = percentile(all, 0.99);
  state.counters["p999_ns"] = percentile(all, 0.999);
  state.counters["max_ns"] = static_cast<double>(f.own.back());
  state.counters["calls"] = static_cast<double>(f.own.size());
  state.counters["corrected_calls"] = static_cast<double>(all.size());
  state.counters["reports"] = static_cast<double>(f.reports);
  state.counters["schedule_s"] = f.seconds;
  state.counters["voluntary_switches"] = static_cast<double>(f.switches);
}
BENCHMARK_CAPTURE(BM_TrackLatency, idle, Run::idle)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_TrackLatency, reporting, Run::reporting)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_TrackLatency, floor, Run::floor)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
