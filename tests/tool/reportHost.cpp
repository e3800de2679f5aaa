// A small host for the tool's tests: reads commands from standard input, one
// per line, and carries them out through the library's public interface.
//   track APP FEATURE INTERFACE OP TIME   register the feature (once), track one use
//   report PATH                           append a full report
//   window PATH FROM TO                   append a time-window report
//   restart                               release everything (a new host run)
//   crash STEP                            (crash host only) end the process with SIGKILL
//                                         at file-system step STEP of the reports from now
// APP, FEATURE and PATH are hex-encoded bytes ("." for the empty text);
// INTERFACE, OP, TIME and the window bounds are decimal numbers.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "pelkoAPIs.h"

#ifdef PELKO_CRASH_HOST
// The library's test hook (the static build only): see src/reportFile.h.
extern "C" void pelkoTestCrashAtStep(long nth);
#endif

namespace {

bool crash(std::istringstream& in) {
  long step = 0;
  if (!(in >> step)) return false;
#ifdef PELKO_CRASH_HOST
  pelkoTestCrashAtStep(step);
  return true;
#else
  return false;  // the shared library has no test hooks
#endif
}

bool unhex(const std::string& token, std::string& out) {
  out.clear();
  if (token == ".") return true;
  if (token.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < token.size(); i += 2) {
    char* end = nullptr;
    std::string pair = token.substr(i, 2);
    long byte = std::strtol(pair.c_str(), &end, 16);
    if (*end != '\0' || byte == 0) return false;  // NUL cannot stand in a C string
    out += static_cast<char>(byte);
  }
  return true;
}

bool track(std::istringstream& in) {
  std::string appHex, featureHex, app, feature;
  int interface = 0, op = 0;
  long long time = 0;
  if (!(in >> appHex >> featureHex >> interface >> op >> time) || !unhex(appHex, app) ||
      !unhex(featureHex, feature))
    return false;
  PELKOFeatureObject object = {&feature[0], &app[0]};
  char* code = nullptr;
  PELKOErrorCode result = PELKORegister(&object, &code);
  if (result == PELKO_FEATURE_ALREADY_REGISTERED) result = PELKOGetFeatureCodeFromRegistrar(&object, &code);
  if (result != PELKO_SUCCESS) return false;
  PELKOTrackRecordObject use = {code, interface, op, static_cast<time_t>(time)};
  result = PELKOTrackInstance(&use);
  std::free(code);
  return result == PELKO_SUCCESS;
}

bool report(std::istringstream& in, bool window) {
  std::string pathHex, path;
  long long from = 0, to = 0;
  if (!(in >> pathHex) || !unhex(pathHex, path) || (window && !(in >> from >> to))) return false;
  PELKOReportArguments request = {};
  request.mFormat = kPXML;
  request.mAppend = true;
  request.mReportPath = &path[0];
  request.mFromTime = static_cast<time_t>(from);
  request.mToTime = static_cast<time_t>(to);
  PELKOErrorCode result = PELKOReport(&request);
  if (result != PELKO_SUCCESS) std::fprintf(stderr, "report result %d\n", static_cast<int>(result));
  return result == PELKO_SUCCESS;
}

bool perform(const std::string& line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  if (command == "track") return track(in);
  if (command == "report") return report(in, false);
  if (command == "window") return report(in, true);
  if (command == "crash") return crash(in);
  if (command == "restart") return PELKOTerminate(nullptr) == PELKO_SUCCESS && PELKOInitialize(nullptr) == 0;
  return command.empty();
}

}  // namespace

int main() {
  PELKOInitialize(nullptr);
  std::string line;
  int number = 0, status = 0;
  while (status == 0 && std::getline(std::cin, line)) {
    ++number;
    if (!perform(line)) {
      std::fprintf(stderr, "reportHost: line %d failed: %s\n", number, line.c_str());
      status = 1;
    }
  }
  PELKOTerminate(nullptr);
  return status;
}
