/*
 * pelko: public enumerations and records.
 *
 * The enumerator values and the record layouts are part of the interface and
 * never change. Fields that carry an enumeration value are plain int fields;
 * values outside an enumeration are accepted everywhere.
 *
 * Records are declared and filled by the host, which keeps them: the library
 * never holds a pointer into a host's record after a call returns. Each record
 * has a copy function that returns an independent heap copy (one malloc block
 * for the record, one block per non-NULL string) and a delete function that
 * releases such a copy. A copy function returns NULL for a NULL source or when
 * memory runs out (then nothing stays allocated). A delete function returns
 * PELKO_NULL_ARGUMENT for NULL and PELKO_SUCCESS otherwise; give it only
 * records made by the matching copy function, and each only once.
 */
#ifndef PELKO_OBJECT_H
#define PELKO_OBJECT_H

#include <time.h>

#include "PELKOErrorCodes.h"
#include "pelkoExport.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Format of a usage report. */
enum report_format {
  kPXML = 0, /* XML usage report: the only format that is written */
  kPJSON = 1 /* accepted; nothing is written for it */
};

/* Host interface through which a feature was used. */
enum interface_name {
  kPGUI = 0,
  kPCLI = 1,
  kPSNMP = 2,
  kPWMI = 3,
  kPNONE = 4 /* no interface: reports carry no interface name */
};

/* Kind of use. */
enum operation_type { kREAD = 0, kWRITE = 1 };

/* One feature of one application. */
typedef struct _FeatureObj {
  char* mFeatureName;
  char* mAppName; /* the feature code is mAppName immediately followed by mFeatureName */
} PELKOFeatureObject;

/* One use of a feature, as handed to PELKOTrackInstance. */
typedef struct _TrackRecordObj {
  char* mFeatureCode;
  int mInterfaceName; /* an interface_name value */
  int mOpCode;        /* an operation_type value */
  time_t mTime;
} PELKOTrackRecordObject;

/* Carried, copied and released only. */
typedef struct _ReportObj {
  char* mAppName;
  char* mFeatureCode;
  int mFormatType;
  time_t mFromDate;
  time_t mToDate;
  long mUsageCount;
  int mInterfaceName;
} PELKOReportObject;

/* Carried, copied and released only. */
typedef struct _ArchiveObj {
  char* mAppName;
  char* mUsageDataPath;
  int mArchiveFormat;
  int mArchiveInterval;
} PELKOArchiveObject;

/* Argument of PELKOInitialize, which reads none of its fields. */
typedef struct _InitArguments {
  char* mProductName;
  char* mUsageDataPath;
} PELKOInitArguments;

/* A report request, read by PELKOReport. */
typedef struct _ReportArguments {
  int mFormat;        /* a report_format value */
  int mReportRequest; /* not read */
  bool mAppend;       /* add to an existing report file; wins over mOverwrite */
  bool mOverwrite;    /* create or truncate the report file */
  char* mSessionId;   /* not read */
  char* mReportPath;
  time_t mFromTime; /* when both times are non-zero, only uses with */
  time_t mToTime;   /* mFromTime <= time <= mToTime are reported */
} PELKOReportArguments;

/* Carried, copied and released only. */
typedef struct _TrackArguments {
  char* mFeatureCode;
  char* mSessionId;
  time_t mTime;
} PELKOTrackArguments;

/* An archive request, read by PELKOArchive, which uses mUsageFilePath alone. */
typedef struct _ArchiveArguments {
  int mArchiveFormat;
  char* mProductName;
  char* mArchivePath;
  char* mUsageFilePath;
} PELKOArchiveArguments;

/* Copies: the caller owns the result and releases it with the matching delete. */
PELKO_EXPORT PELKOFeatureObject* cloneFeatureObject(const PELKOFeatureObject* inObject);
PELKO_EXPORT PELKOTrackRecordObject* cloneTrackRecordObject(const PELKOTrackRecordObject* inObject);
PELKO_EXPORT PELKOReportObject* cloneReportObject(const PELKOReportObject* inObject);
PELKO_EXPORT PELKOArchiveObject* cloneArchiveObject(const PELKOArchiveObject* inObject);
PELKO_EXPORT PELKOInitArguments* cloneInitArguments(const PELKOInitArguments* inArguments);
PELKO_EXPORT PELKOReportArguments* cloneReportArguments(const PELKOReportArguments* inArguments);
PELKO_EXPORT PELKOTrackArguments* cloneTrackArguments(const PELKOTrackArguments* inArguments);
PELKO_EXPORT PELKOArchiveArguments* cloneArchiveArguments(const PELKOArchiveArguments* inArguments);

/* Deletes: release the record and every non-NULL string it holds. */
PELKO_EXPORT PELKOErrorCode deletePELKOFeatureObject(PELKOFeatureObject* inObject);
PELKO_EXPORT PELKOErrorCode deleteTrackRecordObject(PELKOTrackRecordObject* inObject);
PELKO_EXPORT PELKOErrorCode deleteReportObject(PELKOReportObject* inObject);
PELKO_EXPORT PELKOErrorCode deleteArchiveObject(PELKOArchiveObject* inObject);
PELKO_EXPORT PELKOErrorCode deleteInitArguments(PELKOInitArguments* inArguments);
PELKO_EXPORT PELKOErrorCode deleteReportArguments(PELKOReportArguments* inArguments);
PELKO_EXPORT PELKOErrorCode deleteTrackArguments(PELKOTrackArguments* inArguments);
PELKO_EXPORT PELKOErrorCode deleteArchiveArguments(PELKOArchiveArguments* inArguments);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PELKO_OBJECT_H */
