/*
 * pelko: the library's operations.
 *
 * Conventions
 * - Every operation returns a PELKOErrorCode (PELKOErrorCodes.h) except where
 *   its comment says otherwise; PELKO_SUCCESS (0) means it did its work.
 * - A NULL required pointer gives PELKO_NULL_ARGUMENT (2) before anything is
 *   done.
 * - Strings handed out through an out-parameter are fresh malloc blocks that
 *   the caller owns and releases with free(). An out-parameter is written only
 *   when the result is PELKO_SUCCESS; a NULL out-parameter is allowed and then
 *   nothing is handed out.
 * - The library copies every string it keeps: the caller's records and strings
 *   stay the caller's, and no pointer into them is kept after a call returns.
 * - Threads: every operation that reads or changes the registry or the
 *   tracking table may be called from any number of threads at once; the
 *   library serialises them behind one lock. Tracking a use takes that lock
 *   only the first time a thread meets a code (and again after a
 *   deregistration), so threads tracking at once do not wait for each other
 *   nor for a report being written: a report takes a snapshot of the table
 *   under the lock and writes it without the lock. A report shows every use
 *   whose tracking returned before the report began. The node operations of tracker.h
 *   and the copy and delete functions of PELKOObject.h take no lock: they only
 *   touch the nodes and records handed to them.
 * - No operation lets an exception through, prints (except the one console
 *   line of PELKOUsageGetDataFileSize) or logs.
 */
#ifndef PELKO_APIS_H
#define PELKO_APIS_H

#include <stdio.h>
#include <time.h>

#include "PELKOErrorCodes.h"
#include "PELKOObject.h"
#include "pelkoExport.h"
#include "pelkoVersion.h"
#include "tracker.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Lifecycle ---------------------------------------------------------- */

/* Releases whatever the registry and the tracking table hold and leaves both
 * empty. The argument is not read and may be NULL. Always PELKO_SUCCESS. */
PELKO_EXPORT PELKOErrorCode PELKOInitialize(const PELKOInitArguments* inInitArg);

/* Releases every registration and the whole tracking table. The argument is
 * not read and may be NULL. May be called any number of times; the library is
 * usable again at once. Always PELKO_SUCCESS. */
PELKO_EXPORT PELKOErrorCode PELKOTerminate(const char* inProductName);

/* ---- Feature registrar -------------------------------------------------- */

/* The private registration record; only its delete function is public. */
typedef struct _FeatureObject PELKOFeatureObjectRecord;

/* Registers a feature under the code mAppName + mFeatureName (no separator).
 * *outFeatureCode (when not NULL) receives a copy of the code; free() it.
 * PELKO_SUCCESS (0) registered; PELKO_NULL_ARGUMENT (2) a NULL record or name;
 * PELKO_FEATURE_ALREADY_REGISTERED (401) code already registered; PELKO_FEATURE_REGISTRATION_UNSUCCESSFUL
 * (400) out of memory (nothing registered). */
PELKO_EXPORT PELKOErrorCode PELKORegister(const PELKOFeatureObject* inFeatureObject, char** outFeatureCode);

/* Removes the registration with this code; tracked uses stay tracked.
 * PELKO_SUCCESS (0) removed; PELKO_NULL_ARGUMENT (2) NULL code; PELKO_FEATURE_NOT_REGISTERED (501) no such
 * registration. */
PELKO_EXPORT PELKOErrorCode PELKODeRegister(const char* inFeatureCode);

/* Looks up the code registered for exactly these two names.
 * *outFeatureCode (when not NULL) receives a copy; free() it.
 * PELKO_SUCCESS (0) found; PELKO_NULL_ARGUMENT (2) a NULL record or name; PELKO_FEATURE_NOT_REGISTERED (501)
 * not registered; PELKO_GENERIC_FAILURE (-1) out of memory. */
PELKO_EXPORT PELKOErrorCode PELKOGetFeatureCodeFromRegistrar(const PELKOFeatureObject* featureObj,
                                                             char** outFeatureCode);

/* Looks up the application name registered under a code.
 * *outAppName (when not NULL) receives a copy; free() it.
 * PELKO_SUCCESS (0) found; PELKO_NULL_ARGUMENT (2) NULL code; PELKO_FEATURE_NOT_REGISTERED (501) not
 * registered; PELKO_GENERIC_FAILURE (-1) out of memory. */
PELKO_EXPORT PELKOErrorCode PELKOGetAppName(const char* featureCode, char** outAppName);

/* True when a registration has exactly this code; false for NULL. */
PELKO_EXPORT bool isFeatureRegistered(const char* inCode);

/* The feature code of a record: a fresh string the caller owns and releases
 * with free(); NULL for a NULL record or name, or when memory runs out. */
PELKO_EXPORT char* getFeatureCode(const PELKOFeatureObject* inFeatureObject);

