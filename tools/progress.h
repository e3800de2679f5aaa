// The progress line of a report reader (progress.cpp).
#ifndef PELKO_TOOL_PROGRESS_H
#define PELKO_TOOL_PROGRESS_H

#include <cstdint>
#include <string>

namespace pelko_tool {

// A line on stderr, redrawn in place, while a large input is read; only when
// stderr is a terminal, and wiped when the reading ends.
class Progress {
 public:
  // `size` 0: unknown (a stream). `shown` false: never drawn (a part of an
  // input read beside others).
  Progress(const std::string& name, std::uint64_t size, bool shown = true);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // `bytes` of the input are read.
  void update(std::uint64_t bytes);

 private:
  std::string name_;
  std::uint64_t size_;
  bool shown_, drawn_ = false;
  double start_, last_ = 0;
};

}  // namespace pelko_tool

#endif  // PELKO_TOOL_PROGRESS_H
