/*
 * Builds the feature codes, registrations and track records that the benchmarks feed to the
 * library. featureCodes and registerFeatures derive names from the same index, so a benchmark
 * thread can recompute codes registered elsewhere. The output folder is chosen once per process.
 */
#include "bench_util.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace bench {

namespace {

const char* const kApps[] = {"StorageManager", "NetworkConsole", "BackupAgent", "PowerPanel", "EventViewer"};

std::string featureName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "Feature%05d", i);
  return name;
}

}  // namespace

std::vector<std::string> featureCodes(int count) {
  std::vector<std::string> codes;
  codes.reserve(static_cast<std::size_t>(count));
  // Index 7 gives "BackupAgentFeature00007"; the modulus must match the length of kApps.
  for (int i = 0; i < count; ++i) codes.push_back(kApps[i % 5] + featureName(i));
  return codes;
}

std::vector<std::string> registerFeatures(int count) {
  PELKOInitialize(nullptr);
  for (int i = 0; i < count; ++i) {
    std::string app = kApps[i % 5];
    std::string feature = featureName(i);
    // Field order is feature then application, the reverse of their order in the code.
    PELKOFeatureObject object{feature.data(), app.data()};
    if (PELKORegister(&object, nullptr) != PELKO_SUCCESS) throw std::runtime_error("registration failed");
  }
  return featureCodes(count);
}

std::vector<PELKOTrackRecordObject> roundRobinUses(const std::vector<std::string>& codes) {
  std::vector<PELKOTrackRecordObject> uses;
  uses.reserve(codes.size() * kInterfaces * kOperations);
  // With 100 codes, record 100 returns to the first code with interface 1, and record 400 starts
  // operation 1.
  for (int op = 0; op < kOperations; ++op)
    for (int in = 0; in < kInterfaces; ++in)
      for (const std::string& code : codes)
        uses.push_back(PELKOTrackRecordObject{const_cast<char*>(code.c_str()), in, op, 0});
  return uses;
}

const std::string& outputFolder() {
  static const std::string folder = [] {
    if (const char* dir = std::getenv("PELKO_BENCH_DIR")) {
      std::filesystem::create_directories(dir);
      return std::string(dir);
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "pelko-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern then holds the real path.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    return pattern;
  }();
  return folder;
}

void useTimeZone(const char* zone) {
  setenv("TZ", zone, 1);
  // Makes the C library reread TZ.
  tzset();
}

}  // namespace bench
