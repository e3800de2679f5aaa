// Opening a usage report for reading, safely beside processes that write it.
#ifndef PELKO_TOOL_REPORT_INPUT_H
#define PELKO_TOOL_REPORT_INPUT_H

#include <string>

namespace pelko_tool {

// Opens the usage report at `path` for reading. A report cut short by a crash
// is undone first (PELKORecoverReport), so the file is read as of its last
// complete report; then the file is opened read-only and a shared lock is
// taken, waiting while a report is being written. Returns the descriptor,
// which holds the lock until it is closed, or -1 with `problem` set to one
// line that names the file. Folders, FIFOs, sockets and devices are refused
// without blocking.
int openReportForReading(const std::string& path, std::string& problem);

}  // namespace pelko_tool

#endif  // PELKO_TOOL_REPORT_INPUT_H
