// Heap bytes per tracked use, everything the library allocates for the
// table included, at 1,000,000 uses over 800 feature nodes.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <ctime>
#include <string>
#include <vector>

#include "bench_util.h"
#include "pelkoAPIs.h"

namespace {

constexpr long kInstances = 1'000'000;

void BM_HeapPerInstance(benchmark::State& state) {
  const std::vector<std::string> codes = bench::registerFeatures(100);
  std::vector<PELKOTrackRecordObject> uses = bench::roundRobinUses(codes);
  double perInstance = 0;
  for (auto _ : state) {
    const std::size_t before = mallinfo2().uordblks;
    for (long i = 0; i < kInstances; ++i) {
      PELKOTrackRecordObject& use = uses[static_cast<std::size_t>(i) % uses.size()];
      use.mTime = 1'697'328'000 + i;
      if (PELKOTrackInstance(&use) != PELKO_SUCCESS) state.SkipWithError("PELKOTrackInstance failed");
    }
    const std::size_t after = mallinfo2().uordblks;
    perInstance = static_cast<double>(after - before) / kInstances;
    state.PauseTiming();
    cleanTrackingData();
    state.ResumeTiming();
  }
  state.counters["heap_bytes_per_instance"] = perInstance;
  PELKOTerminate(nullptr);
}
BENCHMARK(BM_HeapPerInstance)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
