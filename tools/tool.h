// The pelko tool: what its subcommands share.
#ifndef PELKO_TOOL_TOOL_H
#define PELKO_TOOL_TOOL_H

#include <getopt.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pelko_tool {

enum ExitCode { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

// ---- Result codes -----------------------------------------------------------

// The name of a library result code ("PELKO_SUCCESS"), or nullptr for a value
// that is not one.
const char* resultName(int code);

// "PELKO_REPORT_GENERATION_UNSUCCESSFUL (700)"; "unknown result (N)" otherwise.
std::string describeResult(int code);

// ---- Messages -----------------------------------------------------------------

// One line on stderr: "pelko: <message>". Returns kExitFailure.
int fail(const std::string& message);

// One line on stderr naming the command and pointing at its help. Returns
// kExitUsage.
int usageError(const std::string& command, const std::string& message);

// The text of errno value `error` ("No such file or directory").
std::string errorText(int error);

// Opens the file named `path` with `flags` only when it is of the file type
// `type` (S_IFREG, S_IFIFO), so that a device or FIFO swapped in for it is
// never opened. -1 with errno set when it cannot be opened; `info` then
// holds a zero mode, or what the file is when it is of another type.
int openOnlyAs(const std::string& path, int flags, mode_t type, struct stat& info);

// Writes `text` to stdout and flushes it; a failed write becomes a message.
int writeOutput(const std::string& text);

// " (did you mean 'X'?)" naming the word of `known` nearest to `word`, or ""
// when none is near enough to be what was meant.
std::string didYouMean(const std::string& word, const std::vector<std::string>& known);

// ---- Options --------------------------------------------------------------------

enum class Parsed { kRun, kHelp, kBad };

// Reads the options of one subcommand with getopt_long (argv[0] is the
// subcommand's name). `onOption` gets each option's value and returns false
// after reporting a bad value. Arguments that are no option go to
// `positional`. "-h"/"--help" give kHelp; any fault has been reported when
// kBad is returned.
Parsed parseOptions(const std::string& command, int argc, char** argv, const char* shortOptions,
                    const option* longOptions, const std::function<bool(int, const char*)>& onOption,
                    std::vector<std::string>& positional);

// Like parseOptions, but hands each argument that is no option to `onOption`
// as kArgument (with the argument as the value), in command-line order among
// the options, so that an option can apply to the arguments after it.
constexpr int kArgument = 1;
Parsed parseOptionsInOrder(const std::string& command, int argc, char** argv, const char* shortOptions,
                           const option* longOptions, const std::function<bool(int, const char*)>& onOption);

// Reads the options of a command that takes one FILE and nothing else but
// --help and, where `force` is given, --force (which sets it). Returns -1 to
// go on with `file` set, or the exit code.
int oneFileCommand(const char* command, const char* help, int argc, char** argv, std::string& file,
                   bool* force = nullptr);

// Whole-string decimal numbers; false for anything else or out of range.
bool parseInt64(const char* text, std::int64_t& out);
bool parseUint64(const char* text, std::uint64_t& out);

// ---- Report files -------------------------------------------------------------

// Makes sure a report can be written to `path` before the library is asked to:
// the library falls back to its built-in report path when it cannot open the
// requested one, and the tool must never write anywhere but where it was told.
// Creates a missing file (empty); `created` tells whether it did. Reports any
// problem itself and returns false.
bool prepareReportFile(const std::string& path, bool& created);

enum class ReportMode {
  kAppend,           // splice into the file; the uses stay held
  kAppendAndClear,   // splice, and release the uses the report wrote
  kReplaceAndClear,  // write the file afresh, and release the uses the report wrote
};

// Removes the report file that prepareReportFile created, unless another
// process has reported into it since.
void removeIfStillEmpty(const std::string& path);

// Asks the library to write a report of every tracked use (or of the uses in
// [from, to] when both are non-zero) into `path`. Reports a failure itself
// (naming the file and the result) and returns false.
bool writeReport(const std::string& path, ReportMode mode, std::int64_t from, std::int64_t to);

// True when "-" (standard input) is among `files` more than once: the second
// would read nothing.
bool standardInputTwice(const std::vector<std::string>& files);

// ---- Subcommands ----------------------------------------------------------------

int runDemo(int argc, char** argv);
int runTrack(int argc, char** argv);
int runSummary(int argc, char** argv);
int runExport(int argc, char** argv);
int runSize(int argc, char** argv);
int runPurge(int argc, char** argv);
int runRecover(int argc, char** argv);

}  // namespace pelko_tool

#endif  // PELKO_TOOL_TOOL_H
