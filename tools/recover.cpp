// pelko recover: the one command of the tool that repairs a report file.
#include "reportInput.h"
#include "tool.h"

namespace pelko_tool {
namespace {

// Takes one file name from the arguments, has recoverReport check and repair that file, and prints
// the line recoveryText makes of the outcome.
const char kRecoverHelp[] =
    "Usage: pelko recover FILE\n"
    "\n"
    "Brings the usage report FILE back to its last complete state when a report into\n"
    "it was cut short (a crash or a power cut while it was written), and prints whether\n"
    "there was anything to recover. It is the tool's one command that repairs a file:\n"
    "summary and export read the last complete state and never write. It waits while\n"
    "a report into FILE is being written, and needs write permission on FILE and its\n"
    "folder when there is something to recover. Recover a file restored from a backup\n"
    "while a report into it was pending before anything else reports into it.\n"
    "\n"
    "Options:\n"
    "  -h, --help  show this help\n"
    "\n"
    "Exit status: 0 recovered, or nothing to recover (the line printed says which);\n"
    "1 the file could not be recovered (the message says why).\n"
    "\n"
    "Examples:\n"
    "  pelko recover UsageReport.xml\n"
    "  pelko recover /var/lib/myhost/UsageReport.xml && pelko summary /var/lib/myhost/UsageReport.xml\n";

}  // namespace

int runRecover(int argc, char** argv) {
  std::string file;
  int done = oneFileCommand("recover", kRecoverHelp, argc, argv, file);
  // Only a negative value lets the repair go on; zero or more becomes the exit status before
  // recoverReport is called.
  if (done >= 0) return done;
  // recoverReport sets this only when it succeeds, so it is read only after that check; until then
  // it holds the outcome that claims least.
  Recovery recovery = Recovery::kRecoveredOrNone;
  std::string problem;
  if (!recoverReport(file, recovery, problem)) return fail(problem);
  // The text already ends in a newline, and what writeOutput returns becomes the exit status even
  // though the repair is done.
  return writeOutput(recoveryText(file, recovery));
}

}  // namespace pelko_tool
