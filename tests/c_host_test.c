/* A host written in C99 against the shared library.
 *
 * It takes the address of every exported operation through a pointer of the
 * operation's exact type, so a missing or changed declaration fails the build
 * and a missing export fails the link; it checks that this table names exactly
 * the operations of the export list given as its argument; and it runs a small
 * real scenario: register, track, walk the table, look up, report into a
 * temporary file, copy records, measure, archive and purge.
 *
 * Usage: c_host_test EXPORTED_SYMBOLS_FILE
 */
#define _POSIX_C_SOURCE 200809L

#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "pelkoAPIs.h"

/* ---- Every exported operation ------------------------------------------- */

#define PELKO_OPERATIONS(X)                                                                          \
  X(PELKOInitialize, PELKOErrorCode, (const PELKOInitArguments*))                                    \
  X(PELKOTerminate, PELKOErrorCode, (const char*))                                                   \
  X(PELKORegister, PELKOErrorCode, (const PELKOFeatureObject*, char**))                              \
  X(PELKODeRegister, PELKOErrorCode, (const char*))                                                  \
  X(PELKOGetFeatureCodeFromRegistrar, PELKOErrorCode, (const PELKOFeatureObject*, char**))           \
  X(PELKOGetAppName, PELKOErrorCode, (const char*, char**))                                          \
  X(isFeatureRegistered, bool, (const char*))                                                        \
  X(getFeatureCode, char*, (const PELKOFeatureObject*))                                              \
  X(deleteFeatureObjectRecord, PELKOErrorCode, (PELKOFeatureObjectRecord*))                          \
  X(initializeFeatureRegister, PELKOErrorCode, (void))                                               \
  X(terminateFeatureRegister, PELKOErrorCode, (void))                                                \
  X(PELKOTrackInstance, PELKOErrorCode, (const PELKOTrackRecordObject*))                             \
  X(PELKOTrackInstanceSuccess, PELKOErrorCode, (const PELKOTrackRecordObject*))                      \
  X(PELKOTrackInstanceFailure, PELKOErrorCode, (const PELKOTrackRecordObject*))                      \
  X(getInterfaceName, char*, (int))                                                                  \
  X(getOperationName, char*, (int))                                                                  \
  X(PELKOReport, PELKOErrorCode, (const PELKOReportArguments*))                                      \
  X(PELKORecoverReport, PELKOErrorCode, (const char*))                                               \
  X(PELKOCopyCommittedReport, PELKOErrorCode, (const char*, int, int*))                              \
  X(PELKOTimeBasedReport, PELKOErrorCode, (FILE*, const PELKOReportArguments*))                      \
  X(PELKOReportAndClear, PELKOErrorCode, (const PELKOReportArguments*))                              \
  X(PELKOSetTrackingLimit, PELKOErrorCode, (unsigned long long))                                     \
  X(PELKOSetCollection, PELKOErrorCode, (bool))                                                      \
  X(PELKOUsageGetDataFileSize, PELKOErrorCode, (const char*, int*))                                  \
  X(PELKOArchive, PELKOErrorCode, (const PELKOArchiveArguments*))                                    \
  X(PELKOPurge, PELKOErrorCode, (const char*))                                                       \
  X(PELKOVersionString, const char*, (void))                                                         \
  X(cloneFeatureObject, PELKOFeatureObject*, (const PELKOFeatureObject*))                            \
  X(cloneTrackRecordObject, PELKOTrackRecordObject*, (const PELKOTrackRecordObject*))                \
  X(cloneReportObject, PELKOReportObject*, (const PELKOReportObject*))                               \
  X(cloneArchiveObject, PELKOArchiveObject*, (const PELKOArchiveObject*))                            \
  X(cloneInitArguments, PELKOInitArguments*, (const PELKOInitArguments*))                            \
  X(cloneReportArguments, PELKOReportArguments*, (const PELKOReportArguments*))                      \
  X(cloneTrackArguments, PELKOTrackArguments*, (const PELKOTrackArguments*))                         \
  X(cloneArchiveArguments, PELKOArchiveArguments*, (const PELKOArchiveArguments*))                   \
  X(deletePELKOFeatureObject, PELKOErrorCode, (PELKOFeatureObject*))                                 \
  X(deleteTrackRecordObject, PELKOErrorCode, (PELKOTrackRecordObject*))                              \
  X(deleteReportObject, PELKOErrorCode, (PELKOReportObject*))                                        \
  X(deleteArchiveObject, PELKOErrorCode, (PELKOArchiveObject*))                                      \
  X(deleteInitArguments, PELKOErrorCode, (PELKOInitArguments*))                                      \
  X(deleteReportArguments, PELKOErrorCode, (PELKOReportArguments*))                                  \
  X(deleteTrackArguments, PELKOErrorCode, (PELKOTrackArguments*))                                    \
  X(deleteArchiveArguments, PELKOErrorCode, (PELKOArchiveArguments*))                                \
  X(createInstanceTrackingNode, PELKOInstanceTrackingNode*, (time_t))                                \
  X(createFeatureTrackingNode, PELKOFeatureTrackingNode*, (const char*, int))                        \
  X(createInterfaceTrackingRecord, PELKOInterfaceTrackingTableRecord*, (int))                        \
  X(addInstanceToFeatureTrackingNode, PELKOErrorCode, (time_t, PELKOFeatureTrackingNode*))           \
  X(addFeatureTrackingNodeToInterfaceTrackingTable, PELKOErrorCode,                                  \
    (const char*, int, PELKOInterfaceTrackingTableRecord*))                                          \
  X(addInterfaceNodeToTrackingTable, PELKOErrorCode, (int, PELKOTrackingTableRecord*))               \
  X(isInterfaceNodePresentInTrackingTable, bool, (int, const PELKOTrackingTableRecord*))             \
  X(isFeatureTrackingNodePresentInInterfaceTrackingTable, bool,                                      \
    (const char*, int, const PELKOInterfaceTrackingTableRecord*))                                    \
  X(getInterfaceTrackingTable, PELKOInterfaceTrackingTableRecord*, (int, PELKOTrackingTableRecord*)) \
  X(getFeatureTrackingNode, PELKOFeatureTrackingNode*,                                               \
    (const char*, int, PELKOInterfaceTrackingTableRecord*))                                          \
  X(deleteInstanceTrackingNode, PELKOErrorCode, (PELKOInstanceTrackingNode*))                        \
  X(deleteInstanceTrackingList, PELKOErrorCode, (PELKOInstanceTrackingNode*))                        \
  X(deleteFeatureTrackingNode, PELKOErrorCode, (PELKOFeatureTrackingNode*))                          \
  X(deleteFeatureTrackingList, PELKOErrorCode, (PELKOFeatureTrackingNode*))                          \
  X(deleteInterfaceTrackingTableRecord, PELKOErrorCode, (PELKOInterfaceTrackingTableRecord*))        \
  X(deleteInterfaceTrackingTable, PELKOErrorCode, (PELKOInterfaceTrackingTableRecord*))              \
  X(deleteTrackingTableRecord, PELKOErrorCode, (PELKOTrackingTableRecord*))                          \
  X(deleteTrackingTable, PELKOErrorCode, (PELKOTrackingTableRecord*))                                \
  X(getTrackingTableHead, PELKOTrackingTableRecord*, (void))                                         \
  X(initializeTrackingData, PELKOErrorCode, (void))                                                  \
  X(cleanTrackingData, PELKOErrorCode, (void))

