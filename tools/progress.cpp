// The progress line of a report reader: after a second, redrawn four times a
// second, in MiB and (when the size is known) as a share of the input.
#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace pelko_tool {

namespace {

// The progress line starts after this long and is redrawn this often.
constexpr double kProgressAfterSeconds = 1.0;
constexpr double kProgressEverySeconds = 0.25;

double secondsNow() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

Progress::Progress(const std::string& name, std::uint64_t size, bool shown)
    : name_(name),
      size_(size),
      shown_(shown && isatty(STDERR_FILENO) != 0),
      start_(shown_ ? secondsNow() : 0) {}

Progress::~Progress() {
  if (drawn_) std::fputs("\r\033[K", stderr);
}

void Progress::update(std::uint64_t bytes) {
  if (!shown_) return;
  double now = secondsNow();
  if (now - start_ < kProgressAfterSeconds || now - last_ < kProgressEverySeconds) return;
  last_ = now;
  drawn_ = true;
  const double mib = 1024.0 * 1024.0;
  if (size_ > 0)
    std::fprintf(stderr, "\r\033[Kpelko: reading %s: %.0f of %.0f MiB (%.0f%%)", name_.c_str(), bytes / mib,
                 size_ / mib, 100.0 * static_cast<double>(bytes) / static_cast<double>(size_));
  else
    std::fprintf(stderr, "\r\033[Kpelko: reading %s: %.0f MiB", name_.c_str(), bytes / mib);
  std::fflush(stderr);
}

}  // namespace pelko_tool
