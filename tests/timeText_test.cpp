// The report's time text against the C library's ctime, byte for byte, in
// many zones: every second around daylight-saving changes and leap seconds,
// strided samples over two centuries, far past and far future, and times that
// local time cannot express at all.
#include "timeText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "testSupport.h"

namespace {

using pelkotest::ZoneGuard;

// ctime's text of t in the zone in force. ctime gives no text where local time
// cannot express t; the report then writes the decimal seconds. (ctime_r and
// asctime_r refuse any text longer than 26 bytes, five-digit years among
// them, so the process-wide ctime is the one to compare with; the tests are
// single-threaded.)
std::string reference(time_t t) {
  const char* s = std::ctime(&t);
  return s != nullptr ? std::string(s) : std::to_string(static_cast<long long>(t)) + "\n";
}

std::string render(pelko::TimeText& text, time_t t) {
  char out[pelko::TimeText::kMaxLength];
  return std::string(out, text.format(t, out));
}

// Valgrind runs the suite too; there a thirtieth of the samples keeps it quick.
long thinning() { return pelkotest::underValgrind() ? 30 : 1; }

// Every `step` seconds from `first` to `last`.
std::vector<time_t> every(time_t first, time_t last, time_t step) {
  std::vector<time_t> out;
  for (time_t t = first; t <= last; t += step) out.push_back(t);
  return out;
}

// Every second for an hour on each side of t (less under valgrind).
std::vector<time_t> around(time_t t) {
  const time_t span = 3600 / thinning();
  return every(t - span, t + span, 1);
}

// Samples over 1900..2100 whose stride is no whole number of hours or days,
// so that they fall at every time of day.
std::vector<time_t> strided() { return every(-2208988800, 4102444800, (17 * 86400 + 3607) * thinning()); }

// Times whose years have more or fewer than four digits, and the edges of the
// four-digit years.
std::vector<time_t> farTimes() {
  std::vector<time_t> out;
  for (time_t edge : {-30610224000LL, 253402300800LL}) {  // 1000-01-01, 10000-01-01 (UTC)
    for (time_t t : every(edge - 3 * 86400, edge + 3 * 86400, 3599)) out.push_back(t);
    for (time_t t : every(edge - 60, edge + 60, 1)) out.push_back(t);
  }
  for (time_t t : {-62135596800LL, -62167219200LL, -62198755200LL, -100000000000LL, -1000000000000LL,
                   -31536000000000LL, 1000000000000LL, 31536000000000LL, 67767976233316799LL})
    out.push_back(t);
  for (time_t t = -1; t > -2208988800; t *= 3) out.push_back(t);  // before 1970
  return out;
}

// The times on either side of the last one ctime can express, on both sides
// of the epoch, and the extremes of time_t.
std::vector<time_t> limits() {
  auto lastExpressible = [](time_t inside, time_t outside) {
    while (inside + (outside > inside ? 1 : -1) != outside) {
      time_t mid = inside + (outside - inside) / 2;
      (std::ctime(&mid) != nullptr ? inside : outside) = mid;
    }
    return inside;
  };
  std::vector<time_t> out = {INT64_MIN, INT64_MIN + 1, INT64_MAX - 1, INT64_MAX};
  for (time_t edge : {lastExpressible(0, INT64_MAX), lastExpressible(0, INT64_MIN)})
    for (time_t d = -2; d <= 2; ++d) out.push_back(edge + d);
  for (int bits = 0; bits < 63; ++bits) {
    out.push_back(time_t{1} << bits);
    out.push_back(-(time_t{1} << bits));
  }
  return out;
}

class TimeTextTest : public pelkotest::LibraryTest {
 protected:
  // Renders every sample with one TimeText, in order and then shuffled with a
  // fresh one, since the text reuses what it learnt of the last hour.
  void expectCtimeText(const char* zone, const std::vector<time_t>& samples) {
    ZoneGuard::set(zone);
    const std::string where = zone != nullptr ? zone : "(TZ unset)";
    std::vector<time_t> shuffled = samples;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(42));
    const std::vector<time_t>* orders[] = {&samples, &shuffled};
    for (const std::vector<time_t>* order : orders) {
      pelko::TimeText text;
      int failures = 0;
      for (time_t t : *order) {
        std::string want = reference(t);
        std::string got = render(text, t);
        if (got != want && ++failures <= 5)
          ADD_FAILURE() << where << " at " << static_cast<long long>(t) << ": got \"" << got << "\", ctime \""
                        << want << "\"";
      }
      EXPECT_EQ(failures, 0) << where;
    }
  }

  ZoneGuard zone_{"UTC"};  // puts the zone the test started with back
};

