// The inputs a report reader reads: a named report file, a FIFO or standard
// input, opened and checked (readerInput.cpp).
#ifndef PELKO_TOOL_READER_INPUT_H
#define PELKO_TOOL_READER_INPUT_H

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace pelko_tool {

// What one read asks the input for.
constexpr std::size_t kReadChunkBytes = std::size_t{256} * 1024;

// An input being read: its descriptor, and its size when known.
struct Input {
  int fd = -1;
  bool owned = false;
  std::uint64_t size = 0;  // 0: unknown (a stream) or empty
};

// The input that openInput (below) opened, closed when this goes.
struct OpenInput {
  Input input;
  ~OpenInput() {
    if (input.owned && input.fd >= 0) close(input.fd);
  }
};

// Opens the input `path` names ("-": standard input): a regular report file
// through openReportForReading, a FIFO once a writer came. False with
// `problem` set when it cannot be read or is of another kind.
bool openInput(const std::string& path, Input& input, std::string& problem);

// Copies a stream into an unnamed file and makes it the input, so that it can
// be read twice.
bool keepStream(const std::string& path, Input& input, std::string& problem);

}  // namespace pelko_tool

#endif  // PELKO_TOOL_READER_INPUT_H
