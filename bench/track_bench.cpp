// Cost of filing one use, against the floor loop: the least any tracker must
// do per use (find the feature by its code in a hash map, append the time).
// Uses go round-robin over every feature, 4 interfaces and 2 operations, so
// that with 10,000 features the working set is far larger than the caches.
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_util.h"
#include "pelkoAPIs.h"

namespace {

// Enough uses that every one of the 80,000 keys at 10,000 features is hit
// 50 times, while the table stays within a few hundred megabytes. Fixed, so
// that both loops run over exactly the same sequence of keys.
constexpr benchmark::IterationCount kUses = 4'000'000;
constexpr time_t kFirstTime = 1'697'328'000;  // 2023-10-15 00:00:00 UTC

void BM_FloorLoop(benchmark::State& state) {
  const std::vector<std::string> codes = bench::featureCodes(static_cast<int>(state.range(0)));
  std::unordered_map<std::string, std::vector<time_t>> uses;
  for (const std::string& code : codes) uses[code];
  std::size_t next = 0;
  time_t now = kFirstTime;
  for (auto _ : state) {
    uses.find(codes[next])->second.push_back(now++);
    if (++next == codes.size()) next = 0;
  }
  benchmark::DoNotOptimize(uses);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FloorLoop)->Arg(10)->Arg(10'000)->Iterations(kUses);

// The timed loop of both tracking benchmarks: the uses in turn from `first`
// on, each with the next time.
void trackRoundRobin(benchmark::State& state, std::vector<PELKOTrackRecordObject> uses, std::size_t first) {
  std::size_t next = first % uses.size();
  time_t now = kFirstTime;
  for (auto _ : state) {
    PELKOTrackRecordObject& use = uses[next];
    use.mTime = now++;
    if (PELKOTrackInstance(&use) != PELKO_SUCCESS) {
      state.SkipWithError("PELKOTrackInstance failed");
      break;
    }
    if (++next == uses.size()) next = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TrackInstance(benchmark::State& state) {
  const std::vector<std::string> codes = bench::registerFeatures(static_cast<int>(state.range(0)));
  trackRoundRobin(state, bench::roundRobinUses(codes), 0);
  PELKOTerminate(nullptr);
}
BENCHMARK(BM_TrackInstance)->Arg(10)->Arg(10'000)->Iterations(kUses);

// Aggregate throughput of 1, 2, 4 and 8 threads (items/s counts the uses of
// all threads together). Each thread makes kThreadUses uses.
constexpr benchmark::IterationCount kThreadUses = 500'000;
constexpr int kMaxThreads = 8;
constexpr int kThreadFeatures = 100;  // per thread, x 4 interfaces x 2 operations

// The features of thread `thread`: the thread-th block of kThreadFeatures
// codes, which no other thread tracks.
std::vector<std::string> ownFeatures(const std::vector<std::string>& codes, int thread) {
  const auto first = codes.begin() + static_cast<std::ptrdiff_t>(thread) * kThreadFeatures;
  return std::vector<std::string>(first, first + kThreadFeatures);
}

// With `shared`, every thread makes the same use (one feature, interface and
// operation), so that all of them file into one list; otherwise each thread
// goes round-robin over its own features. The registry holds the features of
// all kMaxThreads threads in every run.
void BM_TrackThreads(benchmark::State& state, bool shared) {
  if (state.thread_index() == 0) bench::registerFeatures(kMaxThreads * kThreadFeatures);
  const std::vector<std::string> codes = bench::featureCodes(kMaxThreads * kThreadFeatures);
  const std::vector<std::string> mine = ownFeatures(codes, state.thread_index());
  std::vector<PELKOTrackRecordObject> uses = bench::roundRobinUses(mine);
  if (shared) uses = {PELKOTrackRecordObject{const_cast<char*>(codes.front().c_str()), kPGUI, kREAD, 0}};
  trackRoundRobin(state, uses, 0);
  if (state.thread_index() == 0) PELKOTerminate(nullptr);
}
BENCHMARK_CAPTURE(BM_TrackThreads, distinct, false)
    ->ThreadRange(1, 8)
    ->Iterations(kThreadUses)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_TrackThreads, shared, true)->ThreadRange(1, 8)->Iterations(kThreadUses)->UseRealTime();

// The floor of tracking from several threads: each thread appends 16-byte
// records (a key and a time) to a buffer of its own, with nothing shared. The
// buffer is a ring of 1 MiB that stays in the core's cache, so the floor is the
// work per use alone: a buffer that grows makes the figure depend on whether
// the allocator hands out pages an earlier run touched (runs of the same count
// differed by up to 6 times). An append costs well under a nanosecond, so each
// thread makes 40 times the uses of a tracking run: enough that a run lasts
// milliseconds rather than the start of its threads.
struct Use16 {
  const void* key;
  time_t time;
};
static_assert(sizeof(Use16) == 16, "the floor appends 16-byte records");
constexpr std::size_t kRing = std::size_t{1} << 16;

void BM_AppendThreads(benchmark::State& state) {
  std::vector<Use16> ring(kRing);
  std::size_t next = 0;
  time_t now = kFirstTime;
  for (auto _ : state) {
    ring[next] = Use16{&ring, now++};
    next = (next + 1) & (kRing - 1);
  }
  benchmark::DoNotOptimize(ring.data());
  benchmark::ClobberMemory();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendThreads)->ThreadRange(1, 8)->Iterations(40 * kThreadUses)->UseRealTime();

}  // namespace