/* Turns a row of the list into a struct member: X(PELKOPurge, PELKOErrorCode, (const char*))
   becomes a pointer named PELKOPurge to a function that takes const char* and returns
   PELKOErrorCode. */
#define PELKO_FIELD(name, result, parameters) result(*name) parameters;
/* Gives the operation's address as an initialiser. Members and initialisers come from the same
   list in the same order, so they pair up by position. */
#define PELKO_ADDRESS(name, result, parameters) name,
/* Builds a row for the run-time table from the spelled name and the stored address. The macro uses
   AnyOperation and kOperations only where it is expanded, in checkExportList, which is why it can
   stand above both. */
#define PELKO_ROW(name, result, parameters) {#name, (AnyOperation)kOperations.name},

/* Initialising a field of the exact type from the operation: a declaration
 * of another type is an incompatible-pointer error under -Werror. */
static const struct { PELKO_OPERATIONS(PELKO_FIELD) } kOperations = {PELKO_OPERATIONS(PELKO_ADDRESS)};

/* One pointer type for functions of many signatures. C allows the conversion, but a call needs the
   exact type again; here the addresses are only compared with NULL. */
typedef void (*AnyOperation)(void);
/* A row of the table that is matched against the export list, by name. */
struct Operation {
  const char* name;
  AnyOperation address;
};
/* Each row of the list adds one, so three rows would expand to 0 +1 +1 +1, which is 3. */
#define PELKO_COUNT(name, result, parameters) +1
/* An enum constant is a compile-time value in C, and it comes from the same list as the table, so
   it equals the table's length and can bound the loops over it. */
