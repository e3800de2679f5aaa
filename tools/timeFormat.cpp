// Report time texts and the local times the tool prints.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "report.h"
#include "tool.h"

namespace pelko_tool {
namespace {

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

template <std::size_t N>
int indexOf(const char* const (&names)[N], const char* name) {
  for (std::size_t i = 0; i < N; ++i)
    if (std::strcmp(names[i], name) == 0) return static_cast<int>(i);
  return -1;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string trimmed(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The offset from UTC of local time at `t`, when local time can tell it.
bool offsetAt(std::int64_t t, long& offset) {
  struct tm fields;
  const auto value = static_cast<time_t>(t);
  if (static_cast<std::int64_t>(value) != t || localtime_r(&value, &fields) == nullptr) return false;
  offset = fields.tm_gmtoff;
  return true;
}

// The time at which local time reads `clock` (the clock time's fields read
// as UTC), by a rule of its own rather than mktime's: in an hour that repeats
// when clocks go back, mktime picks one of the two times by the offset of the
// time it read before, in any thread, so that a text would read one way or
// the other by what stands before it. Here it is the earlier of the two, and
// a clock time that a change skips reads with the offset before the change.
// `t` is mktime's reading and `near` the offset at it; `t` is kept when local
// time cannot tell the offsets either side.
std::int64_t settledSeconds(std::int64_t clock, std::int64_t t, long near) {
  // Beyond any offset: the zone's offsets either side of the clock time.
  constexpr std::int64_t kTwoDays = std::int64_t{2} * 86400;
  long before = 0, after = 0;
  if (clock < INT64_MIN + kTwoDays || clock > INT64_MAX - kTwoDays || !offsetAt(clock - kTwoDays, before) ||
      !offsetAt(clock + kTwoDays, after))
    return t;
  const long offsets[] = {near, before, after};
  bool found = false;
  std::int64_t best = t;
  for (std::size_t i = 0; i < 3; ++i) {
    const long offset = offsets[i];
    if ((i >= 1 && offset == offsets[0]) || (i == 2 && offset == offsets[1])) continue;  // tried
    const std::int64_t candidate = clock - offset;
    long actual = 0;
    // mktime's reading holds when its offset gives the clock time back.
    const bool holds = candidate == t || (offsetAt(candidate, actual) && actual == offset);
    if (holds && (!found || candidate < best)) {
      best = candidate;
      found = true;
    }
  }
  return found ? best : clock - before;
}

// The seconds of a clock time in the process's time zone (struct tm's
// fields: years since 1900, months from 0); mktime finds whether summer time
// applies (settledSeconds decides where mktime's choice would follow the
// times read before). False when mktime cannot tell the time.
bool localSeconds(int year, int month, int day, int hour, int minute, int second, std::int64_t& out) {
  struct tm fields = {};
  fields.tm_year = year;
  fields.tm_mon = month;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  struct tm clockFields = fields;
  fields.tm_isdst = -1;
  errno = 0;
  time_t t = mktime(&fields);
  if (t == static_cast<time_t>(-1) && errno != 0) return false;
  out = static_cast<std::int64_t>(t);
  errno = 0;
  const time_t clock = timegm(&clockFields);
  if (clock == static_cast<time_t>(-1) && errno != 0) return true;
  out = settledSeconds(static_cast<std::int64_t>(clock), out, fields.tm_gmtoff);
  return true;
}

// "Thu Jan  1 00:00:00 1970" read back in the process's time zone. The text
// carries no offset, so in the hour that repeats when clocks go back it is
// taken as the earlier of the two times.
bool parseLocalText(const std::string& text, std::int64_t& out) {
  char day[4] = {0}, month[4] = {0};
  int mday = 0, hour = 0, minute = 0, second = 0, used = 0;
  long long year = 0;
  if (std::sscanf(text.c_str(), "%3s %3s %d %d:%d:%d %lld%n", day, month, &mday, &hour, &minute, &second,
                  &year, &used) != 7 ||
      static_cast<std::size_t>(used) != text.size())
    return false;
  int mon = indexOf(kMonths, month);
  if (indexOf(kDays, day) < 0 || mon < 0 || mday < 1 || mday > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60 || year < INT_MIN + 1900LL || year > INT_MAX + 1900LL)
    return false;
  return localSeconds(static_cast<int>(year - 1900), mon, mday, hour, minute, second, out);
}

}  // namespace

bool parseTimeText(const std::string& text, std::int64_t& out) {
  std::string t = trimmed(text);
  if (parseInt64(t.c_str(), out)) return true;
  return parseLocalText(t, out);
}

namespace {

// The years a date text can show: four digits, so that a far-away time never
// prints as a wrapped or five-digit year.
constexpr int kFirstShownYear = 0;
constexpr int kLastShownYear = 9999;

// The local fields of t, when local time can express t as a date with a year
// of four digits.
bool showableFields(std::int64_t t, struct tm& fields) {
  time_t value = static_cast<time_t>(t);
  if (static_cast<std::int64_t>(value) != t || localtime_r(&value, &fields) == nullptr) return false;
  long long year = fields.tm_year + 1900LL;
  return year >= kFirstShownYear && year <= kLastShownYear;
}

std::string dayText(const struct tm& f) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday);
  return buffer;
}

}  // namespace

std::string localTimeText(std::int64_t t) {
  struct tm f;
  if (!showableFields(t, f)) return std::to_string(t);
  char clock[40];
  std::snprintf(clock, sizeof clock, " %02d:%02d:%02d", f.tm_hour, f.tm_min, f.tm_sec);
  return dayText(f) + clock;
}

std::string localDay(std::int64_t t) {
  struct tm f;
  return showableFields(t, f) ? dayText(f) : "";
}

std::vector<std::string> localDaysBetween(std::int64_t first, std::int64_t last, std::size_t most) {
  std::vector<std::string> days;
  struct tm day;
  std::string lastDay = localDay(last);
  if (first > last || lastDay.empty() || !showableFields(first, day)) return days;
  day.tm_hour = 12;  // midday: a change of clocks never moves it into another day
  day.tm_min = day.tm_sec = 0;
  day.tm_isdst = -1;
  for (;;) {
    if (days.size() == most) return {};
    days.push_back(dayText(day));
    if (days.back() >= lastDay) return days;
    ++day.tm_mday;
    errno = 0;
    if (mktime(&day) == static_cast<time_t>(-1) && errno != 0) return {};
    day.tm_isdst = -1;
  }
}

// ---- Time bounds on the command line ----------------------------------------------

namespace {

// What an ISO 8601 text names: a date, and maybe a time of day and an offset.
struct IsoTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  enum Precision { kDay, kMinute, kSecond } precision = kDay;
  bool hasOffset = false;
  int offsetSeconds = 0;  // east of UTC
};

// Reads exactly `width` decimal digits at `at`.
bool digits(const std::string& s, std::size_t& at, std::size_t width, int& out) {
  if (at + width > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < width; ++i) {
    char c = s[at + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  at += width;
  return true;
}

bool expect(const std::string& s, std::size_t& at, char c) {
  if (at >= s.size() || s[at] != c) return false;
  ++at;
  return true;
}

bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int year, int month) {
  static const int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDaysIn[month - 1];
}

// "Z", "+02", "+0200" or "+02:00" (and the same with '-').
bool readOffset(const std::string& s, std::size_t& at, IsoTime& t) {
  if (at == s.size()) return true;
  t.hasOffset = true;
  if (s[at] == 'Z') return ++at == s.size();
  int sign = s[at] == '+' ? 1 : s[at] == '-' ? -1 : 0;
  int hours = 0, minutes = 0;
  if (sign == 0 || !digits(s, ++at, 2, hours)) return false;
  if (at < s.size()) {
    expect(s, at, ':');
    if (!digits(s, at, 2, minutes)) return false;
  }
  t.offsetSeconds = sign * (hours * 3600 + minutes * 60);
  return at == s.size() && hours <= 23 && minutes <= 59;
}

// YYYY-MM-DD[(T| )HH:MM[:SS][offset]]
bool readIso(const std::string& s, IsoTime& t) {
  std::size_t at = 0;
  if (!digits(s, at, 4, t.year) || !expect(s, at, '-') || !digits(s, at, 2, t.month) || !expect(s, at, '-') ||
      !digits(s, at, 2, t.day))
    return false;
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > daysInMonth(t.year, t.month)) return false;
  if (at == s.size()) return true;
  if (s[at] != 'T' && s[at] != ' ') return false;
  ++at;
  if (!digits(s, at, 2, t.hour) || !expect(s, at, ':') || !digits(s, at, 2, t.minute)) return false;
  t.precision = IsoTime::kMinute;
  if (at < s.size() && s[at] == ':') {
    if (!digits(s, ++at, 2, t.second)) return false;
    t.precision = IsoTime::kSecond;
  }
  return t.hour <= 23 && t.minute <= 59 && t.second <= 59 && readOffset(s, at, t);
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t daysFromEpoch(std::int64_t y, int m, int d) {
  y -= m <= 2;
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yearOfEra = y - era * 400;
  std::int64_t dayOfYear = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// The time named, or with `dayAfter` the same clock time one day later;
// local times are read in the process's time zone (localSeconds resolves a
// clock time that a change of clocks skips or repeats).
bool secondsOf(const IsoTime& t, bool dayAfter, std::int64_t& out) {
  if (t.hasOffset) {
    out = (daysFromEpoch(t.year, t.month, t.day) + (dayAfter ? 1 : 0)) * 86400L + t.hour * 3600L +
          t.minute * 60L + t.second - t.offsetSeconds;
    return true;
  }
  return localSeconds(t.year - 1900, t.month - 1, t.day + (dayAfter ? 1 : 0), t.hour, t.minute, t.second,
                      out);
}

}  // namespace

bool parseTimeBound(const std::string& text, bool upper, std::int64_t& out) {
  if (parseInt64(text.c_str(), out)) return true;
  IsoTime t;
  if (!readIso(text, t)) return false;
  if (!upper || t.precision == IsoTime::kSecond) return secondsOf(t, false, out);
  if (t.precision == IsoTime::kMinute) {
    if (!secondsOf(t, false, out)) return false;
    out += 59;
    return true;
  }
  if (!secondsOf(t, true, out)) return false;  // the last second before the next day starts
  out -= 1;
  return true;
}

// ---- Time zones ---------------------------------------------------------------------

namespace {

const char kZoneFolder[] = "/usr/share/zoneinfo/";

// A zone name is a relative path inside the zone folder: no absolute path and
// no ".." may point the time functions at another file.
bool isZoneName(const std::string& zone) {
  if (zone.empty() || zone[0] == '/' || zone[0] == ':') return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = zone.find('/', start);
    std::string part = zone.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// True when the file is a compiled zone (it starts with "TZif"): the zone
// folder also holds tables and texts that the time functions would silently
// take for UTC.
bool isCompiledZone(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  char magic[4] = {0};
  return file && std::fread(magic, 1, sizeof magic, file.get()) == sizeof magic &&
         std::memcmp(magic, "TZif", sizeof magic) == 0;
}

bool isZoneFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && isCompiledZone(path);
}

// A POSIX rule such as "EST5EDT" or "<+0330>-3:30": a name of three letters
// or more (or one in angle brackets) and an offset.
bool isPosixRule(const std::string& zone) {
  std::size_t i = 0;
  if (!zone.empty() && zone[0] == '<') {
    i = zone.find('>');
    if (i == std::string::npos || i < 4) return false;
    ++i;
  } else {
    while (i < zone.size() && std::isalpha(static_cast<unsigned char>(zone[i]))) ++i;
    if (i < 3) return false;
  }
  if (i < zone.size() && (zone[i] == '+' || zone[i] == '-')) ++i;
  return i < zone.size() && std::isdigit(static_cast<unsigned char>(zone[i]));
}

}  // namespace

// glibc takes any TZ value and falls back to UTC without a word for one it
// does not know, which would shift every time silently; so a zone must be a
// compiled zone file (by name inside the zone folder, with or without the
// leading ':' that TZ allows, or by absolute path) or a POSIX rule.
bool knownTimeZone(const std::string& zone) {
  const std::string name = !zone.empty() && zone[0] == ':' ? zone.substr(1) : zone;
  if (name.empty()) return false;
  if (name[0] == '/') return isZoneFile(name);
  if (isZoneName(name) && isZoneFile(kZoneFolder + name)) return true;
  return isPosixRule(name);
}

bool useTimeZone(const std::string& zone) {
  if (!knownTimeZone(zone) || setenv("TZ", zone.c_str(), 1) != 0) return false;
  tzset();
  return true;
}

}  // namespace pelko_tool
