// Reading the time texts of a report (timeReader.cpp).
#ifndef PELKO_TOOL_TIME_READER_H
#define PELKO_TOOL_TIME_READER_H

#include <climits>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace pelko_tool {

// Reads time texts with a cache per local hour: mktime costs far more than
// the rest of a use, and a report holds many uses per hour. An hour is cached
// only when it is plain (no clock change inside it, not repeated, not
// skipped); other times go to mktime one by one, as parseTimeText does.
class TimeReader {
 public:
  // The seconds of a time text, as parseTimeText reads it; false when it is
  // none.
  bool read(const std::string& text, std::int64_t& out);

 private:
  static constexpr std::int64_t kNotPlain = INT64_MIN;

  std::unordered_map<std::string, std::int64_t> hours_;
  std::string hour_;  // the text of the hour being looked up
};

}  // namespace pelko_tool

#endif  // PELKO_TOOL_TIME_READER_H
