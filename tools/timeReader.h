// Reading the time texts of a report (timeReader.cpp).
#ifndef PELKO_TOOL_TIME_READER_H
#define PELKO_TOOL_TIME_READER_H

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace pelko_tool {

// Hours read by any of several TimeReaders on other threads, so that each
// hour goes to mktime about once however many threads read the uses: mktime
// and localtime_r take the C library's time zone lock, which threads that
// each read every hour would queue on. The hours are spread over shelves
// by their hash, each with a lock of its own, so that threads looking up
// hours seldom wait for each other; a shelf is emptied when it holds more
// than its share of `mostHours`. An hour's value holds in the time zone it
// was read in: a book serves the reads of one zone (of one file) only.
class HourBook {
 public:
  explicit HourBook(std::size_t mostHours);

  // The value a TimeReader keeps for `hour`, when a reader added it.
  bool find(const std::string& hour, std::int64_t& value);
  void add(const std::string& hour, std::int64_t value);
  // Tells this book from every other made in the process, so that a cache
  // kept for one book is never taken for another's at the same address.
  std::uint64_t serial() const { return serial_; }

 private:
  static constexpr std::size_t kShelves = 64;
  struct Shelf {
    std::mutex mutex;
    std::unordered_map<std::string, std::int64_t> hours;
  };
  Shelf& shelfOf(const std::string& hour) { return shelves_[std::hash<std::string>()(hour) % kShelves]; }

  std::size_t mostOnShelf_;
  std::uint64_t serial_;
  std::array<Shelf, kShelves> shelves_;
};

// Reads time texts with a cache per local hour: mktime costs far more than
// the rest of a use, and a report holds many uses per hour. An hour is cached
// only when it is plain (no clock change inside it, not repeated, not
// skipped); other times go to mktime one by one, as parseTimeText does.
class TimeReader {
 public:
  // The cache is emptied when it holds more than `mostHours` hours (about
  // a hundred bytes each). An hour it lacks is looked up in `shared` (when
  // given) before it is worked out, and added to it after.
  explicit TimeReader(std::size_t mostHours = 100000, HourBook* shared = nullptr)
      : mostHours_(mostHours), shared_(shared) {}

  // The seconds of a time text, as parseTimeText reads it; false when it is
  // none.
  bool read(const std::string& text, std::int64_t& out);

 private:
  static constexpr std::int64_t kNotPlain = INT64_MIN;

  std::size_t mostHours_;
  HourBook* shared_;
  std::unordered_map<std::string, std::int64_t> hours_;
  std::string hour_;  // the text of the hour being looked up
};

}  // namespace pelko_tool

#endif  // PELKO_TOOL_TIME_READER_H