enum { kTableSize = 0 PELKO_OPERATIONS(PELKO_COUNT) };

/* The C compiler lays the records out as the C++ library does. */
#define PELKO_SIZE(type, bytes) typedef char type##_size_check[sizeof(type) == (bytes) ? 1 : -1]
/* A size that differs makes the array length -1, which stops the build. 16 is two pointers of 8
   bytes, so these numbers hold for a target with 64-bit pointers. */
PELKO_SIZE(PELKOFeatureObject, 16);
PELKO_SIZE(PELKOTrackRecordObject, 24);
PELKO_SIZE(PELKOReportObject, 56);
PELKO_SIZE(PELKOArchiveObject, 24);
PELKO_SIZE(PELKOInitArguments, 16);
PELKO_SIZE(PELKOReportArguments, 48);
PELKO_SIZE(PELKOTrackArguments, 24);
PELKO_SIZE(PELKOArchiveArguments, 32);
PELKO_SIZE(PELKOInstanceTrackingNode, 16);
PELKO_SIZE(PELKOFeatureTrackingNode, 32);
PELKO_SIZE(PELKOInterfaceTrackingTableRecord, 24);
PELKO_SIZE(PELKOTrackingTableRecord, 16);
/* The total size would not reveal that the two flags had changed places, since it would still be
   48. Their offsets do: mAppend must be at byte 8 and mOverwrite right after it at byte 9. */
typedef char report_arguments_flags_check[offsetof(PELKOReportArguments, mAppend) == 8 &&
                                                  offsetof(PELKOReportArguments, mOverwrite) == 9
                                              ? 1
                                              : -1];

/* ---- Checking ------------------------------------------------------------ */

static int gFailures = 0;

/* Reports and counts a false condition and then carries on. A pointer that was only checked here
   can still be NULL on the next line, hence the separate guards with return in the functions
   below. */
#define CHECK(condition)                                                            \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++gFailures;                                                                  \
    }                                                                               \
  } while (0)

/* The call is evaluated once and its result kept in result_, so operations with effects, such as
   PELKOPurge, are not run a second time to print the message. */
#define CHECK_RESULT(call, expected)                                                               \
  do {                                                                                             \
    PELKOErrorCode result_ = (call);                                                               \
    if (result_ != (expected)) {                                                                   \
      fprintf(stderr, "%s:%d: %s gave %d, expected %d\n", __FILE__, __LINE__, #call, (int)result_, \
              (int)(expected));                                                                    \
      ++gFailures;                                                                                 \
    }                                                                                              \
  } while (0)

/* The comparison is exact, including case. The table must hold kTableSize rows, as the one in
   checkExportList does. */
static int inTable(const struct Operation* table, const char* name) {
  int i;
  for (i = 0; i < kTableSize; ++i)
    if (strcmp(table[i].name, name) == 0) return 1;
  return 0;
}

/* Every line of the export list is in the table, and the table has no more. */
static void checkExportList(const char* listPath) {
  /* The rows read members of kOperations, which are not constant expressions in C, so the table is
     a local filled in at run time and could not be static. */
  const struct Operation table[] = {PELKO_OPERATIONS(PELKO_ROW)};
  /* Far longer than the names in the table. A line that did not fit would be read in pieces, and
     each piece would count as a listed name. */
  char line[256];
  int listed = 0;
  int i;
  FILE* list = fopen(listPath, "r");
  if (list == NULL) {
    fprintf(stderr, "cannot read the export list %s\n", listPath);
    /* An unreadable list is one failure and ends only this check; the scenario still runs, and
       main returns 1 at the end. */
    ++gFailures;
    return;
  }
  while (fgets(line, sizeof line, list) != NULL) {
    /* strcspn gives the position of the first line-end character, or the length if there is none,
       so both line-end styles and a last line without one work. "PELKOPurge\r\n" is cut at index
       10. */
    line[strcspn(line, "\r\n")] = '\0';
    /* Blank lines are skipped before counting, so an empty line at the end of the list does not
       upset the total. */
    if (line[0] == '\0') continue;
    ++listed;
    if (!inTable(table, line)) {
      fprintf(stderr, "exported %s is not taken by this host\n", line);
      ++gFailures;
    }
  }
  fclose(list);
  /* Every listed name has been looked up in the table by now. With equal counts the table can have
     no extra operation, provided the list names none twice. */
  if (listed != kTableSize) {
    fprintf(stderr, "the export list has %d operations, this host takes %d\n", listed, (int)kTableSize);
    ++gFailures;
  }
  for (i = 0; i < kTableSize; ++i) CHECK(table[i].address != NULL);
}

