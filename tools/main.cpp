// pelko: the command-line tool of the pelko library.
#include <libxml/parser.h>

#include <cstring>
#include <new>

#include "pelkoAPIs.h"
#include "tool.h"

namespace pelko_tool {
namespace {

// An entry pairs a command's name and help line with the function that carries it out. `run` gets
// the arguments from the command name on, so for `pelko size a.xml` it sees argc 2 and argv
// {"size", "a.xml"}, and what it returns becomes the exit status.
struct Subcommand {
  const char* name;
  const char* synopsis;
  int (*run)(int argc, char** argv);
};

// One table serves lookup, help text and spelling suggestions, so they can't drift apart. "help"
// has no entry: dispatch handles it before calling find, and unknownCommand adds it by hand.
const Subcommand kSubcommands[] = {
    {"demo", "demo [--report FILE] [--seed N]   track a simulated week and summarise it", &runDemo},
    {"track", "track --app NAME --feature NAME   record one use into a usage report", &runTrack},
    {"summary", "summary FILE... [--by KEY]        uses per key of usage reports", &runSummary},
    {"export", "export [--format F] FILE...       one row per use (NDJSON or CSV)", &runExport},
    {"size", "size FILE                         size of a usage data file", &runSize},
    {"purge", "purge FILE [--force]              delete a usage data file", &runPurge},
    {"recover", "recover FILE                      undo a report cut short by a crash", &runRecover},
};

// The environment variables the tool reads, directly or through the library.
const struct {
  const char* name;
  const char* meaning;
} kEnvironment[] = {
    {"TZ", "the zone of the local times reports hold and the tool prints"},
    {"DO_NOT_TRACK", "set to anything but \"\" or \"0\": track records nothing"},
    {"TMPDIR", "the folder of the private copies that summary and export read"},
};

const Subcommand* find(const char* name) {
  for (const Subcommand& s : kSubcommands)
    if (std::strcmp(s.name, name) == 0) return &s;
  // Callers must test for null, which is how they learn that the command is unknown.
  return nullptr;
}

std::string toolHelp() {
  std::string text =
      "Usage: pelko COMMAND [OPTIONS]\n"
      "       pelko --help | --version\n"
      "\n"
      "Records feature uses into usage reports and summarises them.\n"
      "\n"
      "Commands:\n";
  for (const Subcommand& s : kSubcommands) text += std::string("  ") + s.synopsis + "\n";
  text += "\nEnvironment:\n";
  for (const auto& e : kEnvironment) {
    std::string name = e.name;
    // Meanings line up 14 columns after the indent: "TZ" gets 12 spaces, "DO_NOT_TRACK" 2. A name
    // of 14 or more characters gets one space, since the unsigned subtraction would wrap around.
    text += "  " + name + std::string(name.size() < 14 ? 14 - name.size() : 1, ' ') + e.meaning + "\n";
  }
  text +=
      "\n"
      "'pelko COMMAND --help' (or 'pelko help COMMAND') shows a command's options.\n"
      "Exit status: 0 success, 1 failure, 2 usage error.\n"
      "\n"
      "Examples:\n"
      "  pelko demo\n"
      "  pelko summary UsageReport.xml --by app\n"
      "  pelko help summary\n";
  return text;
}

// "unknown command 'sumary' (did you mean 'summary'?)"
std::string unknownCommand(const std::string& name) {
  std::vector<std::string> known = {"help"};
  for (const Subcommand& s : kSubcommands) known.emplace_back(s.name);
  return "unknown command '" + name + "'" + didYouMean(name, known);
}

int help(int argc, char** argv) {
  // argv[0] is "help" itself here, so argc 1 means no command was named.
  if (argc < 2) return writeOutput(toolHelp());
  const Subcommand* s = find(argv[1]);
  if (s == nullptr || argc > 2)
    return usageError("", s == nullptr ? unknownCommand(argv[1]) : "help takes one command");
  // A writable array, because `run` takes char** and a string literal is const.
  char helpOption[] = "--help";
  char* helpArgv[] = {argv[1], helpOption, nullptr};
  return s->run(2, helpArgv);
}

int dispatch(int argc, char** argv) {
  if (argc < 2) return usageError("", "no command given");
  const char* first = argv[1];
  if (std::strcmp(first, "--help") == 0 || std::strcmp(first, "-h") == 0) return writeOutput(toolHelp());
  if (std::strcmp(first, "--version") == 0 || std::strcmp(first, "-V") == 0)
    return writeOutput(std::string("pelko ") + PELKOVersionString() + "\n");
  if (std::strcmp(first, "help") == 0) return help(argc - 1, argv + 1);
  // An empty argument doesn't match here, as its first character is the terminating zero; it goes
  // on to find and is reported as an unknown command.
  if (first[0] == '-')
    return usageError(
        "", "unknown option '" + std::string(first) + "'" + didYouMean(first, {"--help", "--version"}));
  const Subcommand* s = find(first);
  if (s == nullptr) return usageError("", unknownCommand(first));
  return s->run(argc - 1, argv + 1);
}

}  // namespace
}  // namespace pelko_tool

int main(int argc, char** argv) {
  // Checks that the libxml2 loaded at run time fits the headers this was compiled with, before any
  // parsing.
  LIBXML_TEST_VERSION
  int status;
  try {
    status = pelko_tool::dispatch(argc, argv);
  } catch (const std::bad_alloc&) {
    status = pelko_tool::fail("out of memory");
  }
  // Frees libxml2's global state, so it must stay after the last use of the parser; the
  // out-of-memory path gets here too.
  xmlCleanupParser();
  return status;
}