/* Releases an unlinked registration record with its code and its copy of the
 * feature record. PELKO_SUCCESS (0) released; PELKO_NULL_ARGUMENT (2) NULL. */
PELKO_EXPORT PELKOErrorCode deleteFeatureObjectRecord(PELKOFeatureObjectRecord* inRecord);

/* Release every registration and leave the registry empty. Always 0. */
PELKO_EXPORT PELKOErrorCode initializeFeatureRegister(void);
PELKO_EXPORT PELKOErrorCode terminateFeatureRegister(void);

/* ---- Usage tracking ----------------------------------------------------- */

/* Files one use of a registered feature into the tracking table; the record
 * is only read. PELKO_SUCCESS (0) filed; PELKO_NULL_ARGUMENT (2) NULL record; PELKO_INVALID_ARGUMENTS (1)
 * NULL feature code; PELKO_TRACKING_DISABLED (802) collection is off (nothing filed);
 * PELKO_FEATURE_NOT_REGISTERED (501) code not registered; PELKO_TRACKING_LIMIT_REACHED (801) the tracking
 * limit is reached (nothing filed); PELKO_FEATURE_TRACKING_UNSUCCESSFUL (800) out of memory (nothing filed).
 * Interface and operation codes outside their enumerations are filed under their value.
 * Threads: any thread may call it at any time. Without a tracking limit, a use of a code the calling
 * thread has tracked since registrations last went away takes no lock and waits for no other thread
 * (nor for a report); a thread's first use of a code takes the library lock. A thread's first call
 * that cannot get memory for the thread's own state returns 800, and a later call tries again. */
PELKO_EXPORT PELKOErrorCode PELKOTrackInstance(const PELKOTrackRecordObject* inTrackObject);

/* Caps the uses the tracking table holds: while it holds inMaxUses uses,
 * PELKOTrackInstance files nothing and returns PELKO_TRACKING_LIMIT_REACHED
 * (801); a report-and-clear, a clean or a release makes room again. 0 means
 * no limit (the default). With a limit set, every use is filed under the
 * library lock, so tracking threads wait for each other, and for a fold or a
 * report's snapshot of the table (never for the writing of a report). Always
 * PELKO_SUCCESS. */
PELKO_EXPORT PELKOErrorCode PELKOSetTrackingLimit(unsigned long long inMaxUses);

/* Turns collection on or off. Off releases every use the table holds (the
 * registrations stay) and makes PELKOTrackInstance return
 * PELKO_TRACKING_DISABLED (802), filing nothing, until collection is turned
 * on again. When the environment variable DO_NOT_TRACK holds a value other
 * than "" and "0" at PELKOInitialize (or, in a host that never initialises,
 * at its first tracking call), collection is off for the life of the
 * process: then PELKOSetCollection(true) returns PELKO_TRACKING_DISABLED.
 * PELKO_SUCCESS otherwise. */
PELKO_EXPORT PELKOErrorCode PELKOSetCollection(bool inEnabled);

/* Accept any record, NULL included, and do nothing. Always PELKO_SUCCESS. */
PELKO_EXPORT PELKOErrorCode PELKOTrackInstanceSuccess(const PELKOTrackRecordObject* inTrackArg);
PELKO_EXPORT PELKOErrorCode PELKOTrackInstanceFailure(const PELKOTrackRecordObject* inTrackArg);

/* ---- Usage reports ------------------------------------------------------ */

/* The report name of an interface code ("GUI", "CLI", "SNMP", "WMI"; the empty
 * name for codes outside the enumeration) in a fresh 16-byte block the caller
 * releases with free(). NULL for kPNONE, which has no name, and when memory
 * runs out. */
PELKO_EXPORT char* getInterfaceName(int interfaceCode);

/* The report name of an operation code ("read", "write"; the empty name
 * otherwise) in a fresh zero-filled 16-byte block the caller releases with
 * free(); NULL when memory runs out. */
PELKO_EXPORT char* getOperationName(int opCode);

/* A rollback record of a report file is a file in the folder of the report
 * file itself (symlinks resolved) whose name ends with this suffix:
 * ".<file name>.<inode>-<birth seconds>-<birth nanoseconds>.<16 random hex
 * digits>.rollback", made fresh by each report with O_EXCL. Records are found
 * by listing the folder for the file's identity, so every path naming the
 * file finds them; the old name (the file's name plus the suffix) is still
 * read. A record exists only while a report is being written, or after a
 * report was cut short by a crash; the next report or PELKORecoverReport
 * applies it. A record is trusted only when fstat of it, opened without
 * following a symlink, shows a regular file of one link, no larger than a
 * record can be, not writable by others (nor group-writable unless its group is the report file's and may
 * write it), owned by the caller's effective
 * user, the report file's owner or root, or else of the report file's group
 * while the report file is group-writable and the user database puts its owner
 * in that group; ACLs are not consulted. Any other
 * file under such a name is ignored and left as it is. */
