// The time text of a report: byte for byte what ctime gives, without its
// shared buffer, and cheap for the millions of times one report may render.
#ifndef PELKO_SRC_TIME_TEXT_H
#define PELKO_SRC_TIME_TEXT_H

#include <cstddef>
#include <cstdint>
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
  // Writes the text of local seconds (UTC shifted by the offset) in a
  // four-digit year.
  std::size_t writeLocal(long long local, char* out);

  long long hour_;
  bool fast_ = false;
  long long offset_ = 0;

  // The hours learnt, kept by UTC day: reports walk each feature's uses
  // across many days, and an hour learnt once serves every later visit.
  struct Day {
    long long day;
    long long offset;     // of every hour in `hours`
    std::uint32_t hours;  // bit h: hour h of the day renders with `offset`
  };
  static constexpr std::size_t kDaySlots = 64;  // slots by UTC day number, modulo kDaySlots
  Day days_[kDaySlots];

  // "Www Mmm dd " and " yyyy\n" of the local day rendered last.
  long long textDay_;
  char dayText_[11];
  char yearText_[6];
};

}  // namespace pelko

#endif  // PELKO_SRC_TIME_TEXT_H
