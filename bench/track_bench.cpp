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

// Every thread tracks round-robin over the same 100 features; items/s is the
// throughput of all threads together.
void BM_TrackThreads(benchmark::State& state) {
  constexpr int kSharedFeatures = 100;
  if (state.thread_index() == 0) bench::registerFeatures(kSharedFeatures);
  const std::vector<std::string> codes = bench::featureCodes(kSharedFeatures);
  trackRoundRobin(state, bench::roundRobinUses(codes), static_cast<std::size_t>(state.thread_index()) * 97);
  if (state.thread_index() == 0) PELKOTerminate(nullptr);
}
BENCHMARK(BM_TrackThreads)->Threads(1)->Threads(8)->Iterations(500'000)->UseRealTime();

}  // namespace
