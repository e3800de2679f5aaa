// ============================================================================
// THESE NUMBERS NEVER CHANGE.
//
// Hosts store result codes, compare them and pass them between processes, and
// they compile the records and tracking-table nodes into their own code and
// walk the nodes through their fields. Every value and every offset below is
// therefore part of the library's binary interface on x86-64 Linux. If one of
// these assertions fails, the change that broke it is wrong, not the
// assertion. The file only has to compile.
// ============================================================================
#include <cstddef>
#include <ctime>
#include <type_traits>

#include "PELKOErrorCodes.h"
#include "PELKOObject.h"
#include "pelkoAPIs.h"
#include "tracker.h"

// Checks the offset and the exact type, since a change from int to unsigned would move nothing and
// pass the first test. PELKO_FIELD(PELKOFeatureObject, mAppName, 8, char*) fails with the message
// "PELKOFeatureObject::mAppName" when the field is not at byte 8. The last assertion has no
// semicolon, so each use supplies it.
#define PELKO_FIELD(Type, field, offset, FieldType)                    \
  static_assert(offsetof(Type, field) == (offset), #Type "::" #field); \
  static_assert(std::is_same_v<decltype(Type::field), FieldType>, #Type "::" #field " type")

// ---- Result codes ----------------------------------------------------------

static_assert(sizeof(PELKOErrorCode) == 4, "PELKOErrorCode is 32 bits");
// The size alone would also admit an unsigned type, in which PELKO_GENERIC_FAILURE could not be
// -1.
static_assert(std::is_signed_v<std::underlying_type_t<PELKOErrorCode>>, "PELKOErrorCode is signed");
static_assert(std::is_same_v<PELKOErrorCode, errorCode>, "PELKOErrorCode names enum errorCode");

// The one negative code. A host that tests for failure must compare with 0 for inequality, because
// the other failures are positive.
static_assert(PELKO_GENERIC_FAILURE == -1);
static_assert(PELKO_SUCCESS == 0);
static_assert(PELKO_INVALID_ARGUMENTS == 1);
static_assert(PELKO_NULL_ARGUMENT == 2);
// From here each group of codes starts at a new hundred. Inserting an enumerator without an
// explicit value in the middle of a group would shift its successors, and the assertions on them
// would fail.
static_assert(PELKO_INITIALIZATION_UNSUCCESSFUL == 100);
static_assert(PELKO_ALREADY_INITIALIZED == 101);
static_assert(PELKO_FEATURE_FACILITATOR_INITIALIZATION_FAILURE == 102);
static_assert(PELKO_REPORTER_INITIALIZATION_FAILURE == 103);
static_assert(PELKO_TRACKER_INITIALIZATION_FAILURE == 104);
static_assert(PELKO_ARCHIVER_INITIALIZATION_FAILURE == 105);
static_assert(PELKO_NOT_INITIALIZED == 106);
static_assert(PELKO_TERMINATION_UNSUCCESSFUL == 200);
static_assert(PELKO_RESOURCES_IN_USE == 201);
static_assert(PELKO_FEATURE_FACILITATOR_TERMINATION_FAILURE == 202);
static_assert(PELKO_REPORTER_TERMINATION_FAILURE == 203);
static_assert(PELKO_TRACKER_TERMINATION_FAILURE == 204);
static_assert(PELKO_ARCHIVER_TERMINATION_FAILURE == 205);
static_assert(PELKO_ARCHIVE_UNSUCCESSFUL == 300);
static_assert(PELKO_ARCHIVE_PLUGIN_UNAVAILABLE == 301);
static_assert(PELKO_ARCHIVE_PLUGIN_LOAD_FAILURE == 302);
static_assert(PELKO_FEATURE_REGISTRATION_UNSUCCESSFUL == 400);
static_assert(PELKO_FEATURE_ALREADY_REGISTERED == 401);
static_assert(PELKO_FEATURE_DEREGISTRATION_UNSUCCESSFUL == 500);
static_assert(PELKO_FEATURE_NOT_REGISTERED == 501);
static_assert(PELKO_PURGE_UNSUCCESSFUL == 600);
static_assert(PELKO_FEATURE_USAGE_DATA_UNAVAILABLE == 601);
static_assert(PELKO_INSUFFICIENT_USER_RIGHTS == 602);
static_assert(PELKO_REPORT_GENERATION_UNSUCCESSFUL == 700);
static_assert(PELKO_REPORT_PLUGIN_UNAVAILABLE == 701);
static_assert(PELKO_REPORT_PLUGIN_LOAD_FAULURE == 702);
static_assert(PELKO_REPORT_INSUFFICIENT_MEMORY == 703);
static_assert(PELKO_FEATURE_TRACKING_UNSUCCESSFUL == 800);

// ---- The three small enumerations ------------------------------------------

static_assert(kPXML == 0);
// The records keep the format in a plain int, so the compiler does not tie the field to this
// enumeration and the number itself is what hosts and library share.
static_assert(kPJSON == 1);

// Zero is a real interface here, and kPNONE is 4. A track record cleared to zero therefore names
// kPGUI, not the absence of an interface.
static_assert(kPGUI == 0);
static_assert(kPCLI == 1);
static_assert(kPSNMP == 2);
static_assert(kPWMI == 3);
static_assert(kPNONE == 4);

// A cleared mOpCode likewise reads as kREAD.
static_assert(kREAD == 0);
static_assert(kWRITE == 1);

// ---- Scalar types the layouts rest on ---------------------------------------

static_assert(sizeof(void*) == 8 && sizeof(int) == 4 && sizeof(long) == 8 && sizeof(bool) == 1);
static_assert(sizeof(time_t) == 8 && std::is_signed_v<time_t>, "time_t is signed 64-bit");

// ---- Public records --------------------------------------------------------

static_assert(sizeof(PELKOFeatureObject) == 16);
PELKO_FIELD(PELKOFeatureObject, mFeatureName, 0, char*);
PELKO_FIELD(PELKOFeatureObject, mAppName, 8, char*);

// 8 + 4 + 4 + 8 = 24: the two ints fill one 8-byte slot, so there is no padding.
static_assert(sizeof(PELKOTrackRecordObject) == 24);
PELKO_FIELD(PELKOTrackRecordObject, mFeatureCode, 0, char*);
PELKO_FIELD(PELKOTrackRecordObject, mInterfaceName, 8, int);
PELKO_FIELD(PELKOTrackRecordObject, mOpCode, 12, int);
PELKO_FIELD(PELKOTrackRecordObject, mTime, 16, time_t);

// The last int ends at byte 52, and the size is rounded up to 56 so that the 8-byte fields stay
// aligned in an array of these records.
static_assert(sizeof(PELKOReportObject) == 56);
PELKO_FIELD(PELKOReportObject, mAppName, 0, char*);
PELKO_FIELD(PELKOReportObject, mFeatureCode, 8, char*);
PELKO_FIELD(PELKOReportObject, mFormatType, 16, int);
// mFormatType ends at byte 20; four bytes of padding bring this field to a multiple of 8.
PELKO_FIELD(PELKOReportObject, mFromDate, 24, time_t);
PELKO_FIELD(PELKOReportObject, mToDate, 32, time_t);
PELKO_FIELD(PELKOReportObject, mUsageCount, 40, long);
PELKO_FIELD(PELKOReportObject, mInterfaceName, 48, int);

// The two ints at the end share one slot, so 8 + 8 + 4 + 4 = 24 needs no padding at the end.
static_assert(sizeof(PELKOArchiveObject) == 24);
PELKO_FIELD(PELKOArchiveObject, mAppName, 0, char*);
PELKO_FIELD(PELKOArchiveObject, mUsageDataPath, 8, char*);
PELKO_FIELD(PELKOArchiveObject, mArchiveFormat, 16, int);
PELKO_FIELD(PELKOArchiveObject, mArchiveInterval, 20, int);

static_assert(sizeof(PELKOInitArguments) == 16);
PELKO_FIELD(PELKOInitArguments, mProductName, 0, char*);
PELKO_FIELD(PELKOInitArguments, mUsageDataPath, 8, char*);

// The fields take 42 bytes and the padding after the two flags takes 6.
static_assert(sizeof(PELKOReportArguments) == 48);
PELKO_FIELD(PELKOReportArguments, mFormat, 0, int);
PELKO_FIELD(PELKOReportArguments, mReportRequest, 4, int);
PELKO_FIELD(PELKOReportArguments, mAppend, 8, bool);
PELKO_FIELD(PELKOReportArguments, mOverwrite, 9, bool);
// The flags end at byte 10, so bytes 10 to 15 are padding. A further bool placed there would leave
// all these offsets and the size unchanged, and no assertion here would notice it.
PELKO_FIELD(PELKOReportArguments, mSessionId, 16, char*);
PELKO_FIELD(PELKOReportArguments, mReportPath, 24, char*);
PELKO_FIELD(PELKOReportArguments, mFromTime, 32, time_t);
PELKO_FIELD(PELKOReportArguments, mToTime, 40, time_t);

static_assert(sizeof(PELKOTrackArguments) == 24);
PELKO_FIELD(PELKOTrackArguments, mFeatureCode, 0, char*);
PELKO_FIELD(PELKOTrackArguments, mSessionId, 8, char*);
PELKO_FIELD(PELKOTrackArguments, mTime, 16, time_t);

static_assert(sizeof(PELKOArchiveArguments) == 32);
PELKO_FIELD(PELKOArchiveArguments, mArchiveFormat, 0, int);
// The int before it ends at byte 4, and the pointer needs a multiple of 8.
PELKO_FIELD(PELKOArchiveArguments, mProductName, 8, char*);
PELKO_FIELD(PELKOArchiveArguments, mArchivePath, 16, char*);
PELKO_FIELD(PELKOArchiveArguments, mUsageFilePath, 24, char*);

// ---- Tracking-table nodes --------------------------------------------------

static_assert(sizeof(PELKOInstanceTrackingNode) == 16);
PELKO_FIELD(PELKOInstanceTrackingNode, mTime, 0, time_t);
// Hosts follow this link themselves, so its position matters as much as that of the data.
PELKO_FIELD(PELKOInstanceTrackingNode, mNext, 8, PELKOInstanceTrackingNode*);

static_assert(sizeof(PELKOFeatureTrackingNode) == 32);
PELKO_FIELD(PELKOFeatureTrackingNode, mFeatureCode, 0, char*);
PELKO_FIELD(PELKOFeatureTrackingNode, opCode, 8, int);
// opCode ends at byte 12, which leaves four bytes of padding before this pointer.
PELKO_FIELD(PELKOFeatureTrackingNode, mFeatureInstanceTrackingListHead, 16, PELKOInstanceTrackingNode*);
PELKO_FIELD(PELKOFeatureTrackingNode, mNext, 24, PELKOFeatureTrackingNode*);

static_assert(sizeof(PELKOInterfaceTrackingTableRecord) == 24);
PELKO_FIELD(PELKOInterfaceTrackingTableRecord, mInterfaceCode, 0, int);
// Each interface record leads to a list of feature nodes, and each of those to a list of times; a
// wrong offset here would send a walking host to a wrong address.
PELKO_FIELD(PELKOInterfaceTrackingTableRecord, mFeatureTrackingTableHead, 8, PELKOFeatureTrackingNode*);
PELKO_FIELD(PELKOInterfaceTrackingTableRecord, mNext, 16, PELKOInterfaceTrackingTableRecord*);

static_assert(sizeof(PELKOTrackingTableRecord) == 16);
PELKO_FIELD(PELKOTrackingTableRecord, mInterfaceTrackingTableListHead, 0, PELKOInterfaceTrackingTableRecord*);
PELKO_FIELD(PELKOTrackingTableRecord, mNext, 8, PELKOTrackingTableRecord*);

// The structure tags that C hosts may name.
static_assert(std::is_same_v<PELKOFeatureObject, struct _FeatureObj>);
// If a tag were renamed in the header, naming it here would declare a new, incomplete struct. The
// code would still parse, and the comparison of the two types is what fails.
static_assert(std::is_same_v<PELKOTrackRecordObject, struct _TrackRecordObj>);
static_assert(std::is_same_v<PELKOReportObject, struct _ReportObj>);
static_assert(std::is_same_v<PELKOArchiveObject, struct _ArchiveObj>);
static_assert(std::is_same_v<PELKOInitArguments, struct _InitArguments>);
static_assert(std::is_same_v<PELKOReportArguments, struct _ReportArguments>);
static_assert(std::is_same_v<PELKOTrackArguments, struct _TrackArguments>);
static_assert(std::is_same_v<PELKOArchiveArguments, struct _ArchiveArguments>);
// The tags of the nodes do not follow their type names, so both spellings have to be pinned.
static_assert(std::is_same_v<PELKOInstanceTrackingNode, struct _InstanceTrackingList>);
static_assert(std::is_same_v<PELKOFeatureTrackingNode, struct _FeatureTrackingNode>);
static_assert(std::is_same_v<PELKOInterfaceTrackingTableRecord, struct _InterfaceTrackingRecord>);
static_assert(std::is_same_v<PELKOTrackingTableRecord, struct _TrackingTableRecord>);