/* Returns the whole file in memory that the caller frees, or NULL if it cannot be opened or read.
   When opening fails, *length keeps its old value, so callers set it beforehand. */
static char* readFile(const char* path, long* length) {
  char* content;
  FILE* file = fopen(path, "rb");
  if (file == NULL) return NULL;
  fseek(file, 0, SEEK_END);
  *length = ftell(file);
  rewind(file);
  /* The extra zeroed byte ends the content as a C string, so strstr and strncmp can work on it. It
     is not part of *length, and an empty file gives an empty string with length 0. */
  content = calloc((size_t)*length + 1, 1);
  /* A short read is treated as a failure, so callers do not compare against partial content. */
  if (content != NULL && fread(content, 1, (size_t)*length, file) != (size_t)*length) {
    free(content);
    content = NULL;
  }
  fclose(file);
  return content;
}

/* Counts matches that do not overlap: "aa" in "aaa" gives 1, because the search goes on after the
   whole match. The part must not be empty, since the step would then be 0 and the loop would not
   end. */
static int countOf(const char* text, const char* part) {
  int n = 0;
  const char* at = text;
  while ((at = strstr(at, part)) != NULL) {
    ++n;
    at += strlen(part);
  }
  return n;
}

static int endsWith(const char* text, long length, const char* end) {
  long n = (long)strlen(end);
  /* The length is tested first, so that text + length - n cannot point before the start.
     "</UsageReport>" has 14 characters, so a content of 10 is turned down without a comparison. */
  return length >= n && memcmp(text + length - n, end, (size_t)n) == 0;
}

/* ---- The scenario ---------------------------------------------------------- */

static void checkRecordCopies(void) {
  /* These originals sit on the stack and point at string literals. Only their clones go to the
     delete functions, which release memory. */
  PELKOFeatureObject feature = {"Login", "Storage"};
  PELKOTrackRecordObject trackRecord = {"StorageLogin", kPCLI, kWRITE, 42};
  PELKOReportObject report = {"Storage", "StorageLogin", kPXML, 1, 2, 3L, kPGUI};
  PELKOArchiveObject archive = {"Storage", "/var/data", 1, 7};
  /* The NULL path must stay NULL in the clone, just as the empty session string of trackArgs must
     stay an empty string and not become NULL. */
  PELKOInitArguments init = {"Product", NULL};
  /* The two flags differ, as do the two times, so a clone that mixed up either pair would be
     noticed. */
  PELKOReportArguments reportArgs = {kPXML, 0, true, false, "session", "/tmp/report.xml", 10, 20};
  PELKOTrackArguments trackArgs = {"StorageLogin", "", 5};
  PELKOArchiveArguments archiveArgs = {2, "Product", "/tmp/archive", "/tmp/data"};

  PELKOFeatureObject* f = cloneFeatureObject(&feature);
  PELKOTrackRecordObject* t = cloneTrackRecordObject(&trackRecord);
  PELKOReportObject* r = cloneReportObject(&report);
  PELKOArchiveObject* a = cloneArchiveObject(&archive);
  PELKOInitArguments* i = cloneInitArguments(&init);
  PELKOReportArguments* ra = cloneReportArguments(&reportArgs);
  PELKOTrackArguments* ta = cloneTrackArguments(&trackArgs);
  PELKOArchiveArguments* aa = cloneArchiveArguments(&archiveArgs);

  /* The pointers must differ while the text is the same, which shows that the clone has its own
     copy of the string. */
  CHECK(f != NULL && f->mAppName != feature.mAppName && strcmp(f->mFeatureName, "Login") == 0);
  CHECK(t != NULL && strcmp(t->mFeatureCode, "StorageLogin") == 0 && t->mInterfaceName == kPCLI &&
        t->mOpCode == kWRITE && t->mTime == 42);
  CHECK(r != NULL && r->mUsageCount == 3L && r->mInterfaceName == kPGUI && r->mToDate == 2);
  CHECK(a != NULL && strcmp(a->mUsageDataPath, "/var/data") == 0 && a->mArchiveInterval == 7);
  CHECK(i != NULL && i->mUsageDataPath == NULL && strcmp(i->mProductName, "Product") == 0);
  CHECK(ra != NULL && ra->mAppend && !ra->mOverwrite && ra->mFromTime == 10 && ra->mToTime == 20 &&
        strcmp(ra->mReportPath, "/tmp/report.xml") == 0);
  CHECK(ta != NULL && ta->mSessionId != NULL && ta->mSessionId[0] == '\0' && ta->mTime == 5);
  CHECK(aa != NULL && aa->mArchiveFormat == 2 && strcmp(aa->mUsageFilePath, "/tmp/data") == 0);

  /* Each clone goes back through the delete function of its own type. */
  CHECK_RESULT(deletePELKOFeatureObject(f), PELKO_SUCCESS);
  CHECK_RESULT(deleteTrackRecordObject(t), PELKO_SUCCESS);
  CHECK_RESULT(deleteReportObject(r), PELKO_SUCCESS);
  CHECK_RESULT(deleteArchiveObject(a), PELKO_SUCCESS);
  CHECK_RESULT(deleteInitArguments(i), PELKO_SUCCESS);
  CHECK_RESULT(deleteReportArguments(ra), PELKO_SUCCESS);
  CHECK_RESULT(deleteTrackArguments(ta), PELKO_SUCCESS);
  CHECK_RESULT(deleteArchiveArguments(aa), PELKO_SUCCESS);
  /* NULL is an ordinary input here: cloning it gives NULL, and deleting it returns an error code. */
  CHECK(cloneArchiveArguments(NULL) == NULL);
  CHECK_RESULT(deleteReportArguments(NULL), PELKO_NULL_ARGUMENT);
}

