// Memory per held use at 1,000,000 uses over 800 feature nodes, everything the
// library allocates for the table included: the instance nodes, the feature
// and interface nodes, the index and whatever it keeps per thread.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "bench_util.h"
#include "pelkoAPIs.h"

namespace {

constexpr long kInstances = 1'000'000;

// Bytes the allocator has handed out and not taken back, headers and rounding
// included: the blocks of every arena (uordblks) and the blocks it maps on
// their own (hblkhd), which is where large chunks end up. Counting only
// uordblks would miss a table kept in large chunks.
double heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}

// The resident set of the process, from /proc/self/statm; 0 when unreadable.
// It also sees memory the library might map without the allocator.
double residentBytes() {
  long pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%*s %ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  return static_cast<double>(pages) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

struct Footprint {
  double heap = 0;
  double resident = 0;
};

Footprint footprint() { return Footprint{heapInUse(), residentBytes()}; }

// Tracks kInstances uses round-robin over `uses`, each at the next second.
bool trackAll(std::vector<PELKOTrackRecordObject>& uses) {
  for (long i = 0; i < kInstances; ++i) {
    PELKOTrackRecordObject& use = uses[static_cast<std::size_t>(i) % uses.size()];
    use.mTime = 1'697'328'000 + i;
    if (PELKOTrackInstance(&use) != PELKO_SUCCESS) return false;
  }
  return true;
}

// heap_bytes_per_instance: the allocator's count, taken both right after the
// uses were tracked and after getTrackingTableHead, which makes a library that
// stages uses per thread file them into the table; the larger of the two.
// resident_bytes_per_instance: the growth of the resident set over the same
// steps (free memory is returned to the system first, so that new blocks
// cost fresh pages); a cross-check of the first figure. heap_tracked,
// heap_filed, resident_tracked and resident_filed are the two steps apart.
void BM_HeapPerInstance(benchmark::State& state) {
  const std::vector<std::string> codes = bench::registerFeatures(100);
  std::vector<PELKOTrackRecordObject> uses = bench::roundRobinUses(codes);
  double heap = 0;
  double resident = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const Footprint before = footprint();
    if (!trackAll(uses)) {
      state.SkipWithError("PELKOTrackInstance failed");
      break;
    }
    const Footprint tracked = footprint();
    benchmark::DoNotOptimize(getTrackingTableHead());
    const Footprint filed = footprint();
    state.counters["heap_tracked"] = (tracked.heap - before.heap) / kInstances;
    state.counters["heap_filed"] = (filed.heap - before.heap) / kInstances;
    state.counters["resident_tracked"] = (tracked.resident - before.resident) / kInstances;
    state.counters["resident_filed"] = (filed.resident - before.resident) / kInstances;
    heap = (std::max(tracked.heap, filed.heap) - before.heap) / kInstances;
    resident = (std::max(tracked.resident, filed.resident) - before.resident) / kInstances;
    state.PauseTiming();
    cleanTrackingData();
    state.ResumeTiming();
  }
  state.counters["heap_bytes_per_instance"] = heap;
  state.counters["resident_bytes_per_instance"] = resident;
  PELKOTerminate(nullptr);
}
BENCHMARK(BM_HeapPerInstance)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
