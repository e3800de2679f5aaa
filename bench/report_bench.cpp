// Throughput of reports of 1,000,000 tracked uses against fwrite of as many
// bytes into the same folder: a full report and a time-window report that
// holds half of the uses, each with a zone without daylight saving (UTC) and
// with one (Europe/Berlin; the 30 days cross its change of 29 October 2023).
// Beside them, the fixed cost of one report: a table of one use, reported in
// overwrite mode and appended to a growing file.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "bench_util.h"
#include "pelkoAPIs.h"

namespace {

constexpr int kFeatures = 100;  // x 4 interfaces x 2 operations = 800 feature nodes
constexpr long kInstances = 1'000'000;
constexpr time_t kFirstTime = 1'697'328'000;  // 2023-10-15 00:00:00 UTC
constexpr time_t kSpan = 30 * 86'400;

// The library's table holding kInstances uses, tracked in time order
// round-robin over all feature nodes; released again at the end of scope.
class TrackedMonth {
 public:
  TrackedMonth() {
    codes_ = bench::registerFeatures(kFeatures);
    std::vector<PELKOTrackRecordObject> uses = bench::roundRobinUses(codes_);
    for (long i = 0; i < kInstances; ++i) {
      PELKOTrackRecordObject& use = uses[static_cast<std::size_t>(i) % uses.size()];
      use.mTime = kFirstTime + static_cast<time_t>(i * kSpan / kInstances);
      if (PELKOTrackInstance(&use) != PELKO_SUCCESS) ok_ = false;
    }
  }
  ~TrackedMonth() { PELKOTerminate(nullptr); }
  TrackedMonth(const TrackedMonth&) = delete;
  TrackedMonth& operator=(const TrackedMonth&) = delete;
  bool ok() const { return ok_; }

 private:
  std::vector<std::string> codes_;
  bool ok_ = true;
};

// An overwrite-mode request for the report file; with `window`, only the
// first 15 days, which hold half of the uses.
struct Request {
  explicit Request(bool window) : path(bench::outputFolder() + "/UsageReport.xml") {
    args.mFormat = kPXML;
    args.mOverwrite = true;
    args.mReportPath = path.data();
    if (window) {
      args.mFromTime = kFirstTime;
      args.mToTime = kFirstTime + kSpan / 2 - 1;
    }
  }
  std::string path;
  PELKOReportArguments args{};
};

// Writes back what earlier runs left dirty in the page cache, outside the
// timing: otherwise each run pays for the write-back of the runs before it,
// and the figures depend on the order in which the benchmarks run.
void settle(benchmark::State& state) {
  state.PauseTiming();
  sync();
  state.ResumeTiming();
}

// Both sides of the comparison create a new file in each run: the file of the
// last run is removed (outside the timing, and written back with it) before
// the report or fwrite opens its path. Overwriting it instead would time the
// truncation of the last run's 120 MB together with the writing, on both
// sides, and hide how far the report is from the disk.
void startFresh(benchmark::State& state, const std::string& path) {
  state.PauseTiming();
  unlink(path.c_str());
  state.ResumeTiming();
  settle(state);
}

long long fileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

void BM_Report(benchmark::State& state, const char* zone, bool window) {
  bench::useTimeZone(zone);
  TrackedMonth month;
  Request request(window);
  if (!month.ok()) state.SkipWithError("tracking failed");
  for (auto _ : state) {
    startFresh(state, request.path);
    if (PELKOReport(&request.args) != PELKO_SUCCESS) {
      state.SkipWithError("PELKOReport failed");
      break;
    }
  }
  const long long bytes = fileSize(request.path);
  state.SetBytesProcessed(bytes * static_cast<long long>(state.iterations()));
  state.counters["report_bytes"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(BM_Report, full_UTC, "UTC", false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Report, full_Berlin, "Europe/Berlin", false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Report, window_UTC, "UTC", true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Report, window_Berlin, "Europe/Berlin", true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// fwrite of exactly the bytes of the same report (taken from one report run
// before timing starts) into a new file of the same folder, opened and closed
// as the report's file is.
void BM_Fwrite(benchmark::State& state, const char* zone, bool window) {
  std::vector<char> bytes;
  {
    bench::useTimeZone(zone);
    TrackedMonth month;
    Request request(window);
    if (!month.ok() || PELKOReport(&request.args) != PELKO_SUCCESS) {
      state.SkipWithError("report failed");
      return;
    }
    bytes.resize(static_cast<std::size_t>(fileSize(request.path)));
    FILE* in = std::fopen(request.path.c_str(), "r");
    if (in == nullptr || std::fread(bytes.data(), 1, bytes.size(), in) != bytes.size()) {
      state.SkipWithError("cannot read the report");
      if (in != nullptr) std::fclose(in);
      return;
    }
    std::fclose(in);
  }
  const std::string path = bench::outputFolder() + "/fwrite.bin";
  for (auto _ : state) {
    startFresh(state, path);
    FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() ||
        std::fclose(out) != 0) {
      state.SkipWithError("fwrite failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<long long>(bytes.size()) * static_cast<long long>(state.iterations()));
  state.counters["report_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK_CAPTURE(BM_Fwrite, full_UTC, "UTC", false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Fwrite, window_UTC, "UTC", true)->Unit(benchmark::kMillisecond)->UseRealTime();

// The fixed cost of a report: one tracked use, written again and again into
// one file, either replacing it (overwrite) or spliced onto its end (append;
// the file grows by one body per iteration).
void BM_ReportOneUse(benchmark::State& state, bool append) {
  bench::useTimeZone("UTC");
  std::vector<std::string> codes = bench::registerFeatures(1);
  PELKOTrackRecordObject use{codes[0].data(), kPGUI, kREAD, kFirstTime};
  const std::string path = bench::outputFolder() + (append ? "/OneUseAppend.xml" : "/OneUse.xml");
  std::remove(path.c_str());
  PELKOReportArguments args{};
  args.mFormat = kPXML;
  args.mAppend = append;
  args.mOverwrite = !append;
  args.mReportPath = const_cast<char*>(path.c_str());
  if (PELKOTrackInstance(&use) != PELKO_SUCCESS) state.SkipWithError("tracking failed");
  for (auto _ : state) {
    if (PELKOReport(&args) != PELKO_SUCCESS) {
      state.SkipWithError("PELKOReport failed");
      break;
    }
  }
  PELKOTerminate(nullptr);
  std::remove(path.c_str());
}
BENCHMARK_CAPTURE(BM_ReportOneUse, overwrite, false)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReportOneUse, append, true)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