static void checkCallerOwnedNodes(void) {
  /* This record is made by the caller and is separate from the table that getTrackingTableHead
     returns, so the steps below do not disturb the tracked uses and the caller has to delete it. */
  PELKOInterfaceTrackingTableRecord* record = createInterfaceTrackingRecord(kPWMI);
  PELKOFeatureTrackingNode* node;
  CHECK(record != NULL);
  if (record == NULL) return;
  CHECK_RESULT(addFeatureTrackingNodeToInterfaceTrackingTable("StorageLogin", kREAD, record), PELKO_SUCCESS);
  /* A feature node is found by its code together with its operation. After adding StorageLogin
     with kREAD, the same code with kWRITE must still be absent. */
  node = getFeatureTrackingNode("StorageLogin", kREAD, record);
  CHECK(node != NULL && isFeatureTrackingNodePresentInInterfaceTrackingTable("StorageLogin", kREAD, record));
  CHECK(!isFeatureTrackingNodePresentInInterfaceTrackingTable("StorageLogin", kWRITE, record));
  CHECK_RESULT(addInstanceToFeatureTrackingNode(7, node), PELKO_SUCCESS);
  /* node is tested again because the CHECK on it above does not stop the function. The new
     instance must be the head of the node's list and carry time 7. */
  CHECK(node != NULL && node->mFeatureInstanceTrackingListHead != NULL &&
        node->mFeatureInstanceTrackingListHead->mTime == 7);
  /* The node and its instance get no delete calls of their own here; the record that holds them is
     deleted as a whole. */
  CHECK_RESULT(deleteInterfaceTrackingTableRecord(record), PELKO_SUCCESS);
  CHECK_RESULT(deleteTrackingTable(NULL), PELKO_NULL_ARGUMENT);
}