TEST_F(TimeTextTest, EpochInUtc) {
  ZoneGuard::set("UTC");
  pelko::TimeText text;
  EXPECT_EQ(render(text, 0), "Thu Jan  1 00:00:00 1970\n");
  EXPECT_EQ(render(text, 1782864000), "Wed Jul  1 00:00:00 2026\n");
  EXPECT_EQ(render(text, -1), "Wed Dec 31 23:59:59 1969\n");
}

TEST_F(TimeTextTest, UtcAndZonesWithoutDaylightSaving) {
  for (const char* zone : {"UTC", "Asia/Kolkata", "Asia/Kathmandu", "America/Caracas"}) {
    std::vector<time_t> samples = strided();
    for (time_t t : around(0)) samples.push_back(t);
    expectCtimeText(zone, samples);
  }
}

TEST_F(TimeTextTest, BerlinAroundBothDaylightSavingChanges) {
  std::vector<time_t> samples = strided();
  for (time_t change : {1774746000LL, 1792890000LL,  // 2026-03-29 and 2026-10-25, 01:00 UTC
                        -2422054408LL})              // 1893: local mean time to CET
    for (time_t t : around(change)) samples.push_back(t);
  expectCtimeText("Europe/Berlin", samples);
}

TEST_F(TimeTextTest, ZonesWithHalfHourOffsetsAndShifts) {
  struct Zone {
    const char* name;
    std::vector<time_t> changes;
  } zones[] = {
      {"America/St_Johns", {1772947800, 1793507400}},     // -3:30, changes on the half hour
      {"Australia/Lord_Howe", {1775314800, 1791041400}},  // a 30-minute daylight-saving shift
      {"Pacific/Chatham", {}},                            // +12:45 / +13:45
      {"Pacific/Apia", {1325239200}},                     // skipped 2011-12-30 entirely
      {"Europe/Dublin", {}},                              // negative daylight saving
      {"Africa/Casablanca", {}},
      {"Antarctica/Troll", {}},
  };
  for (const Zone& z : zones) {
    std::vector<time_t> samples = strided();
    for (time_t change : z.changes)
      for (time_t t : around(change)) samples.push_back(t);
    expectCtimeText(z.name, samples);
  }
}

TEST_F(TimeTextTest, ZoneRulesGivenInline) {
  for (const char* zone : {"EST5EDT,M3.2.0,M11.1.0", "<+0130>-1:30", "<-0045>0:45", "UTC0", ""}) {
    std::vector<time_t> samples = strided();
    for (time_t t : around(1773558000)) samples.push_back(t);  // 2026-03-15 07:00 UTC
    expectCtimeText(zone, samples);
  }
}

TEST_F(TimeTextTest, ProcessDefaultZone) { expectCtimeText(nullptr, strided()); }

TEST_F(TimeTextTest, LeapSeconds) {
  if (!pelkotest::fileExists("/usr/share/zoneinfo/right/UTC"))
    GTEST_SKIP() << "no zones with leap seconds here";
  // In these zones time_t counts leap seconds: 2016-12-31 23:59:60 is
  // 1483228826, 1972-06-30 23:59:60 is 78796800.
  for (const char* zone : {"right/UTC", "right/Europe/Berlin"}) {
    std::vector<time_t> samples = strided();
    for (time_t leap : {1483228826LL, 78796800LL})
      for (time_t t : around(leap)) samples.push_back(t);
    expectCtimeText(zone, samples);
  }
}

// Hours 2,048 apart (85 days) share the place where the text of an hour is
// kept; times that alternate between them, around Berlin's changes and in a
// zone whose offset is no whole number of hours, take turns evicting it.
TEST_F(TimeTextTest, HoursThatShareTheirPlaceInTurn) {
  const time_t apart = 2048LL * 3600;
  for (const char* zone : {"Europe/Berlin", "Asia/Kolkata"}) {
    std::vector<time_t> samples;
    for (time_t change : {1774746000LL, 1792890000LL})
      for (time_t t = change - 7200; t <= change + 7200; t += 599 * thinning()) {
        samples.push_back(t);
        samples.push_back(t - apart);
        samples.push_back(t + apart);
      }
    expectCtimeText(zone, samples);
  }
}

TEST_F(TimeTextTest, FarPastAndFarFuture) {
  for (const char* zone : {"UTC", "Europe/Berlin", "Australia/Lord_Howe", "America/St_Johns"})
    expectCtimeText(zone, farTimes());
}

TEST_F(TimeTextTest, TimesLocalTimeCannotExpressGiveDecimalSeconds) {
  for (const char* zone : {"UTC", "Europe/Berlin", "Pacific/Chatham"}) {
    ZoneGuard::set(zone);
    pelko::TimeText text;
    EXPECT_EQ(render(text, INT64_MAX), "9223372036854775807\n") << zone;
    EXPECT_EQ(render(text, INT64_MIN), "-9223372036854775808\n") << zone;
    expectCtimeText(zone, limits());
  }
}

}  // namespace
