// pelko: the command-line tool of the pelko library.
#include <libxml/parser.h>

#include <cstring>
#include <new>

#include "pelkoAPIs.h"
#include "tool.h"

namespace pelko_tool {
namespace {

struct Subcommand {
  const char* name;
  const char* synopsis;
  int (*run)(int argc, char** argv);
};

const Subcommand kSubcommands[] = {
    {"demo", "demo [--report FILE] [--seed N]   track a simulated week and summarise it", &runDemo},
    {"track", "track --app NAME --feature NAME   record one use into a usage report", &runTrack},
    {"summary", "summary FILE... [--by KEY]        uses per key of usage reports", &runSummary},
    {"export", "export [--format F] FILE...       one row per use (NDJSON or CSV)", &runExport},
    {"size", "size FILE                         size of a usage data file", &runSize},
    {"purge", "purge FILE                        delete a usage data file", &runPurge},
    {"recover", "recover FILE                      undo a report cut short by a crash", &runRecover},
};

const Subcommand* find(const char* name) {
  for (const Subcommand& s : kSubcommands)
    if (std::strcmp(s.name, name) == 0) return &s;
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
  text +=
      "\n"
      "'pelko COMMAND --help' (or 'pelko help COMMAND') shows a command's options.\n"
      "Exit status: 0 success, 1 failure, 2 usage error.\n";
  return text;
}

int help(int argc, char** argv) {
  if (argc < 2) return writeOutput(toolHelp());
  const Subcommand* s = find(argv[1]);
  if (s == nullptr || argc > 2)
    return usageError(
        "", s == nullptr ? "unknown command '" + std::string(argv[1]) + "'" : "help takes one command");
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
  if (first[0] == '-') return usageError("", "unknown option '" + std::string(first) + "'");
  const Subcommand* s = find(first);
  if (s == nullptr) return usageError("", "unknown command '" + std::string(first) + "'");
  return s->run(argc - 1, argv + 1);
}

}  // namespace
}  // namespace pelko_tool

int main(int argc, char** argv) {
  LIBXML_TEST_VERSION
  int status;
  try {
    status = pelko_tool::dispatch(argc, argv);
  } catch (const std::bad_alloc&) {
    status = pelko_tool::fail("out of memory");
  }
  xmlCleanupParser();
  return status;
}