static void checkTable(void) {
  /* Expects exactly the uses that main has tracked by then: StorageLogin by GUI at 1000,
     StorageBackup by CLI at 2000 and StorageLogin by GUI at 3000. The returned table belongs to
     the library and is only read. */
  const PELKOTrackingTableRecord* top = getTrackingTableHead();
  const PELKOInterfaceTrackingTableRecord* cli;
  const PELKOInterfaceTrackingTableRecord* gui;
  CHECK(top != NULL && top->mNext == NULL);
  if (top == NULL) return;
  cli = top->mInterfaceTrackingTableListHead; /* newest first */
  /* CLI comes first because its entry was added after the GUI one. The later GUI use at 3000 went
     into the existing GUI entry and did not move it forward. */
  CHECK(cli != NULL && cli->mInterfaceCode == kPCLI);
  if (cli == NULL) return;
  CHECK(strcmp(cli->mFeatureTrackingTableHead->mFeatureCode, "StorageBackup") == 0);
  CHECK(cli->mFeatureTrackingTableHead->opCode == kWRITE);
  gui = cli->mNext;
  CHECK(gui != NULL && gui->mInterfaceCode == kPGUI && gui->mNext == NULL);
  if (gui == NULL) return;
  /* Both GUI reads of StorageLogin hang on one feature node, with the newer time, 3000, ahead of
     1000. */
  CHECK(gui->mFeatureTrackingTableHead->mFeatureInstanceTrackingListHead->mTime == 3000);
  CHECK(gui->mFeatureTrackingTableHead->mFeatureInstanceTrackingListHead->mNext->mTime == 1000);
}

