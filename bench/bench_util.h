// Shared set-up of the benchmarks: registered features, the uses that are
// tracked round-robin over them, the folder report files go to, and the time
// zone.
#ifndef PELKO_BENCH_UTIL_H
#define PELKO_BENCH_UTIL_H

#include <ctime>
#include <string>
#include <vector>

#include "pelkoAPIs.h"

namespace bench {

constexpr int kInterfaces = 4;  // GUI, CLI, SNMP, WMI
constexpr int kOperations = 2;  // read, write

// The feature codes of `count` features of a handful of applications, in
// registration order. Codes are about as long as real ones (20-odd bytes).
std::vector<std::string> featureCodes(int count);

// Initialises the library and registers the features of featureCodes(count).
// Returns their codes.
std::vector<std::string> registerFeatures(int count);

// One record per key (feature, interface, operation), ordered so that walking
// the vector round-robin spreads consecutive uses over all features first,
// then over interfaces, then over operations. The records point into `codes`.
std::vector<PELKOTrackRecordObject> roundRobinUses(const std::vector<std::string>& codes);

// The folder that report and fwrite benchmarks write into: $PELKO_BENCH_DIR,
// or a fresh folder under the system's temporary folder, made once.
const std::string& outputFolder();

// Selects a time zone for this process, as the TZ variable would.
void useTimeZone(const char* zone);

}  // namespace bench

#endif  // PELKO_BENCH_UTIL_H
