// The report files of a command line, each with the --source and --tz that
// stand before it.
#ifndef PELKO_TOOL_INPUTS_H
#define PELKO_TOOL_INPUTS_H

#include <string>
#include <vector>

namespace pelko_tool {

struct InputFile {
  std::string path;
  bool hasSource = false;
  std::string source;  // the --source before it; the path as given when there is none
  std::string zone;    // the --tz before it; empty: the zone the tool started in
};

// Collects the files in command-line order: a --source or --tz applies to
// every file after it until the next one of its kind.
class InputList {
 public:
  void source(const char* label);
  void zone(const char* name);
  void file(const char* path);

  // The usage problem of the command line, or "" when there is none: a
  // --source or --tz with no file after it.
  std::string problem() const;

  // The zone every file is read in, or "" when they differ or none was given.
  std::string commonZone() const;

  std::vector<InputFile> files;

 private:
  InputFile next_;
  const char* dangling_ = nullptr;  // the option given after the last file
};

// Makes `zone` the zone of local times, or, for "", the zone of the TZ the
// tool started with. False when `zone` is no zone (see useTimeZone).
bool readTimesIn(const std::string& zone);

}  // namespace pelko_tool

#endif  // PELKO_TOOL_INPUTS_H
