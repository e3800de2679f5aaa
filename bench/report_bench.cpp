// Throughput of reports of 1,000,000 tracked uses against writing as many
// bytes with stdio: a full report and a time-window report that holds half of
// the uses, each with a zone without daylight saving (UTC) and with one
// (Europe/Berlin; the 30 days cross its change of 29 October 2023). Each runs
// on two file systems: tmpfs, where no device hides the cost of formatting,
// and the disk of the output folder, where a report ends synced. The floors
// are fwrite of the same bytes into a new file on the same file system and,
// on the disk, fwrite followed by fdatasync (the least a durable report does).
// Beside them, the fixed cost of one report: a table of one use, reported in
// overwrite mode and appended to a growing file.
#include <benchmark/benchmark.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <stdexcept>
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

// Where the files of a run go: the benchmarks' output folder (a disk when
// run by scripts/bench), or a tmpfs folder ($PELKO_BENCH_TMPFS_DIR, or a fresh
// one under /dev/shm) that is checked to be tmpfs.
enum class Place { kTmpfs, kDisk };

// A folder made here goes again when the process ends; each benchmark
// removes its own files.
struct MadeFolder {
  std::string path;
  ~MadeFolder() {
    if (!path.empty()) rmdir(path.c_str());
  }
};

const std::string& tmpfsFolder() {
  static MadeFolder made;
  static const std::string folder = [] {
    std::string dir;
    if (const char* given = std::getenv("PELKO_BENCH_TMPFS_DIR")) {
      dir = given;
      mkdir(dir.c_str(), 0700);
    } else {
      std::string pattern = "/dev/shm/pelko-bench-XXXXXX";
      if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder in /dev/shm");
      dir = made.path = pattern;
    }
    struct statfs fs;
    if (statfs(dir.c_str(), &fs) != 0 || fs.f_type != TMPFS_MAGIC)
      throw std::runtime_error(dir + " is not on tmpfs");
    return dir;
  }();
  return folder;
}

std::string folderOf(Place place) { return place == Place::kTmpfs ? tmpfsFolder() : bench::outputFolder(); }

// An overwrite-mode request for the report file; with `window`, only the
// first 15 days, which hold half of the uses.
struct Request {
  Request(bool window, Place place) : path(folderOf(place) + "/UsageReport.xml") {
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

void BM_Report(benchmark::State& state, const char* zone, bool window, Place place) {
  bench::useTimeZone(zone);
  TrackedMonth month;
  Request request(window, place);
  if (!month.ok()) state.SkipWithError("tracking failed");
  for (auto _ : state) {
    startFresh(state, request.path);
    if (PELKOReport(&request.args) != PELKO_SUCCESS) {
      state.SkipWithError("PELKOReport failed");
      break;
    }
  }
  const long long bytes = fileSize(request.path);
  unlink(request.path.c_str());
  state.SetBytesProcessed(bytes * static_cast<long long>(state.iterations()));
  state.counters["report_bytes"] = static_cast<double>(bytes);
}

// The bytes of one report of the shape, in UTC (every zone gives as many:
// the time text has a fixed width), made once per process.
const std::vector<char>* reportBytes(bool window) {
  static std::map<bool, std::vector<char>> made;
  auto found = made.find(window);
  if (found != made.end()) return &found->second;
  bench::useTimeZone("UTC");
  TrackedMonth month;
  Request request(window, Place::kTmpfs);
  if (!month.ok() || PELKOReport(&request.args) != PELKO_SUCCESS) return nullptr;
  std::vector<char> bytes(static_cast<std::size_t>(fileSize(request.path)));
  FILE* in = std::fopen(request.path.c_str(), "r");
  bool read = in != nullptr && std::fread(bytes.data(), 1, bytes.size(), in) == bytes.size();
  if (in != nullptr) std::fclose(in);
  unlink(request.path.c_str());
  return read ? &made.emplace(window, std::move(bytes)).first->second : nullptr;
}

// fwrite of exactly the bytes of the same report into a new file of the same
// folder, opened and closed as the report's file is; with `durable`, synced
// with fdatasync before it is closed.
void BM_Fwrite(benchmark::State& state, bool window, Place place, bool durable) {
  const std::vector<char>* bytes = reportBytes(window);
  if (bytes == nullptr) {
    state.SkipWithError("report failed");
    return;
  }
  const std::string path = folderOf(place) + "/fwrite.bin";
  for (auto _ : state) {
    startFresh(state, path);
    FILE* out = std::fopen(path.c_str(), "w");
    bool ok = out != nullptr && std::fwrite(bytes->data(), 1, bytes->size(), out) == bytes->size();
    if (ok && durable) ok = std::fflush(out) == 0 && fdatasync(fileno(out)) == 0;
    if (out != nullptr && std::fclose(out) != 0) ok = false;
    if (!ok) {
      state.SkipWithError("fwrite failed");
      break;
    }
  }
  unlink(path.c_str());
  state.SetBytesProcessed(static_cast<long long>(bytes->size()) * static_cast<long long>(state.iterations()));
  state.counters["report_bytes"] = static_cast<double>(bytes->size());
}

// Every shape, zone and file system; the fwrite floors of every shape and
// file system, and the durable floor on the disk. Names as bench/ratios.py
// reads them.
struct ReportCase {
  const char* name;
  const char* zone;
  bool window;
  Place place;
};
constexpr ReportCase kReportCases[] = {
    {"full_UTC_tmpfs", "UTC", false, Place::kTmpfs},
    {"full_Berlin_tmpfs", "Europe/Berlin", false, Place::kTmpfs},
    {"window_UTC_tmpfs", "UTC", true, Place::kTmpfs},
    {"window_Berlin_tmpfs", "Europe/Berlin", true, Place::kTmpfs},
    {"full_UTC_disk", "UTC", false, Place::kDisk},
    {"full_Berlin_disk", "Europe/Berlin", false, Place::kDisk},
    {"window_UTC_disk", "UTC", true, Place::kDisk},
    {"window_Berlin_disk", "Europe/Berlin", true, Place::kDisk},
};

struct FwriteCase {
  const char* name;
  bool window;
  Place place;
  bool durable;
};
constexpr FwriteCase kFwriteCases[] = {
    {"full_tmpfs", false, Place::kTmpfs, false},        {"window_tmpfs", true, Place::kTmpfs, false},
    {"full_disk", false, Place::kDisk, false},          {"window_disk", true, Place::kDisk, false},
    {"full_disk_fdatasync", false, Place::kDisk, true}, {"window_disk_fdatasync", true, Place::kDisk, true},
};

const bool kRegistered = [] {
  for (const ReportCase& c : kReportCases)
    benchmark::RegisterBenchmark((std::string("BM_Report/") + c.name).c_str(), BM_Report, c.zone, c.window,
                                 c.place)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  for (const FwriteCase& c : kFwriteCases)
    benchmark::RegisterBenchmark((std::string("BM_Fwrite/") + c.name).c_str(), BM_Fwrite, c.window, c.place,
                                 c.durable)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  return true;
}();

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
