// The report files of a command line with their sources and time zones.
#include "inputs.h"

#include <cstdlib>
#include <ctime>

#include "report.h"

namespace pelko_tool {

namespace {

// The TZ of the environment the tool started with, taken before any change.
struct StartingZone {
  bool set = false;
  std::string value;
  StartingZone() {
    const char* tz = std::getenv("TZ");
    set = tz != nullptr;
    if (set) value = tz;
  }
};

const StartingZone& startingZone() {
  static const StartingZone zone;
  return zone;
}

}  // namespace

void InputList::source(const char* label) {
  next_.hasSource = true;
  next_.source = label;
  dangling_ = "--source";
}

void InputList::zone(const char* name) {
  startingZone();  // taken before any zone is set
  next_.zone = name;
  dangling_ = "--tz";
}

void InputList::file(const char* path) {
  InputFile f = next_;
  f.path = path;
  if (!f.hasSource) f.source = path;
  files.push_back(f);
  dangling_ = nullptr;
}

std::string InputList::problem() const {
  if (dangling_ == nullptr) return "";
  return std::string("'") + dangling_ + "' applies to the files after it, and none follows";
}

std::string InputList::commonZone() const {
  for (const InputFile& f : files)
    if (f.zone != files.front().zone) return "";
  return files.empty() ? "" : files.front().zone;
}

bool readTimesIn(const std::string& zone) {
  const StartingZone& start = startingZone();
  if (!zone.empty()) return useTimeZone(zone);
  if (start.set ? setenv("TZ", start.value.c_str(), 1) != 0 : unsetenv("TZ") != 0) return false;
  tzset();
  return true;
}

}  // namespace pelko_tool
