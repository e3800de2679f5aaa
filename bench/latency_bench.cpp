// Latency of PELKOTrackInstance for threads that track at a fixed pace, with
// and without another thread writing reports of a table of 1,000,000 uses.
//
// Each tracker calls on a fixed schedule (one call every kPace, spinning until
// the next due time) and a call's latency runs from its DUE time to its
// return. A call that starts late because the one before it stalled counts
// that delay too, so a stall counts once for every call it held up, not once
// in all (the correction for coordinated omission: what HdrHistogram's
// expected-interval correction adds, measured directly). A thread never skips
// calls: after a stall it makes the overdue ones back to back.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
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
constexpr time_t kFirstTime = 1'697'328'000;  // 2023-10-15 00:00:00 UTC
constexpr time_t kSpan = 30 * 86'400;

constexpr int kTrackers = 4;
constexpr int kTrackerFeatures = 10;  // per tracker, its own
constexpr std::chrono::microseconds kPace{25};
constexpr int kCallsPerTracker = 120'000;  // 3 s of schedule
// Time for the threads to start and the reporter to begin its first report
// before the first call is due.
constexpr std::chrono::milliseconds kLeadIn{20};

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

// Makes kCallsPerTracker calls, the i-th due at start + i * kPace, and returns
// the latency of each in nanoseconds. Sets `failed` when a call fails.
std::vector<std::int64_t> trackAtPace(const std::vector<std::string>& mine, Clock::time_point start, Run run,
                                      std::atomic<bool>& failed) {
  std::vector<PELKOTrackRecordObject> uses = bench::roundRobinUses(mine);
  std::vector<Use16> floorUses;
  floorUses.reserve(kCallsPerTracker);
  std::vector<std::int64_t> latencies;
  latencies.reserve(kCallsPerTracker);
  std::size_t next = 0;
  for (int i = 0; i < kCallsPerTracker; ++i) {
    const Clock::time_point due = start + i * kPace;
    while (Clock::now() < due) spinPause();
    PELKOTrackRecordObject& use = uses[next];
    use.mTime = kFirstTime + i;
    if (run == Run::floor)
      floorUses.push_back(Use16{use.mFeatureCode, use.mTime});
    else if (PELKOTrackInstance(&use) != PELKO_SUCCESS)
      failed = true;
    latencies.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - due).count());
    if (++next == uses.size()) next = 0;
  }
  benchmark::DoNotOptimize(floorUses.data());
  return latencies;
}

// Writes full overwrite-mode reports back to back until `end`; counts them in
// `reports` and raises `started` before the first one.
void reportUntil(Clock::time_point end, std::atomic<bool>& started, std::atomic<int>& reports,
                 std::atomic<bool>& failed) {
  std::string path = bench::outputFolder() + "/LatencyReport.xml";
  PELKOReportArguments args{};
  args.mFormat = kPXML;
  args.mOverwrite = true;
  args.mReportPath = path.data();
  started = true;
  while (Clock::now() < end) {
    if (PELKOReport(&args) != PELKO_SUCCESS) failed = true;
    ++reports;
  }
}

// The value below which the fraction q of the sorted latencies lie.
double percentile(const std::vector<std::int64_t>& sorted, double q) {
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return static_cast<double>(sorted[std::max<std::size_t>(rank, 1) - 1]);
}

// One run of the schedule by kTrackers trackers, all with the same table of
// kReportUses uses; in the reporting run, while another thread writes reports
// of it for the whole of the schedule. The trackers' schedules are spread
// evenly over the pace, as independent callers' would be: in step, every call
// would meet three others at the lock and time their queueing instead of the
// library.
void BM_TrackLatency(benchmark::State& state, Run run) {
  const std::vector<std::string> codes =
      bench::registerFeatures(kReportFeatures + kTrackers * kTrackerFeatures);
  if (!trackReportedTable(codes)) {
    state.SkipWithError("tracking the reported table failed");
    PELKOTerminate(nullptr);
    return;
  }
  std::vector<std::int64_t> all;
  int reports = 0;
  for (auto _ : state) {
    std::atomic<bool> failed{false};
    std::atomic<bool> reporterStarted{false};
    std::atomic<int> reportCount{0};
    const Clock::time_point start = Clock::now() + kLeadIn;
    const Clock::time_point end = start + kCallsPerTracker * kPace;
    std::thread reporter;
    if (run == Run::reporting) {
      reporter =
          std::thread(reportUntil, end, std::ref(reporterStarted), std::ref(reportCount), std::ref(failed));
      while (!reporterStarted) std::this_thread::yield();
    }
    std::vector<std::vector<std::int64_t>> latencies(kTrackers);
    std::vector<std::thread> trackers;
    for (int t = 0; t < kTrackers; ++t)
      trackers.emplace_back([&, t] {
        latencies[t] = trackAtPace(trackerCodes(codes, t), start + t * kPace / kTrackers, run, failed);
      });
    for (std::thread& tracker : trackers) tracker.join();
    if (reporter.joinable()) reporter.join();
    if (failed) {
      state.SkipWithError("a tracking call or a report failed");
      break;
    }
    all.clear();
    for (const std::vector<std::int64_t>& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
    reports = reportCount;
  }
  PELKOTerminate(nullptr);
  if (all.empty()) return;
  if (run == Run::reporting && reports == 0) {
    state.SkipWithError("no report ran during the schedule");
    return;
  }
  std::sort(all.begin(), all.end());
  state.counters["p50_ns"] = percentile(all, 0.50);
  state.counters["p99_ns"] = percentile(all, 0.99);
  state.counters["p999_ns"] = percentile(all, 0.999);
  state.counters["max_ns"] = static_cast<double>(all.back());
  state.counters["calls"] = static_cast<double>(all.size());
  state.counters["reports"] = reports;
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
