// Messages, option parsing and number parsing shared by the subcommands.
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

int writeOutput(const std::string& text) {
  errno = 0;
  bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (std::fflush(stdout) != 0 || !written || std::ferror(stdout))
    return fail("cannot write the output: " + errorText(errno != 0 ? errno : EIO));
  return kExitOk;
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

}  // namespace

Parsed parseOptions(const std::string& command, int argc, char** argv, const char* shortOptions,
                    const option* longOptions, const std::function<bool(int, const char*)>& onOption,
                    std::vector<std::string>& positional) {
  std::string optstring = std::string(":") + shortOptions;  // ':' reports missing values apart
  opterr = 0;
  optind = 0;  // a full restart of getopt for this argument vector
  for (;;) {
    int c = getopt_long(argc, argv, optstring.c_str(), longOptions, nullptr);
    if (c == -1) break;
    if (c == 'h') return Parsed::kHelp;
    if (c == '?') {
      std::string name = offendingOption(argv, optind, optopt, longOptions);
      bool known = optopt != 0 && name.compare(0, 2, "--") == 0;  // a known option given a value
      usageError(command, known ? "option '" + name + "' takes no value" : "unknown option '" + name + "'");
      return Parsed::kBad;
    }
    if (c == ':') {
      usageError(command, "option '" + offendingOption(argv, optind, 0, longOptions) + "' needs a value");
      return Parsed::kBad;
    }
    if (!onOption(c, optarg)) return Parsed::kBad;
  }
  for (int i = optind; i < argc; ++i) positional.emplace_back(argv[i]);
  return Parsed::kRun;
}

int oneFileCommand(const char* command, const char* help, int argc, char** argv, std::string& file) {
  static const option kHelpOnly[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  std::vector<std::string> positional;
  Parsed parsed = parseOptions(
      command, argc, argv, "h", kHelpOnly, [](int, const char*) { return false; }, positional);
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
