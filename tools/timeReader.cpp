// Reading time texts with a cache per plain local hour.
#include "timeReader.h"

#include <atomic>
#include <ctime>

#include "report.h"

namespace pelko_tool {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
int two(const std::string& s, std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }
int hourOf(const std::string& text) { return two(text, 11); }

// "Www Mmm dd hh:mm:ss yyyy" (a final newline allowed), as the library
// writes it; `minuteSeconds` gets mm * 60 + ss.
bool ctimeShape(const std::string& text, std::int64_t& minuteSeconds) {
  std::size_t n = text.size();
  if (n == 25 && text[24] == '\n') n = 24;
  if (n != 24 || text[3] != ' ' || text[7] != ' ' || (text[8] != ' ' && !digit(text[8])) || !digit(text[9]) ||
      text[10] != ' ' || text[13] != ':' || text[16] != ':' || text[19] != ' ')
    return false;
  for (std::size_t at : {11, 12, 14, 15, 17, 18, 20, 21, 22, 23})
    if (!digit(text[at])) return false;
  int minute = two(text, 14), second = two(text, 17);
  if (minute > 59 || second > 60 || hourOf(text) > 23) return false;
  minuteSeconds = minute * 60 + second;
  return true;
}

bool localHour(std::int64_t t, struct tm& fields) {
  time_t value = static_cast<time_t>(t);
  return localtime_r(&value, &fields) != nullptr;
}

// True when local time runs through `hour` exactly once and evenly from
// `base`: the second before belongs to another hour, as does the second
// an hour later, and the last second of the hour reads hh:59:59.
bool plainHour(std::int64_t base, int hour) {
  struct tm start, last, before, after;
  return localHour(base, start) && localHour(base + 3599, last) && localHour(base - 1, before) &&
         localHour(base + 3600, after) && start.tm_hour == hour && start.tm_min == 0 && start.tm_sec == 0 &&
         last.tm_hour == hour && last.tm_min == 59 && last.tm_sec == 59 && before.tm_hour != hour &&
         after.tm_hour != hour;
}

}  // namespace

HourBook::HourBook(std::size_t mostHours) : mostOnShelf_(mostHours / kShelves + 1) {
  static std::atomic<std::uint64_t> made{0};
  serial_ = made.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool HourBook::find(const std::string& hour, std::int64_t& value) {
  Shelf& shelf = shelfOf(hour);
  std::lock_guard<std::mutex> lock(shelf.mutex);
  auto found = shelf.hours.find(hour);
  if (found == shelf.hours.end()) return false;
  value = found->second;
  return true;
}

void HourBook::add(const std::string& hour, std::int64_t value) {
  Shelf& shelf = shelfOf(hour);
  std::lock_guard<std::mutex> lock(shelf.mutex);
  if (shelf.hours.size() > mostOnShelf_) shelf.hours.clear();
  shelf.hours.emplace(hour, value);
}

bool TimeReader::read(const std::string& text, std::int64_t& out) {
  std::int64_t minuteSeconds = 0;
  if (!ctimeShape(text, minuteSeconds)) return parseTimeText(text, out);
  hour_.assign(text, 0, 14).append("00:00").append(text, 19, 5);
  auto found = hours_.find(hour_);
  if (found == hours_.end()) {
    if (hours_.size() > mostHours_) hours_.clear();
    std::int64_t value = 0;
    if (shared_ == nullptr || !shared_->find(hour_, value)) {
      bool plain = parseTimeText(hour_, value) && plainHour(value, hourOf(text));
      if (!plain) value = kNotPlain;
      if (shared_ != nullptr) shared_->add(hour_, value);
    }
    found = hours_.emplace(hour_, value).first;
  }
  if (found->second == kNotPlain) return parseTimeText(text, out);
  out = found->second + minuteSeconds;
  return true;
}

}  // namespace pelko_tool