#define PELKO_ROLLBACK_RECORD_SUFFIX ".rollback"

/* Writes the tracked uses into the XML report file mReportPath: all of them
 * grouped per interface, or with both mFromTime and mToTime non-zero only
 * those inside the window. Append mode (mAppend) splices the report into an
 * existing report file or creates it; overwrite mode (mOverwrite) replaces
 * its contents. When the path cannot be opened, or names no regular file (a
 * folder, FIFO, socket or device), the built-in default report path is used;
 * not when the process is out of memory or of file descriptors.
 * Any number of threads and processes may report into one file at once: each
 * report holds an exclusive lock on the file (flock, waited for) from
 * before it reads the file until the report is complete; readers take a
 * shared flock. A report waiting for the lock holds an OFD write lock on one
 * byte far beyond the end of the file (tried again after pauses of up to
 * 2 ms while another holds it), which pelko's readers pass before they take
 * the shared lock, so overlapping readers delay a waiting report by at most
 * one read of the file. Before the file changes, a rollback record (see
 * PELKO_ROLLBACK_RECORD_SUFFIX) is written beside it, so that a report cut
 * short by a crash is undone by the next report into the file; the folder of
 * the report file must therefore be writable. A report file with more than
 * one hard link is refused (700): its other names may lie in folders where
 * its records would not be found. A report file the library creates gets its
 * folder's group (when the caller belongs to it) and group read and write
 * whatever the umask; a record gets the report file's group, and group
 * write only while the report file is group-writable.
 * Overwrite mode truncates the file the path names, except through a symlink
 * owned by a user other than the caller and root (any symlink met while the
 * path resolves, among its folders too) into a non-empty file that is not a
 * usage report (700, and the default path is not tried).
 * Durability: the record's bytes and its folder entry are synced (fdatasync
 * of the record, fsync of its folder) before the first byte of the report
 * file changes. When the report returns 0, the report file's new bytes and
 * length are synced (fdatasync) and its record has been voided in place and
 * synced, so a power cut at any later instant leaves the report in the file
 * and no record that would undo it (the voided record's name may remain; it
 * is ignored and removed by the next report). A report that creates the file
 * also has the file's folder entry synced with the record's.
 * PELKO_SUCCESS (0) written (also: format other than kPXML, nothing written);
 * PELKO_NULL_ARGUMENT (2) NULL request or nothing tracked yet;
 * PELKO_REPORT_GENERATION_UNSUCCESSFUL (700) no path, no mode, no file could be opened or locked (ENOLCK: a
 * file system without locks), the file is not a usage report (left untouched) or has more than one link, a
 * trusted rollback record cannot be read, applied or disposed of (the file is left as it is), its own record
 * cannot be written, or a write failed; PELKO_REPORT_INSUFFICIENT_MEMORY (703) the device is full or
 * memory ran out. A failed report leaves the file as it was before the call (overwrite mode: the empty report
 * document, except after a refusal for the file's links, a symlink or a pending record, which leaves it
 * untouched). */
PELKO_EXPORT PELKOErrorCode PELKOReport(const PELKOReportArguments* inReportArg);

/* PELKOReport, and in the same step under the library lock the release of
 * exactly the uses the report wrote: every use of a full report, the uses
 * inside the window of a time-window report. Uses tracked meanwhile by other
 * threads stay for the next report. Same arguments, file bytes and results
 * as PELKOReport; nothing is released on any failure, nor for a format other
 * than kPXML. Calls of it run one at a time. */
PELKO_EXPORT PELKOErrorCode PELKOReportAndClear(const PELKOReportArguments* inReportArg);

/* Brings the report file at inReportPath back to its last complete state when
 * a report into it was cut short (a trusted rollback record of it is there),
 * under the file's exclusive lock, waiting for reports in progress. This is
 * the one operation besides the reports that repairs a file: readers use
 * PELKOCopyCommittedReport, which never writes. A trusted record that does
 * not match the file (torn, voided, or left by a file that has since been
 * replaced) is disposed of and the file left as it is; an untrusted one (see
 * PELKO_ROLLBACK_RECORD_SUFFIX) is left alone and never applied. A file
 * restored from a backup while a record is pending must be recovered before
 * it is restored, or the record removed: the record would undo the restored
 * bytes. The applied record is voided and synced, or removed and its folder
 * synced, before the call returns.
 * Threads: like PELKOReport; the library lock is not taken.
 * PELKO_SUCCESS (0) nothing was pending (also: no such file), or the file was recovered;
 * PELKO_NULL_ARGUMENT (2) NULL path;
 * PELKO_REPORT_GENERATION_UNSUCCESSFUL (700) a trusted record is pending but the file or the record cannot be
 *     opened, locked, written or disposed of by this process (for instance a reader without write
 *     permission), or the file has more than one link;
 * PELKO_REPORT_INSUFFICIENT_MEMORY (703) memory ran out. */
