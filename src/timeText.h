// The time text of a report: byte for byte what ctime gives, without its
// shared buffer, and cheap for the millions of times one report may render.
#ifndef PELKO_SRC_TIME_TEXT_H
#define PELKO_SRC_TIME_TEXT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace pelko {

class TimeText {
 public:
  static constexpr std::size_t kMaxLength = 64;
  static_assert(kMaxLength >= 32, "the fast path copies 32 bytes");

  // Reads the process's time zone afresh, as ctime does on every call.
  // Throws std::bad_alloc.
  TimeText();
  ~TimeText();
  TimeText(const TimeText&) = delete;
  TimeText& operator=(const TimeText&) = delete;

  // Writes the text of t, newline included, to out (kMaxLength bytes, all of
  // which it may overwrite) and returns its length. A time local time cannot
  // express is written as its decimal count of seconds and the newline.
  std::size_t format(time_t t, char* out) {
    const long long s = static_cast<long long>(t);
    if (s < kFirstFastSecond + kMargin || s > kLastFastSecond - kMargin) return formatSlow(t, out);
    // Counted from the first fast second, which starts a UTC day: unsigned
    // division by constants, and no rounding towards zero to correct.
    const auto since = static_cast<unsigned long long>(s - kFirstFastSecond);
    const auto hour = static_cast<std::uint32_t>(since / 3600);  // 9,000 years of hours fit
    const auto second = static_cast<unsigned>(since - hour * 3600ULL);
    const HourText& h = hourTexts_[hour % kHourSlots];
    if (h.key != hour + 1) return formatNewHour(t, out);
    std::memcpy(out, &h, sizeof h);
    const unsigned minute = second / 60;
    std::memcpy(out + kMinuteAt, kPairs[minute], 2);
    std::memcpy(out + kMinuteAt + 3, kPairs[second - minute * 60], 2);
    return kFastLength;
  }

 private:
  // Years whose four digits the arithmetic path writes; others take the slow
  // one. The first fast second starts a UTC day.
  static constexpr long long kFirstFastSecond = -30610224000LL;  // 1000-01-01T00:00:00Z
  static constexpr long long kLastFastSecond = 253402300799LL;   // 9999-12-31T23:59:59Z
  static constexpr long long kMargin = 2LL * 86400;              // beyond any UTC offset

  // Local time is UTC shifted by an offset that changes only at zone
  // transitions. The offset of one UTC hour is taken from the C library at
  // both ends of the hour; when they agree, and the shifted calendar matches
  // the library's at both ends, the whole hour is rendered by arithmetic.
  void learnHour(long long hour);
  // The offset of the UTC hour of t (inside the fast range) when the hour is
  // rendered by arithmetic.
  bool fastOffset(unsigned long long since, time_t t, long long& offset);
  // The text of a time whose UTC hour has no text yet; keeps the text for
  // the hour when its local hour is a whole clock hour.
  std::size_t formatNewHour(time_t t, char* out);
  std::size_t formatSlow(time_t t, char* out);
  // Writes the text of local seconds (UTC shifted by the offset, counted from
  // the first fast second) in a four-digit year.
  std::size_t writeLocal(unsigned long long local, char* out);
  std::size_t writeNewDay(unsigned long long local, char* out);

  long long hour_;
  bool fast_ = false;
  long long offset_ = 0;

  // The hours learnt, kept by UTC day: reports walk each feature's uses
  // across many days, and an hour learnt once serves every later visit.
  struct Day {
    unsigned long long day;  // since the first fast second
    long long offset;        // of every hour in `hours`
    std::uint32_t hours;     // bit h: hour h of the day renders with `offset`
  };
  static constexpr std::size_t kDaySlots = 64;  // slots by day number, modulo kDaySlots
  Day days_[kDaySlots];

  // The text of a local day, "Www Mmm dd hh:mm:ss yyyy\n" with the clock left
  // to fill in, kept by local day as the hours are.
  static constexpr std::size_t kFastLength = 25;
  static constexpr std::size_t kClockAt = 11;
  static constexpr std::size_t kMinuteAt = 14;
  struct DayText {
    unsigned long long day;  // local, since the first fast second
    char text[32];           // copied whole: kFastLength bytes and padding
  };
  DayText dayTexts_[kDaySlots];

  // The text of each UTC hour met whose offset is whole hours, with its
  // minutes and seconds to fill in: one lookup and two pairs of digits per
  // time. Kept by hour, in kHourSlots slots (85 days, 64 KiB: on the heap,
  // since reports run on the host's threads, whose stacks may be small).
  struct HourText {
    char text[28];      // kFastLength bytes and padding
    std::uint32_t key;  // the hour plus one; 0 for none
  };
  static_assert(sizeof(HourText) == 32, "an hour's text is copied whole");
  static constexpr std::size_t kHourSlots = 2048;
  HourText* hourTexts_;

  // "00" to "59".
  static const char kPairs[60][2];
};

}  // namespace pelko

#endif  // PELKO_SRC_TIME_TEXT_H
