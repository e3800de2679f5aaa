// The time text of a report: byte for byte what ctime gives, without its
// shared buffer, and cheap for the millions of times one report may render.
#ifndef PELKO_SRC_TIME_TEXT_H
#define PELKO_SRC_TIME_TEXT_H

#include <cstddef>
#include <ctime>

namespace pelko {

class TimeText {
 public:
  static constexpr std::size_t kMaxLength = 64;

  // Reads the process's time zone afresh, as ctime does on every call.
  TimeText();

  // Writes the text of t, newline included, to out (kMaxLength bytes) and
  // returns its length. A time local time cannot express is written as its
  // decimal count of seconds and the newline.
  std::size_t format(time_t t, char* out);

 private:
  // Local time is UTC shifted by an offset that changes only at zone
  // transitions. The offset of one UTC hour is taken from the C library at
  // both ends of the hour; when they agree, and the shifted calendar matches
  // the library's at both ends, the whole hour is rendered by arithmetic.
  void learnHour(long long hour);

  long long hour_;
  bool fast_ = false;
  long long offset_ = 0;
};

}  // namespace pelko

#endif  // PELKO_SRC_TIME_TEXT_H