/* The committed copy of the report file equals the file, nothing pending. */
static void checkCommittedCopy(const char* reportPath, long length) {
  char copyPath[4096];
  /* Starts at a value other than the expected 0, so the check below passes only if the library
     really writes the result. */
  int pending = -1;
  long copiedLength = 0;
  char *copied, *content;
  int destination;
  snprintf(copyPath, sizeof copyPath, "%s.copy", reportPath);
  destination = open(copyPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  CHECK(destination >= 0);
  CHECK_RESULT(PELKOCopyCommittedReport(reportPath, destination, &pending), PELKO_SUCCESS);
  CHECK(pending == 0);
  /* The two refused calls run before the comparison, so anything they wrote to the open copy would
     make it differ from the report. */
  CHECK_RESULT(PELKOCopyCommittedReport(NULL, destination, NULL), PELKO_NULL_ARGUMENT);
  CHECK_RESULT(PELKOCopyCommittedReport(reportPath, -1, NULL), PELKO_INVALID_ARGUMENTS);
  /* The descriptor stays open across all three calls, and closing it is the caller's job. */
  close(destination);
  copied = readFile(copyPath, &copiedLength);
  /* Reads the report again and replaces the length passed in, so the comparison uses the file's
     present size. */
  content = readFile(reportPath, &length);
  CHECK(copied != NULL && content != NULL && copiedLength == length &&
        memcmp(copied, content, (size_t)length) == 0);
  free(copied);
  free(content);
  unlink(copyPath);
}

/* The steps build on each other: a full report creates the file, a windowed one is appended, the
   content is checked, and the purge at the end removes the file. That leaves the folder empty for
   the rmdir in main. */
static void checkReports(const char* reportPath) {
  /* With both times at 0 the first report has no window and covers all three uses. The path is
     filled in below, with a cast because the field is a plain char pointer. */
  PELKOReportArguments request = {kPXML, 0, false, true, NULL, NULL, 0, 0};
  char* content;
  long length = 0;
  int size = -1;
  PELKOArchiveArguments archive = {0, NULL, NULL, NULL};

  request.mReportPath = (char*)reportPath;
  CHECK_RESULT(PELKOReport(&request), PELKO_SUCCESS);
  /* The same request is turned from overwrite to append and given a window from 1500 to 2500. Of
     the uses at 1000, 2000 and 3000 only the CLI one at 2000 falls inside. */
  request.mOverwrite = false;
  request.mAppend = true;
  request.mFromTime = 1500;
  request.mToTime = 2500;
  CHECK_RESULT(PELKOReport(&request), PELKO_SUCCESS);

  content = readFile(reportPath, &length);
  CHECK(content != NULL);
  if (content == NULL) return;
  /* 68 is the length of the compared text, 55 characters for the XML declaration and 13 for the
     opening tag, so nothing after it matters. */
  CHECK(strncmp(content, "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?><UsageReport>", 68) ==
        0);
  CHECK(endsWith(content, length, "</UsageReport>"));
  /* Appending has to place the new entries before the closing tag. A second document added after
     the first would show this tag twice. */
  CHECK(countOf(content, "</UsageReport>") == 1);
  /* The text includes the group's opening tag, so it matches only the first entry of the group;
     the second GUI read follows in the same group and is not counted here. */
  CHECK(countOf(content, "<Storage_GUI><featureCode>StorageLogin</featureCode><action>read</action>") == 1);
  CHECK(countOf(content, "<Storage_CLI><featureCode>StorageBackup</featureCode><action>write</action>") == 1);
  /* This entry comes from the appended windowed report, which names the interface inside an
     instance element instead of in the group's tag. */
  CHECK(countOf(content, "<instance><interface>CLI</interface><featureCode>StorageBackup</featureCode>") ==
        1);
  CHECK(countOf(content, "<featureCode>") == 4); /* three uses, and one of them again in the window */
  free(content);
  CHECK_RESULT(PELKORecoverReport(reportPath), PELKO_SUCCESS); /* nothing pending */
  CHECK_RESULT(PELKORecoverReport(NULL), PELKO_NULL_ARGUMENT);
  checkCommittedCopy(reportPath, length);

  CHECK_RESULT(PELKOUsageGetDataFileSize(reportPath, &size), PELKO_SUCCESS);
  /* The size is in thousands of bytes, rounded down: 1500 bytes give 1 and 999 give 0. */
  CHECK(size == (int)(length / 1000));
  archive.mUsageFilePath = (char*)reportPath;
  /* Archiving must leave the report in place, since the purge of the same path right after it has
     to succeed. */
  CHECK_RESULT(PELKOArchive(&archive), PELKO_SUCCESS);
  CHECK_RESULT(PELKOPurge(reportPath), PELKO_SUCCESS);
  CHECK(access(reportPath, F_OK) != 0);
  /* The file is gone by now, and purging a path that does not exist is an error rather than a
     silent success. */
  CHECK_RESULT(PELKOPurge(reportPath), PELKO_PURGE_UNSUCCESSFUL);
}

/* The library reports the version of the headers it was built with, and the
 * string spells the three numbers. */
static void checkVersion(void) {
  char spelled[64];
  const char* loaded = PELKOVersionString();
  /* Builds the text from the three numeric macros, so that a change to the numbers without the
     string, or the other way round, is caught. */
  snprintf(spelled, sizeof spelled, "%d.%d.%d", PELKO_VERSION_MAJOR, PELKO_VERSION_MINOR,
           PELKO_VERSION_PATCH);
  CHECK(loaded != NULL && strcmp(loaded, PELKO_VERSION_STRING) == 0);
  CHECK(strcmp(spelled, PELKO_VERSION_STRING) == 0);
  /* The same pointer comes back on a second call, so the string is not a fresh copy and must not
     be freed, unlike the texts that main frees below. */
  CHECK(PELKOVersionString() == loaded);
}

int main(int argc, char** argv) {
  PELKOFeatureObject login = {"Login", "Storage"};
  PELKOFeatureObject backup = {"Backup", "Storage"};
  PELKOTrackRecordObject use = {NULL, kPGUI, kREAD, 1000};
  /* These start as NULL so that a registration that fails without setting its output is caught by
     the checks below. */
  char* loginCode = NULL;
  char* backupCode = NULL;
  char* text = NULL;
  /* An array and not a pointer to a literal, because mkdtemp writes the final name into it. */
  char folder[] = "/tmp/pelko-c-host-XXXXXX";
  /* The array takes 25 bytes with its terminator, and "/UsageReport.xml" adds 16 characters, so
     the 32 extra bytes are enough. */
  char reportPath[sizeof folder + 32];

  if (argc != 2) {
    fprintf(stderr, "usage: %s EXPORTED_SYMBOLS_FILE\n", argv[0]);
    return 2;
  }
  /* Needs no initialised library, as it only compares names and addresses. */
  checkExportList(argv[1]);
  checkVersion();

  CHECK_RESULT(PELKOInitialize(NULL), PELKO_SUCCESS);
  CHECK_RESULT(PELKORegister(&login, &loginCode), PELKO_SUCCESS);
  CHECK_RESULT(PELKORegister(&backup, &backupCode), PELKO_SUCCESS);
  /* A second registration of the same feature is refused, and the code from the first one stays
     valid. */
  CHECK_RESULT(PELKORegister(&login, NULL), PELKO_FEATURE_ALREADY_REGISTERED);
  CHECK(loginCode != NULL && strcmp(loginCode, "StorageLogin") == 0);
  CHECK(backupCode != NULL && strcmp(backupCode, "StorageBackup") == 0);
  /* The uses below are tracked by these codes, so going on without them would test nothing. */
  if (loginCode == NULL || backupCode == NULL) return 1;

  /* One record is reused for three uses with its fields changed in between. The library must
     therefore keep its own values, which checkTable confirms from the stored times. */
  use.mFeatureCode = loginCode;
  CHECK_RESULT(PELKOTrackInstance(&use), PELKO_SUCCESS);
  use.mFeatureCode = backupCode;
  use.mInterfaceName = kPCLI;
  use.mOpCode = kWRITE;
  /* 2000 is chosen to fall inside the window that checkReports uses later, with 1000 and 3000
     outside it. */
  use.mTime = 2000;
  CHECK_RESULT(PELKOTrackInstance(&use), PELKO_SUCCESS);
  use.mFeatureCode = loginCode;
  use.mInterfaceName = kPGUI;
  use.mOpCode = kREAD;
  use.mTime = 3000;
  CHECK_RESULT(PELKOTrackInstance(&use), PELKO_SUCCESS);
  /* Neither call may add a use. If the second did, checkTable would find another 3000 behind the
     head of the GUI list where it expects 1000. */
  CHECK_RESULT(PELKOTrackInstanceSuccess(NULL), PELKO_SUCCESS);
  CHECK_RESULT(PELKOTrackInstanceFailure(&use), PELKO_SUCCESS);
  checkTable();

  CHECK(isFeatureRegistered("StorageLogin") && !isFeatureRegistered("storagelogin"));
  CHECK_RESULT(PELKOGetAppName(loginCode, &text), PELKO_SUCCESS);
  CHECK(text != NULL && strcmp(text, "Storage") == 0);
  free(text);
  /* Cleared after the free, so that if the next call sets nothing, the check sees NULL and not a
     released string. */
  text = NULL;
  CHECK_RESULT(PELKOGetFeatureCodeFromRegistrar(&backup, &text), PELKO_SUCCESS);
  CHECK(text != NULL && strcmp(text, "StorageBackup") == 0);
  free(text);
  text = getFeatureCode(&login);
  CHECK(text != NULL && strcmp(text, "StorageLogin") == 0);
  free(text);
  text = getInterfaceName(kPSNMP);
  CHECK(text != NULL && strcmp(text, "SNMP") == 0);
  free(text);
  text = getOperationName(kWRITE);
  CHECK(text != NULL && strcmp(text, "write") == 0);
  free(text);

  if (mkdtemp(folder) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  snprintf(reportPath, sizeof reportPath, "%s/UsageReport.xml", folder);
  /* Has to come after the three uses are tracked and while both features are still registered,
     because the report is made from them. */
  checkReports(reportPath);
  /* rmdir removes only an empty folder, which is why checkReports purges the report and
     checkCommittedCopy deletes its copy. */
  rmdir(folder);

  checkRecordCopies();
  checkCallerOwnedNodes();

  CHECK_RESULT(PELKODeRegister(backupCode), PELKO_SUCCESS);
  /* use still names StorageLogin here, which must keep working after the other feature has been
     deregistered. */
  CHECK_RESULT(PELKOTrackInstance(&use), PELKO_SUCCESS);
  /* backupCode is the caller's own string and remains readable after the feature is gone; it is
     freed only after this last use. */
  use.mFeatureCode = backupCode;
  CHECK_RESULT(PELKOTrackInstance(&use), PELKO_FEATURE_NOT_REGISTERED);
  free(loginCode);
  free(backupCode);

  CHECK_RESULT(PELKOTerminate(NULL), PELKO_SUCCESS);
  /* Terminating must drop the tracked uses as well as the registrations, so the table has no head
     and a code known before is now unknown. */
  CHECK(getTrackingTableHead() == NULL);
  CHECK_RESULT(PELKOGetAppName("StorageLogin", NULL), PELKO_FEATURE_NOT_REGISTERED);
  /* The feature register and the tracking data can also be started and ended on their own, even
     after the library as a whole has been terminated. */
  CHECK_RESULT(initializeFeatureRegister(), PELKO_SUCCESS);
  CHECK_RESULT(terminateFeatureRegister(), PELKO_SUCCESS);
  CHECK_RESULT(initializeTrackingData(), PELKO_SUCCESS);
  CHECK_RESULT(cleanTrackingData(), PELKO_SUCCESS);

  if (gFailures != 0) {
    fprintf(stderr, "%d check(s) failed\n", gFailures);
    return 1;
  }
  printf("C host: %d operations taken, scenario passed\n", (int)kTableSize);
  return 0;
}
