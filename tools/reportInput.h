// Report files as the tool's readers and its one repair see them.
#ifndef PELKO_TOOL_REPORT_INPUT_H
#define PELKO_TOOL_REPORT_INPUT_H

#include <string>

namespace pelko_tool {

// Opens the last complete state of the usage report at `path` for reading,
// never writing the file or its rollback record: the library copies it
// (PELKOCopyCommittedReport) into a private, unnamed file of this process
// (O_TMPFILE in $TMPDIR or /tmp, else memory), holding the file's shared lock
// only while it copies, so that whatever the caller does with the copy (a
// stalled pipe) keeps no report out. When a report into the file was cut
// short, the copy is what it held before that report and a notice says so on
// stderr (once per file). Returns the copy's descriptor at offset 0, or -1
// with `problem` set to one line that names the file. Folders, FIFOs,
// sockets and devices are refused without blocking.
int openReportForReading(const std::string& path, std::string& problem);

// What recoverReport found.
enum class Recovery {
  kNothingPending,   // no report into the file was cut short
  kRecovered,        // one was, and the file is back to its last complete state
  kRecoveredOrNone,  // the library returned success, the check before it could not tell which
};

// Brings the report file at `path` back to its last complete state when a
// report into it was cut short (PELKORecoverReport): the tool's one command
// that repairs a file. False with `problem` set to one line naming the file
// and the reason.
bool recoverReport(const std::string& path, Recovery& done, std::string& problem);

// The line that recoverReport's success prints, naming the file.
std::string recoveryText(const std::string& path, Recovery done);

}  // namespace pelko_tool

#endif  // PELKO_TOOL_REPORT_INPUT_H
