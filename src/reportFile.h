// The report file on disk: opening it safely, the exclusive lock that lets any
// number of threads and processes report into one file, and the rollback
// record that makes a report crash-safe.
//
// A report is spliced into the file at the closing root tag. Before the first
// byte of the file changes, a rollback record is written beside the file (its
// path plus PELKO_ROLLBACK_RECORD_SUFFIX) and synced: the file's identity, the
// length to cut it back to, the position and the bytes the report overwrites
// there. The record is removed once the report is complete and synced. A
// report, or PELKORecoverReport, that finds a record checks it against the
// file and applies it (bringing the file back to its last complete state)
// before anything else; a record that does not match the file is discarded
// without touching the file.
#ifndef PELKO_SRC_REPORT_FILE_H
#define PELKO_SRC_REPORT_FILE_H

#include <limits.h>
#include <sys/types.h>

#include <cstddef>
#include <string_view>
#include "mutex.h"

#include "PELKOErrorCodes.h"
#include "alloc.h"

namespace pelko {

// The path of a rollback record: no longer than any path the system opens,
// plus room for the suffix.
using RecordPath = char[PATH_MAX + 16];

// One report into one file, from open to close. Use: open(), begin(), write()
// the bytes of the report in order, then finish(). The file stays locked
// until finish() or destruction; destroying an object whose report was begun
// but not finished undoes the report.
class ReportFile {
 public:
  ReportFile() = default;
  ~ReportFile();
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  // Opens the requested path, or the default report path when the requested
  // one cannot be used (never for lack of memory or of file descriptors),
  // takes the exclusive lock (waiting for it), applies a pending rollback
  // record, and in append mode finds the splice. 700 for no usable file, a
  // failed lock or a file that is no usage report; 703 out of memory.
  PELKOErrorCode open(const char* requestedPath, bool append);

  // True when the report must write the document's start (header and root
  // element): the file is empty, or overwrite mode.
  bool startsDocument() const { return position_ == 0; }
  // The whitespace that followed the old closing root tag; it goes after the
  // new one.
  std::string_view trailingSpace() const;

  // Writes and syncs the rollback record, then prepares the file for the
  // report (overwrite mode: cuts it). 0, or the result of the failure.
  PELKOErrorCode begin();

  // Writes the next bytes of the report; false on failure with errno set.
  bool write(const char* data, std::size_t size);

  // With `error` 0: syncs the file and removes the rollback record, so that
  // the report is complete; otherwise (or when that fails) undoes the report.
  // Unlocks and closes the file. Returns the report's result.
  PELKOErrorCode finish(int error);

 private:
  bool lockAndRecover(const char* path, int& error);
  PELKOErrorCode locateSplice();
  bool undo();
  void close();

  int fd_ = -1;
  bool append_ = false;
  bool begun_ = false;           // the record is written: a failure undoes
  bool resetOnFailure_ = false;  // overwrite mode, locked, not yet begun
  mode_t mode_ = 0;              // the file's permission bits, for its record
  off_t restoreLength_ = 0;      // the length the file goes back to on undo
  off_t position_ = 0;           // where the report's bytes go
  off_t written_ = 0;            // bytes of the report written so far
  off_t flushed_ = 0;            // of written_: handed to the device so far
  String tail_;                  // the bytes from position_ to restoreLength_
  RecordPath recordPath_ = {};
};

// The result of a report that failed with `error`: 703 for a full device or
// exhausted memory, 700 otherwise.
PELKOErrorCode reportFailureCode(int error);
// errno, or EIO when a failing call left it 0.
int lastReportError();

// Applies a pending rollback record of the report file at `path` under the
// exclusive lock. 0 nothing pending or recovered; 700 the file or its record
// cannot be opened, locked or removed; 703 out of memory.
PELKOErrorCode recoverReportFile(const char* path);

// The mutex of the registry of report files in progress, and the fork child
// handler that closes their descriptors: a child's inherited descriptor would
// otherwise keep the parent's file lock alive. The handler runs with the
// mutex held by the fork preparation.
extern Mutex gReportFileRegistryMutex;
void closeReportFilesInChild() PELKO_REQUIRES(gReportFileRegistryMutex);

}  // namespace pelko

// Test-only hooks, not exported from the shared object: tests link the
// static build of the same sources.
extern "C" {
// Ends the process with SIGKILL at the file-system step (open, write, sync,
// cut, unlink of a report file or its rollback record) that comes `nth`
// steps from now (0: the next one); a write that is the chosen step writes
// half of its bytes first. A negative value disables the hook.
void pelkoTestCrashAtStep(long nth);
// File-system steps of reports since the process started.
long pelkoTestReportSteps(void);
// Makes the next open of a report file fail with `error` (once); 0 disables.
void pelkoTestFailReportOpen(int error);
// Makes the next lock of a report file fail with `error` (once); 0 disables.
void pelkoTestFailReportLock(int error);
}

#endif  // PELKO_SRC_REPORT_FILE_H
