// The report file on disk: opening it safely, the exclusive lock that lets any
// number of threads and processes report into one file, the turnstile that
// keeps readers from starving reports, and the rollback record that makes a
// report crash-safe.
//
// A report is spliced into the file at the closing root tag. Before the first
// byte of the file changes, a rollback record is made beside the file (in the
// folder of the file itself, symlinks resolved, under a fresh name that
// carries the file's identity and ends with PELKO_ROLLBACK_RECORD_SUFFIX) and
// synced with its folder: the file's identity, the length to cut it back to,
// the position and the bytes the report overwrites there. Once the report is
// complete and synced, the record is voided in place and synced, then
// removed. A report, or PELKORecoverReport, that finds a trusted record of
// the file checks it against the file and applies it (bringing the file back
// to its last complete state) before anything else; a copy applies it only in
// what it hands out. The rules these steps keep are listed at the top of
// reportFile.cpp.
#ifndef PELKO_SRC_REPORT_FILE_H
#define PELKO_SRC_REPORT_FILE_H

#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include "mutex.h"

#include "PELKOErrorCodes.h"
#include "alloc.h"

namespace pelko {

// What tells one file from another that took its place: the inode number and,
// where the file system keeps it, the birth time. The device number is left
// out, since clients of one network file system see different ones.
struct Identity {
  std::uint64_t inode = 0;
  std::int64_t bornSeconds = 0;
  std::uint32_t bornNanoseconds = 0;
};

// The folder that holds a report file itself (symlinks resolved), the file's
// name there and its identity, as the records of the file are found by.
struct Place {
  int dirFd = -1;
  char name[NAME_MAX + 1] = {};
  Identity identity;
  char key[64] = {};  // the identity as record names carry it
  Place() = default;
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() { release(); }
  void release();
};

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
  // takes the turnstile and the exclusive lock (waiting for them), applies
  // the file's pending trusted rollback records, and in append mode finds the
  // splice. 700 for no usable file, a failed lock, a file with more than one
  // link, a trusted record that cannot be applied and disposed of, a file
  // that is no usage report, or an overwrite through another user's symlink
  // into a non-empty file that is no usage report; 703 out of memory.
  PELKOErrorCode open(const char* requestedPath, bool append);

  // True when the report must write the document's start (header and root
  // element): the file is empty, or overwrite mode.
  bool startsDocument() const { return position_ == 0; }
  // The whitespace that followed the old closing root tag; it goes after the
  // new one.
  std::string_view trailingSpace() const;

  // Makes the rollback record and syncs it with its folder, then prepares the
  // file for the report (overwrite mode: cuts it). 0, or the result of the
  // failure.
  PELKOErrorCode begin();

  // Writes the next bytes of the report; false on failure with errno set.
  bool write(const char* data, std::size_t size);

  // With `error` 0: syncs the file and durably voids the rollback record, so
  // that the report is complete; otherwise (or when that fails) undoes the
  // report.
  // Unlocks and closes the file. Returns the report's result.
  PELKOErrorCode finish(int error);

 private:
  // Where a report is. Failures undo what the state says was done.
  enum class Progress {
    kClosed,     // no file open
    kLocked,     // open and locked; a pending record may still be there, so a
                 // failure leaves the file as it is
    kReady,      // recovered, nothing written; a failed overwrite leaves the
                 // empty document
    kBegun,      // the record is durable and the file may change: a failure
                 // undoes the report
    kCommitted,  // synced and the record durably void: the report stays
  };

  bool lockAndRecover(const char* path, int& error);
  PELKOErrorCode locateSplice();
  bool createRecord(const String& bytes, int& error);
  bool disposeOwnRecord(int& error);
  bool undo();
  void close();

  Progress progress_ = Progress::kClosed;
  int fd_ = -1;
  bool append_ = false;
  bool created_ = false;   // this report created the file
  struct stat file_ = {};  // the locked file, for its records' trust and mode
  Place place_;            // where the file's records live
  int recordFd_ = -1;      // this report's own record, while it has one
  char recordName_[NAME_MAX + 1] = {};
  off_t restoreLength_ = 0;  // the length the file goes back to on undo
  off_t position_ = 0;       // where the report's bytes go
  off_t written_ = 0;        // bytes of the report written so far
  off_t flushed_ = 0;        // of written_: handed to the device so far
  String tail_;              // the bytes from position_ to restoreLength_
};

// The result of a report that failed with `error`: 703 for a full device or
// exhausted memory, 700 otherwise.
PELKOErrorCode reportFailureCode(int error);
// errno, or EIO when a failing call left it 0.
int lastReportError();

// Applies a pending trusted rollback record of the report file at `path`
// under the exclusive lock. 0 nothing pending or recovered; 700 the file or
// its record cannot be opened, locked, applied or disposed of; 703 out of
// memory.
PELKOErrorCode recoverReportFile(const char* path);

// Copies the last committed state of the report file at `path` to
// `destination` under the shared lock, a pending trusted record applied in
// the copy only; `*outRecordPending` (when not NULL) tells whether one was.
// 0, 1 (the destination is the report file), 700 or 703 as
// PELKOCopyCommittedReport documents.
PELKOErrorCode copyCommittedReport(const char* path, int destination, int* outRecordPending);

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
// What a report does to the disk, step by step, for tests that work out what
// a power cut at any step could leave: a record made (fd, name), bytes written
// at an offset, a file cut to `offset` bytes, a file's data synced, a folder
// synced (fd: the folder), a record's name removed (fd: the folder, name).
typedef enum {
  kPelkoStepCreate,
  kPelkoStepWrite,
  kPelkoStepCut,
  kPelkoStepSync,
  kPelkoStepSyncFolder,
  kPelkoStepRemove
} PelkoTestStepKind;
typedef struct {
  PelkoTestStepKind kind;
  int fd;
  const char* name;
  long long offset;
  const char* bytes;
  size_t length;
} PelkoTestStep;
typedef void (*PelkoTestStepObserver)(const PelkoTestStep* step);
// Calls `observer` before every such step of every report in the process;
// NULL stops.
void pelkoTestObserveSteps(PelkoTestStepObserver observer);
// Makes the next open of a report file fail with `error` (once); 0 disables.
void pelkoTestFailReportOpen(int error);
// Makes the next lock of a report file fail with `error` (once); 0 disables.
void pelkoTestFailReportLock(int error);
}

#endif  // PELKO_SRC_REPORT_FILE_H
