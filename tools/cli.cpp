// Messages, option parsing and number parsing shared by the subcommands.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tool.h"

namespace pelko_tool {

int fail(const std::string& message) {
  std::fprintf(stderr, "pelko: %s\n", message.c_str());
  return kExitFailure;
}

int usageError(const std::string& command, const std::string& message) {
  std::string where = command.empty() ? "pelko" : "pelko " + command;
  std::fprintf(stderr, "%s: %s (see '%s --help')\n", where.c_str(), message.c_str(), where.c_str());
  return kExitUsage;
}

std::string errorText(int error) {
  char buffer[256];
  // The GNU strerror_r returns the text, which need not be in the buffer.
  return strerror_r(error, buffer, sizeof buffer);
}

// The path is opened O_PATH, which opens no device and wakes no FIFO
// writer, that handle is checked with fstat, and that very file is then
// opened through /proc/self/fd, so nothing swapped in between is opened.
// Without /proc the path is checked with stat just before it is opened.
int openOnlyAs(const std::string& path, int flags, mode_t type, struct stat& info) {
  info = {};
  int probe = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (probe < 0) return -1;
  const bool known = fstat(probe, &info) == 0;
  if (!known || (info.st_mode & S_IFMT) != type) {
    const int error = known ? ENXIO : errno;
    if (!known) info = {};
    close(probe);
    errno = error;
    return -1;
  }
  int fd = open(("/proc/self/fd/" + std::to_string(probe)).c_str(), flags);
  const int error = errno;
  close(probe);
  if (fd >= 0 || error != ENOENT || access("/proc/self/fd", F_OK) == 0) {
    errno = error;
    return fd;
  }
  if (stat(path.c_str(), &info) == 0 && (info.st_mode & S_IFMT) != type) {
    errno = ENXIO;
    return -1;
  }
  return open(path.c_str(), flags);
}

int writeOutput(const std::string& text) {
  errno = 0;
  bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (std::fflush(stdout) != 0 || !written || std::ferror(stdout))
    return fail("cannot write the output: " + errorText(errno != 0 ? errno : EIO));
  return kExitOk;
}

namespace {

// The edit distance of two words (insertions, deletions, substitutions and
// swaps of neighbours each count one), for suggestions.
std::size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

}  // namespace

std::string didYouMean(const std::string& word, const std::vector<std::string>& known) {
  // A third of the word may be wrong, at most two letters: more would
  // suggest words the user never meant.
  std::size_t most = std::min<std::size_t>(2, std::max<std::size_t>(1, word.size() / 3));
  std::string best;
  std::size_t bestDistance = most + 1;
  for (const std::string& k : known) {
    std::size_t d = editDistance(word, k);
    if (d < bestDistance) best = k, bestDistance = d;
  }
  return best.empty() ? "" : " (did you mean '" + best + "'?)";
}

namespace {

// The name part of a word ("--by=app" gives "--by").
std::string optionName(const std::string& word) { return word.substr(0, word.find('=')); }

// The option as the user wrote it, for messages ("--by", "-x"). getopt leaves
// the letter of an unknown short option (which may sit inside a cluster) in
// optopt, the value of a long option given a value it does not take, and 0
// for an unknown long option.
std::string offendingOption(char** argv, int index, int letter, const option* longOptions) {
  std::string word = index >= 1 ? optionName(argv[index - 1]) : "";
  if (letter == 0) return word;
  for (const option* o = longOptions; o->name != nullptr; ++o)
    if (o->val == letter && word == std::string("--") + o->name) return word;
  return std::string("-") + static_cast<char>(letter);
}

// "(did you mean '--format'?)" for a mistyped long option, from the
// command's own table.
std::string suggestOption(const std::string& name, const option* longOptions) {
  if (name.compare(0, 2, "--") != 0) return "";
  std::vector<std::string> known;
  for (const option* o = longOptions; o->name != nullptr; ++o) known.push_back(std::string("--") + o->name);
  return didYouMean(name, known);
}

}  // namespace

namespace {

// getopt_long over argv; with `inOrder`, arguments that are no option reach
// `onOption` as kArgument where they stand (those after "--" at the end).
Parsed readOptions(const std::string& command, int argc, char** argv, const char* shortOptions,
                   const option* longOptions, const std::function<bool(int, const char*)>& onOption,
                   bool inOrder) {
  // ':' reports missing values apart; '-' returns the other arguments in order.
  std::string optstring = std::string(inOrder ? "-:" : ":") + shortOptions;
  opterr = 0;
  optind = 0;  // a full restart of getopt for this argument vector
  for (;;) {
    int c = getopt_long(argc, argv, optstring.c_str(), longOptions, nullptr);
    if (c == -1) break;
    if (c == 'h') return Parsed::kHelp;
    if (c == '?') {
      std::string name = offendingOption(argv, optind, optopt, longOptions);
      bool known = optopt != 0 && name.compare(0, 2, "--") == 0;  // a known option given a value
      usageError(command, known ? "option '" + name + "' takes no value"
                                : "unknown option '" + name + "'" + suggestOption(name, longOptions));
      return Parsed::kBad;
    }
    if (c == ':') {
      usageError(command, "option '" + offendingOption(argv, optind, 0, longOptions) + "' needs a value");
      return Parsed::kBad;
    }
    if (!onOption(c, optarg)) return Parsed::kBad;
  }
  return Parsed::kRun;
}

}  // namespace

Parsed parseOptions(const std::string& command, int argc, char** argv, const char* shortOptions,
                    const option* longOptions, const std::function<bool(int, const char*)>& onOption,
                    std::vector<std::string>& positional) {
  Parsed parsed = readOptions(command, argc, argv, shortOptions, longOptions, onOption, false);
  if (parsed == Parsed::kRun)
    for (int i = optind; i < argc; ++i) positional.emplace_back(argv[i]);
  return parsed;
}

Parsed parseOptionsInOrder(const std::string& command, int argc, char** argv, const char* shortOptions,
                           const option* longOptions, const std::function<bool(int, const char*)>& onOption) {
  Parsed parsed = readOptions(command, argc, argv, shortOptions, longOptions, onOption, true);
  for (int i = optind; parsed == Parsed::kRun && i < argc; ++i)
    if (!onOption(kArgument, argv[i])) parsed = Parsed::kBad;
  return parsed;
}

int oneFileCommand(const char* command, const char* help, int argc, char** argv, std::string& file,
                   bool* force) {
  enum { kOptionForce = 1000 };
  static const option kHelpOnly[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  static const option kWithForce[] = {{"force", no_argument, nullptr, kOptionForce},
                                      {"help", no_argument, nullptr, 'h'},
                                      {nullptr, 0, nullptr, 0}};
  std::vector<std::string> positional;
  auto take = [force](int c, const char*) {
    return c == kOptionForce && force != nullptr && (*force = true);
  };
  Parsed parsed =
      parseOptions(command, argc, argv, "h", force == nullptr ? kHelpOnly : kWithForce, take, positional);
  if (parsed == Parsed::kHelp) return writeOutput(help);
  if (parsed == Parsed::kBad) return kExitUsage;
  if (positional.size() != 1)
    return usageError(command, positional.empty() ? "no file given" : "only one file is taken");
  file = positional[0];
  return -1;
}

bool parseInt64(const char* text, std::int64_t& out) {
  if (text == nullptr || *text == '\0' || std::strchr(" \t\n\r\f\v+", *text) != nullptr) return false;
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  out = value;
  return true;
}

bool parseUint64(const char* text, std::uint64_t& out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  out = value;
  return true;
}

}  // namespace pelko_tool
