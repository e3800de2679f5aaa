/*
 * pelko: result codes.
 *
 * Every operation of the library reports its outcome as one of these values.
 * The numbers are part of the interface and never change: hosts store them,
 * compare them and pass them across process boundaries.
 *
 * Codes marked "reserved" are returned by no operation of this version: they
 * keep their numbers for hosts that name them, and a later version may give
 * them a use.
 */
#ifndef PELKO_ERROR_CODES_H
#define PELKO_ERROR_CODES_H

#include "pelkoExport.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum errorCode {
  PELKO_GENERIC_FAILURE = -1,
  PELKO_SUCCESS = 0,
  PELKO_INVALID_ARGUMENTS = 1,
  PELKO_NULL_ARGUMENT = 2,

  PELKO_INITIALIZATION_UNSUCCESSFUL = 100,                /* reserved */
  PELKO_ALREADY_INITIALIZED = 101,                        /* reserved */
  PELKO_FEATURE_FACILITATOR_INITIALIZATION_FAILURE = 102, /* reserved */
  PELKO_REPORTER_INITIALIZATION_FAILURE = 103,            /* reserved */
  PELKO_TRACKER_INITIALIZATION_FAILURE = 104,             /* reserved */
  PELKO_ARCHIVER_INITIALIZATION_FAILURE = 105,            /* reserved */
  PELKO_NOT_INITIALIZED = 106,                            /* reserved */

  PELKO_TERMINATION_UNSUCCESSFUL = 200,                /* reserved */
  PELKO_RESOURCES_IN_USE = 201,                        /* reserved */
  PELKO_FEATURE_FACILITATOR_TERMINATION_FAILURE = 202, /* reserved */
  PELKO_REPORTER_TERMINATION_FAILURE = 203,            /* reserved */
  PELKO_TRACKER_TERMINATION_FAILURE = 204,             /* reserved */
  PELKO_ARCHIVER_TERMINATION_FAILURE = 205,            /* reserved */

  PELKO_ARCHIVE_UNSUCCESSFUL = 300,        /* reserved */
  PELKO_ARCHIVE_PLUGIN_UNAVAILABLE = 301,  /* reserved */
  PELKO_ARCHIVE_PLUGIN_LOAD_FAILURE = 302, /* reserved */

  PELKO_FEATURE_REGISTRATION_UNSUCCESSFUL = 400,
  PELKO_FEATURE_ALREADY_REGISTERED = 401,

  PELKO_FEATURE_DEREGISTRATION_UNSUCCESSFUL = 500, /* reserved */
  PELKO_FEATURE_NOT_REGISTERED = 501,

  PELKO_PURGE_UNSUCCESSFUL = 600,
  PELKO_FEATURE_USAGE_DATA_UNAVAILABLE = 601,
  PELKO_INSUFFICIENT_USER_RIGHTS = 602, /* reserved */

  PELKO_REPORT_GENERATION_UNSUCCESSFUL = 700,
  PELKO_REPORT_PLUGIN_UNAVAILABLE = 701,  /* reserved */
  PELKO_REPORT_PLUGIN_LOAD_FAULURE = 702, /* reserved; sic: the published spelling */
  PELKO_REPORT_INSUFFICIENT_MEMORY = 703,

  PELKO_FEATURE_TRACKING_UNSUCCESSFUL = 800,
  PELKO_TRACKING_LIMIT_REACHED = 801, /* the table holds as many uses as the limit allows */
  PELKO_TRACKING_DISABLED = 802       /* collection is off (by the host or DO_NOT_TRACK) */
} PELKOErrorCode;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PELKO_ERROR_CODES_H */
