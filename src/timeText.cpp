/*
 * Writes a time_t as local-time text in the layout of ctime, such as "Thu Jan  1 00:00:00 1970"
 * and a newline, mostly from cached pieces. formatNewHour gets the UTC offset from fastOffset,
 * which goes through learnHour to localtime_r only when its day slot has no answer; writeLocal
 * then puts the clock into the cached text of that local day. Times without a proven constant
 * offset go to writeSlow. The caches are members changed without a lock, so threads must not use
 * one object at once.
 */
#include "timeText.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "alloc.h"

namespace pelko {
namespace {

const char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Rounds down where C++ division truncates towards zero: floorDiv(-1, 86400) is -1, so the second
// before the epoch falls in day -1.
long long floorDiv(long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's method).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  // January and February count as the end of the year before, which puts the leap day last in a
  // year that starts in March.
  y -= m <= 2;
  long long era = floorDiv(y, 400);
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The inverse of daysFromCivil. Day 0 becomes 719468: era 4, day 135080 of the era, year 369 of
// it, day 306 of the March year, hence 1 January 1970.
void civilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
  z += 719468;
  long long era = floorDiv(z, 146097);
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days before the division: day 1460, the leap day that ends the
  // fourth year, gives 1459 / 365 = 3, not 4.
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long long>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Calendar fields of local seconds (seconds since the epoch, local clock).
void breakDown(long long local, struct tm& out) {
  long long days = floorDiv(local, 86400);
  long long secs = local - days * 86400;
  long long y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  out.tm_year = static_cast<int>(y - 1900);
  out.tm_mon = static_cast<int>(m - 1);
  out.tm_mday = static_cast<int>(d);
  out.tm_hour = static_cast<int>(secs / 3600);
  out.tm_min = static_cast<int>(secs / 60 % 60);
  out.tm_sec = static_cast<int>(secs % 60);
  long long weekday = (days + 4) % 7;  // 1970-01-01 was a Thursday
  // The remainder takes the sign of the dividend: day -5 gives -1, which becomes 6, a Saturday.
  out.tm_wday = static_cast<int>(weekday < 0 ? weekday + 7 : weekday);
}

// Reads the fields as if they were UTC, so the result minus the true time is the zone's offset.
long long localSeconds(const struct tm& t) {
  return daysFromCivil(t.tm_year + 1900LL, static_cast<unsigned>(t.tm_mon + 1),
                       static_cast<unsigned>(t.tm_mday)) *
             86400 +
         t.tm_hour * 3600LL + t.tm_min * 60LL + t.tm_sec;
}

// Compares just the fields that breakDown sets; the others are uninitialised in its result.
bool sameFields(const struct tm& a, const struct tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
         a.tm_min == b.tm_min && a.tm_sec == b.tm_sec && a.tm_wday == b.tm_wday;
}

// The offset of local time from UTC over [first, last], when the C library
// gives one offset at both ends and the arithmetic calendar agrees with it
// there. REQUIRES: both ends inside the four-digit years, with a margin of
// two days.
bool constantOffset(long long first, long long last, long long& offset) {
  struct tm a, b, check;
  time_t ta = static_cast<time_t>(first), tb = static_cast<time_t>(last);
  if (localtime_r(&ta, &a) == nullptr || localtime_r(&tb, &b) == nullptr) return false;
  offset = localSeconds(a) - first;
  if (localSeconds(b) - last != offset) return false;
  // Going back from seconds to fields catches clocks that days of 86400 seconds cannot express: a
  // tm_sec of 60 comes back as 0 and is refused.
  breakDown(first + offset, check);
  if (!sameFields(check, a)) return false;
  breakDown(last + offset, check);
  return sameFields(check, b);
}

std::size_t writeSlow(time_t t, char* out) {
  struct tm local;
  int n;
  // Without the second test, 1900 + tm_year below could overflow an int. Such times are written as
  // a plain number of seconds.
  if (localtime_r(&t, &local) == nullptr || local.tm_year > INT_MAX - 1900) {
    n = std::snprintf(out, TimeText::kMaxLength, "%lld\n", static_cast<long long>(t));
  } else {
    const char* day = local.tm_wday >= 0 && local.tm_wday < 7 ? kDays[local.tm_wday] : "???";
    const char* month = local.tm_mon >= 0 && local.tm_mon < 12 ? kMonths[local.tm_mon] : "???";
    n = std::snprintf(out, TimeText::kMaxLength, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", day, month,
                      local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, 1900 + local.tm_year);
  }
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

}  // namespace

const char TimeText::kPairs[60][2] = {
    {'0', '0'}, {'0', '1'}, {'0', '2'}, {'0', '3'}, {'0', '4'}, {'0', '5'}, {'0', '6'}, {'0', '7'},
    {'0', '8'}, {'0', '9'}, {'1', '0'}, {'1', '1'}, {'1', '2'}, {'1', '3'}, {'1', '4'}, {'1', '5'},
    {'1', '6'}, {'1', '7'}, {'1', '8'}, {'1', '9'}, {'2', '0'}, {'2', '1'}, {'2', '2'}, {'2', '3'},
    {'2', '4'}, {'2', '5'}, {'2', '6'}, {'2', '7'}, {'2', '8'}, {'2', '9'}, {'3', '0'}, {'3', '1'},
    {'3', '2'}, {'3', '3'}, {'3', '4'}, {'3', '5'}, {'3', '6'}, {'3', '7'}, {'3', '8'}, {'3', '9'},
    {'4', '0'}, {'4', '1'}, {'4', '2'}, {'4', '3'}, {'4', '4'}, {'4', '5'}, {'4', '6'}, {'4', '7'},
    {'4', '8'}, {'4', '9'}, {'5', '0'}, {'5', '1'}, {'5', '2'}, {'5', '3'}, {'5', '4'}, {'5', '5'},
    {'5', '6'}, {'5', '7'}, {'5', '8'}, {'5', '9'}};

// LLONG_MIN is an hour that no time_t yields, so the first lookup cannot match hour_ by accident.
TimeText::TimeText()
    : hour_(LLONG_MIN), hourTexts_(static_cast<HourText*>(allocateZeroed(kHourSlots, sizeof(HourText)))) {
  if (hourTexts_ == nullptr) throw std::bad_alloc();
  // POSIX does not require localtime_r to read the TZ setting, so it is read here first.
  tzset();
  for (Day& d : days_) d = Day{ULLONG_MAX, 0, 0};
  for (DayText& d : dayTexts_) d = DayText{ULLONG_MAX, {}};
}

TimeText::~TimeText() { std::free(hourTexts_); }

// The hour is recorded before the checks, so a failure is remembered too and fastOffset does not
// ask again while the same hour lasts.
void TimeText::learnHour(long long hour) {
  hour_ = hour;
  fast_ = false;
  long long offset;
  if (!constantOffset(hour * 3600, hour * 3600 + 3599, offset)) return;
  if (offset <= -kMargin || offset >= kMargin) return;  // local seconds would leave the fast range
  offset_ = offset;
  fast_ = true;
}

std::size_t TimeText::formatSlow(time_t t, char* out) { return writeSlow(t, out); }

// `since` is t counted from kFirstFastSecond. Bit n of a day's `hours` says that UTC hour n is
// known to have that day's offset: 90000 is day 1, bit 1.
bool TimeText::fastOffset(unsigned long long since, time_t t, long long& offset) {
  const unsigned long long day = since / 86400;
  const auto hourOfDay = static_cast<unsigned>(since % 86400 / 3600);
  Day& d = days_[day % kDaySlots];
  if (d.day == day && (d.hours >> hourOfDay & 1u) != 0) {
    offset = d.offset;
    return true;
  }
  const long long hour = floorDiv(static_cast<long long>(t), 3600);
  if (hour != hour_) learnHour(hour);
  if (!fast_) return false;
  // Days that share a slot evict each other; clearing the bits keeps the old day's offset from
  // being used for the new one.
  if (d.day != day) d = Day{day, 0, 0};
  // On a day whose offset changes, the hours of the other offset are learnt
  // again when they come back.
  if (d.hours == 0 || d.offset == offset_) {
    d.offset = offset_;
    d.hours |= 1u << hourOfDay;
  }
  offset = offset_;
  return true;
}

// REQUIRES: t inside the fast range, with its margin.
std::size_t TimeText::formatNewHour(time_t t, char* out) {
  const auto since = static_cast<unsigned long long>(static_cast<long long>(t) - kFirstFastSecond);
  long long offset;
  if (!fastOffset(since, t, offset)) return writeSlow(t, out);
  // A negative offset wraps when made unsigned, and the sum wraps back: 7200 with -3600 gives
  // 3600. The margin keeps the true sum from going below zero.
  const std::size_t n = writeLocal(since + static_cast<unsigned long long>(offset), out);
  // With a whole-hour offset a UTC hour lies within one local hour, so date and hour digits hold
  // throughout. With 19800 (5 h 30 min) it would straddle two. The stored minutes and seconds are
  // those of this t only.
  if (offset % 3600 == 0) {
    const auto hour = static_cast<std::uint32_t>(since / 3600);
    HourText& h = hourTexts_[hour % kHourSlots];
    std::memcpy(h.text, out, kFastLength);
    // Hour 0 gets key 1, which keeps it apart from a slot still zeroed by the constructor.
    h.key = hour + 1;
  }
  return n;
}

std::size_t TimeText::writeLocal(unsigned long long local, char* out) {
  const unsigned long long day = local / 86400;
  const auto secs = static_cast<unsigned>(local % 86400);
  const DayText& text = dayTexts_[day % kDaySlots];
  // writeNewDay fills the slot and calls back here, where the day then matches.
  if (text.day != day) return writeNewDay(local, out);
  std::memcpy(out, text.text, sizeof text.text);
  // Second 3725 gives 62 minutes and 1 hour, then 62 - 60 = 2 and 3725 - 3720 = 5, written
  // 01:02:05.
  const unsigned minutes = secs / 60;
  const unsigned hours = minutes / 60;
  std::memcpy(out + kClockAt, kPairs[hours], 2);
  std::memcpy(out + kClockAt + 3, kPairs[minutes - hours * 60], 2);
  std::memcpy(out + kClockAt + 6, kPairs[secs - minutes * 60], 2);
  return kFastLength;
}

// Makes the text of the local day of `local`, then writes its time.
std::size_t TimeText::writeNewDay(unsigned long long local, char* out) {
  const unsigned long long day = local / 86400;
  struct tm t;
  // The start of the day gives the date only if kFirstFastSecond is itself a midnight, a whole
  // number of days from the epoch.
  breakDown(static_cast<long long>(day * 86400) + kFirstFastSecond, t);
  DayText& text = dayTexts_[day % kDaySlots];
  const int year = t.tm_year + 1900;
  char* p = text.text;
  std::memcpy(p, kDays[t.tm_wday], 3);
  p[3] = ' ';
  std::memcpy(p + 4, kMonths[t.tm_mon], 3);
  p[7] = ' ';
  p[8] = t.tm_mday < 10 ? ' ' : static_cast<char>('0' + t.tm_mday / 10);
  p[9] = static_cast<char>('0' + t.tm_mday % 10);
  std::memcpy(p + 10, " 00:00:00 ", 10);
  p[20] = static_cast<char>('0' + year / 1000);
  p[21] = static_cast<char>('0' + year / 100 % 10);
  p[22] = static_cast<char>('0' + year / 10 % 10);
  p[23] = static_cast<char>('0' + year % 10);
  p[24] = '\n';
  // Must be set before writeLocal is called, or the two methods would call each other without end.
  text.day = day;
  return writeLocal(local, out);
}

}  // namespace pelko