PELKO_EXPORT PELKOErrorCode PELKORecoverReport(const char* inReportPath);

/* Copies the last committed state of the report file at inReportPath to the
 * open writable descriptor inDestination, writing from its current offset
 * (a regular file, memfd, pipe or socket; the caller owns it and it stays
 * open). It changes neither the report file nor any record: everything is
 * opened read-only, so a user who may only read the file can call it. A
 * trusted pending rollback record (see PELKO_ROLLBACK_RECORD_SUFFIX) is
 * applied in the copy only: the bytes in front of its cut point, then the
 * bytes it saved; *outRecordPending (when not NULL) is then set to 1, else to
 * 0. Untrusted records are ignored. The file's shared flock is held only
 * while the bytes are copied, at disk speed (copy_file_range or sendfile
 * where the two descriptors allow, else read and write), after passing the
 * turnstile a waiting report holds (see PELKOReport); a destination that
 * blocks (a full pipe) keeps the lock for as long, so hand a slow consumer a
 * file or memfd. A non-blocking destination is waited for. A file with more
 * than one link is refused like a report into it. The null device (/dev/null)
 * is written nothing and none of the file's bytes are read for it: it only
 * learns *outRecordPending, at once however long the file is.
 * Threads: any number at once, with each other and with reports; the library
 * lock is not taken. *outRecordPending is written only on PELKO_SUCCESS.
 * PELKO_SUCCESS (0) copied (also: an empty file, nothing written);
 * PELKO_NULL_ARGUMENT (2) NULL path;
 * PELKO_INVALID_ARGUMENTS (1) negative inDestination, or one open on the report file itself (nothing
 * written); PELKO_REPORT_GENERATION_UNSUCCESSFUL (700) the file cannot be opened (also: no such file, not a
 * regular file), locked or read, it has more than one link, a trusted record cannot be read, or inDestination
 *     cannot be written (what was written by then stays there);
 * PELKO_REPORT_INSUFFICIENT_MEMORY (703) the destination's device is full or memory ran out. */
PELKO_EXPORT PELKOErrorCode PELKOCopyCommittedReport(const char* inReportPath, int inDestination,
                                                     int* outRecordPending);

/* Writes the time-window body of inReportArg's window and the closing root
 * tag at fp's position, then closes fp in every case: the library takes the
 * stream over. PELKO_SUCCESS (0) written; PELKO_NULL_ARGUMENT (2) NULL fp (nothing closed) or NULL request
 * (fp is closed); PELKO_REPORT_INSUFFICIENT_MEMORY (703) device full or out of memory;
 * PELKO_REPORT_GENERATION_UNSUCCESSFUL (700) any other write failure. It writes from a snapshot, without the
 * library lock; a custom stream must still not call back into the library, since operations that release uses
 * wait for the report to end. */
PELKO_EXPORT PELKOErrorCode PELKOTimeBasedReport(FILE* fp, const PELKOReportArguments* inReportArg);

/* ---- Usage data files --------------------------------------------------- */

/* Stores the file's length in thousands of bytes (truncated; INT_MAX when
 * larger) in *outSizeInMB when that is not NULL; an empty file gives 0.
 * PELKO_SUCCESS (0) measured; PELKO_NULL_ARGUMENT (2) NULL path; PELKO_FEATURE_USAGE_DATA_UNAVAILABLE (601)
 * the file cannot be opened or is a directory, a named pipe, a socket or a character device (the line
 * "PELKOArchive: File unable to open." goes to standard output and *outSizeInMB is left as it was). Only a
 * regular file or a block device is opened (read-only, never read): a character device is never opened. */
PELKO_EXPORT PELKOErrorCode PELKOUsageGetDataFileSize(const char* usageFilePath, int* outSizeInMB);

/* Measures the file named by mUsageFilePath and returns that result; creates,
 * moves and deletes nothing. PELKO_NULL_ARGUMENT (2) for a NULL request. */
PELKO_EXPORT PELKOErrorCode PELKOArchive(const PELKOArchiveArguments* inArchiveArg);

/* Deletes the file. The last name of the path is removed from the folder the rest of it names, opened once:
 * a symbolic link is removed, never what it names, and a folder is never removed. PELKO_SUCCESS (0) removed;
 * PELKO_NULL_ARGUMENT (2) NULL path; PELKO_PURGE_UNSUCCESSFUL (600) it could not be removed, or it is a
 * folder. */
PELKO_EXPORT PELKOErrorCode PELKOPurge(const char* inUsageDataFilePath);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PELKO_APIS_H */
