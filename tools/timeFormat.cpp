// Report time texts and the local times the tool prints.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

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

// "Thu Jan  1 00:00:00 1970" read back in the process's time zone. The text
// carries no offset, so in the hour that repeats when clocks go back mktime
// chooses one of the two times.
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
  struct tm fields = {};
  fields.tm_year = static_cast<int>(year - 1900);
  fields.tm_mon = mon;
  fields.tm_mday = mday;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  fields.tm_isdst = -1;
  errno = 0;
  time_t t = mktime(&fields);
  if (t == static_cast<time_t>(-1) && errno != 0) return false;
  out = static_cast<std::int64_t>(t);
  return true;
}

}  // namespace

bool parseTimeText(const std::string& text, std::int64_t& out) {
  std::string t = trimmed(text);
  if (parseInt64(t.c_str(), out)) return true;
  return parseLocalText(t, out);
}

std::string localTimeText(std::int64_t t) {
  time_t value = static_cast<time_t>(t);
  struct tm fields;
  char buffer[64];
  if (localtime_r(&value, &fields) == nullptr ||
      strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &fields) == 0)
    return std::to_string(t);
  return buffer;
}

std::string localDay(std::int64_t t) {
  time_t value = static_cast<time_t>(t);
  struct tm fields;
  char buffer[32];
  if (localtime_r(&value, &fields) == nullptr || strftime(buffer, sizeof buffer, "%Y-%m-%d", &fields) == 0)
    return "";
  return buffer;
}

}  // namespace pelko_tool
