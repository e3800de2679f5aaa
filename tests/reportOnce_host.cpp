// A host that reports what collection does in a process of its own, for the
// DO_NOT_TRACK cases of reportOnce_test: the variable is read once per
// process, so every case needs a fresh one. It prints the results of one
// fixed sequence of calls, separated by spaces:
//   track  enable  track  reinitialised-track  disable
// where "enable" is PELKOSetCollection(true), "reinitialised-track" tracks
// after DO_NOT_TRACK was removed from the environment and PELKOInitialize ran
// again, and "disable" is PELKOSetCollection(false).
//
//   reportOnce_host init  initialises first, as a well-behaved host does
//   reportOnce_host lazy  never initialises: the first tracking call reads it
//   reportOnce_host late  initialises while DO_NOT_TRACK is absent and sets
//                         the value it was started with only afterwards
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pelkoAPIs.h"

namespace {

char kApp[] = "Storage Manager";
char kFeature[] = "Login";
char kCode[] = "Storage ManagerLogin";

// Registers the feature; a failure ends the host, since no result after it
// would mean anything.
void registerFeature() {
  PELKOFeatureObject feature{kFeature, kApp};
  PELKOErrorCode r = PELKORegister(&feature, nullptr);
  if (r != PELKO_SUCCESS && r != PELKO_FEATURE_ALREADY_REGISTERED) {
    std::fprintf(stderr, "registering returned %d\n", r);
    std::exit(2);
  }
}

int track() {
  PELKOTrackRecordObject use{kCode, kPGUI, kREAD, 1000};
  return PELKOTrackInstance(&use);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "init" && mode != "lazy" && mode != "late") {
    std::fprintf(stderr, "usage: %s init|lazy|late\n", argv[0]);
    return 2;
  }
  const char* given = std::getenv("DO_NOT_TRACK");
  const std::string value = given != nullptr ? given : "";
  if (mode == "late") unsetenv("DO_NOT_TRACK");
  if (mode != "lazy") PELKOInitialize(nullptr);
  if (mode == "late" && given != nullptr) setenv("DO_NOT_TRACK", value.c_str(), 1);
  registerFeature();

  const int first = track();
  const int enable = PELKOSetCollection(true);
  const int second = track();
  if (mode == "late") {
    // Initialising again reads the variable that was set meanwhile.
    PELKOInitialize(nullptr);
  } else {
    // Once read, the operator's choice holds for the life of the process.
    unsetenv("DO_NOT_TRACK");
    PELKOInitialize(nullptr);
  }
  registerFeature();
  const int third = track();
  const int disable = PELKOSetCollection(false);
  std::printf("%d %d %d %d %d\n", first, enable, second, third, disable);
  PELKOTerminate(nullptr);
  return 0;
}
