#include "timeText.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace pelko {
namespace {

const char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Years whose four digits the arithmetic path writes; others take the slow one.
constexpr long long kFirstFastSecond = -30610224000LL;  // 1000-01-01T00:00:00Z
constexpr long long kLastFastSecond = 253402300799LL;   // 9999-12-31T23:59:59Z
constexpr long long kMargin = 2LL * 86400;              // beyond any UTC offset

long long floorDiv(long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's method).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  long long era = floorDiv(y, 400);
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
  z += 719468;
  long long era = floorDiv(z, 146097);
  unsigned doe = static_cast<unsigned>(z - era * 146097);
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
  out.tm_wday = static_cast<int>(weekday < 0 ? weekday + 7 : weekday);
}

long long localSeconds(const struct tm& t) {
  return daysFromCivil(t.tm_year + 1900LL, static_cast<unsigned>(t.tm_mon + 1),
                       static_cast<unsigned>(t.tm_mday)) *
             86400 +
         t.tm_hour * 3600LL + t.tm_min * 60LL + t.tm_sec;
}

bool sameFields(const struct tm& a, const struct tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
         a.tm_min == b.tm_min && a.tm_sec == b.tm_sec && a.tm_wday == b.tm_wday;
}

char* two(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// The offset of local time from UTC over [first, last], when the C library
// gives one offset at both ends and the arithmetic calendar agrees with it
// there. REQUIRES: both ends inside the four-digit years, with kMargin.
bool constantOffset(long long first, long long last, long long& offset) {
  struct tm a, b, check;
  time_t ta = static_cast<time_t>(first), tb = static_cast<time_t>(last);
  if (localtime_r(&ta, &a) == nullptr || localtime_r(&tb, &b) == nullptr) return false;
  offset = localSeconds(a) - first;
  if (localSeconds(b) - last != offset) return false;
  breakDown(first + offset, check);
  if (!sameFields(check, a)) return false;
  breakDown(last + offset, check);
  return sameFields(check, b);
}

std::size_t writeSlow(time_t t, char* out) {
  struct tm local;
  int n;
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

TimeText::TimeText() : hour_(LLONG_MIN), textDay_(LLONG_MIN) {
  tzset();
  for (Day& d : days_) d = Day{LLONG_MIN, 0, 0};
}

void TimeText::learnHour(long long hour) {
  hour_ = hour;
  fast_ = false;
  // Checked on the hour first, so that no sum below can overflow.
  if (hour < (kFirstFastSecond + kMargin) / 3600 || hour > (kLastFastSecond - kMargin) / 3600) return;
  long long offset;
  if (!constantOffset(hour * 3600, hour * 3600 + 3599, offset)) return;
  offset_ = offset;
  fast_ = true;
}

// "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n" for a four-digit year; the parts that
// only change with the day are kept from the call before.
std::size_t TimeText::writeLocal(long long local, char* out) {
  const long long day = floorDiv(local, 86400);
  if (day != textDay_) {
    struct tm t;
    breakDown(day * 86400, t);
    std::memcpy(dayText_, kDays[t.tm_wday], 3);
    dayText_[3] = ' ';
    std::memcpy(dayText_ + 4, kMonths[t.tm_mon], 3);
    dayText_[7] = ' ';
    dayText_[8] = t.tm_mday < 10 ? ' ' : static_cast<char>('0' + t.tm_mday / 10);
    dayText_[9] = static_cast<char>('0' + t.tm_mday % 10);
    dayText_[10] = ' ';
    const int year = t.tm_year + 1900;
    yearText_[0] = ' ';
    two(two(yearText_ + 1, year / 100), year % 100);
    yearText_[5] = '\n';
    textDay_ = day;
  }
  const int secs = static_cast<int>(local - day * 86400);
  std::memcpy(out, dayText_, sizeof dayText_);
  char* p = two(out + sizeof dayText_, secs / 3600);
  *p++ = ':';
  p = two(p, secs / 60 % 60);
  *p++ = ':';
  p = two(p, secs % 60);
  std::memcpy(p, yearText_, sizeof yearText_);
  return static_cast<std::size_t>(p + sizeof yearText_ - out);
}

std::size_t TimeText::format(time_t t, char* out) {
  const long long day = floorDiv(static_cast<long long>(t), 86400);
  long long secondOfDay = static_cast<long long>(t) % 86400;  // computed so that no time overflows
  if (secondOfDay < 0) secondOfDay += 86400;
  const int hourOfDay = static_cast<int>(secondOfDay / 3600);
  Day& d = days_[static_cast<std::size_t>(day) % kDaySlots];
  if (d.day != day) d = Day{day, 0, 0};
  if ((d.hours >> hourOfDay & 1u) == 0) {
    const long long hour = day * 24 + hourOfDay;
    if (hour != hour_) learnHour(hour);
    if (!fast_) return writeSlow(t, out);
    // On a day whose offset changes, the hours of the other offset stay
    // with the hourly path.
    if (d.hours != 0 && d.offset != offset_) return writeLocal(static_cast<long long>(t) + offset_, out);
    d.offset = offset_;
    d.hours |= 1u << hourOfDay;
  }
  return writeLocal(static_cast<long long>(t) + d.offset, out);
}

}  // namespace pelko
