// Copies and deletes of the public records. Every record is handled by the
// same two templates over a table of its string fields; all other fields are
// copied by value.
#include <cstdlib>

#include "PELKOObject.h"
#include "alloc.h"

namespace {

// Points at a char* member of R rather than at a string, so one table entry reaches the same field
// in both source and copy.
template <typename R>
using StringField = char* R::*;

// R is deduced from both the record and the table, so pairing a record with another type's table
// does not compile; N comes from the table's length.
template <typename R, std::size_t N>
PELKOErrorCode deleteRecord(R* record, const StringField<R> (&strings)[N]) {
  if (record == nullptr) return PELKO_NULL_ARGUMENT;
  // The strings go before the record because their pointers are stored in it. Null fields need no
  // test, since free ignores null.
  for (StringField<R> field : strings) std::free(record->*field);
  std::free(record);
  return PELKO_SUCCESS;
}

// Allocates the record and all its strings before handing it out: when memory
// runs out, whatever was allocated is released and the result is NULL.
template <typename R, std::size_t N>
R* cloneRecord(const R* source, const StringField<R> (&strings)[N]) {
  // A null source and exhausted memory both give NULL, so a caller that must tell them apart has
  // to check its argument first.
  if (source == nullptr) return nullptr;
  R* copy = static_cast<R*>(pelko::allocate(sizeof(R)));
  if (copy == nullptr) return nullptr;
  *copy = *source;
  // The assignment above left the copy pointing at the source's strings. All of them are cleared
  // before the first is copied, so that a failure midway frees only what the copy owns. With the
  // three fields of kArchiveArgStrings, if the second copy fails, deleteRecord frees the first and
  // meets null in the other two; uncleared, the third would still be the source's string and would
  // be freed under its owner.
  for (StringField<R> field : strings) copy->*field = nullptr;
  for (StringField<R> field : strings) {
    // A null string stays null in the copy and does not count as a failure.
    if (source->*field == nullptr) continue;
    copy->*field = pelko::copyString(source->*field);
    if (copy->*field == nullptr) {
      deleteRecord(copy, strings);
      return nullptr;
    }
  }
  return copy;
}

// A table must list each string its record owns: one left out would be shared between clone and
// source, and deleting the record would not free it.
const StringField<PELKOFeatureObject> kFeatureStrings[] = {&PELKOFeatureObject::mFeatureName,
                                                           &PELKOFeatureObject::mAppName};
const StringField<PELKOTrackRecordObject> kTrackRecordStrings[] = {&PELKOTrackRecordObject::mFeatureCode};
const StringField<PELKOReportObject> kReportStrings[] = {&PELKOReportObject::mAppName,
                                                         &PELKOReportObject::mFeatureCode};
const StringField<PELKOArchiveObject> kArchiveStrings[] = {&PELKOArchiveObject::mAppName,
                                                           &PELKOArchiveObject::mUsageDataPath};
const StringField<PELKOInitArguments> kInitStrings[] = {&PELKOInitArguments::mProductName,
                                                        &PELKOInitArguments::mUsageDataPath};
const StringField<PELKOReportArguments> kReportArgStrings[] = {&PELKOReportArguments::mSessionId,
                                                               &PELKOReportArguments::mReportPath};
const StringField<PELKOTrackArguments> kTrackArgStrings[] = {&PELKOTrackArguments::mFeatureCode,
                                                             &PELKOTrackArguments::mSessionId};
const StringField<PELKOArchiveArguments> kArchiveArgStrings[] = {&PELKOArchiveArguments::mProductName,
                                                                 &PELKOArchiveArguments::mArchivePath,
                                                                 &PELKOArchiveArguments::mUsageFilePath};

}  // namespace

extern "C" {

// The caller owns the result and releases it with the matching delete function; the source is left
// unchanged and may be deleted first.
PELKOFeatureObject* cloneFeatureObject(const PELKOFeatureObject* inObject) {
  return cloneRecord(inObject, kFeatureStrings);
}
// The record and its listed strings must be heap blocks that free accepts, so a record on the
// stack or one holding string literals must not be passed. The caller's own pointer is not cleared
// and dangles afterwards.
PELKOErrorCode deletePELKOFeatureObject(PELKOFeatureObject* inObject) {
  return deleteRecord(inObject, kFeatureStrings);
}

PELKOTrackRecordObject* cloneTrackRecordObject(const PELKOTrackRecordObject* inObject) {
  return cloneRecord(inObject, kTrackRecordStrings);
}
PELKOErrorCode deleteTrackRecordObject(PELKOTrackRecordObject* inObject) {
  return deleteRecord(inObject, kTrackRecordStrings);
}

PELKOReportObject* cloneReportObject(const PELKOReportObject* inObject) {
  return cloneRecord(inObject, kReportStrings);
}
PELKOErrorCode deleteReportObject(PELKOReportObject* inObject) {
  return deleteRecord(inObject, kReportStrings);
}

PELKOArchiveObject* cloneArchiveObject(const PELKOArchiveObject* inObject) {
  return cloneRecord(inObject, kArchiveStrings);
}
PELKOErrorCode deleteArchiveObject(PELKOArchiveObject* inObject) {
  return deleteRecord(inObject, kArchiveStrings);
}

PELKOInitArguments* cloneInitArguments(const PELKOInitArguments* inArguments) {
  return cloneRecord(inArguments, kInitStrings);
}
PELKOErrorCode deleteInitArguments(PELKOInitArguments* inArguments) {
  return deleteRecord(inArguments, kInitStrings);
}

PELKOReportArguments* cloneReportArguments(const PELKOReportArguments* inArguments) {
  return cloneRecord(inArguments, kReportArgStrings);
}
PELKOErrorCode deleteReportArguments(PELKOReportArguments* inArguments) {
  return deleteRecord(inArguments, kReportArgStrings);
}

PELKOTrackArguments* cloneTrackArguments(const PELKOTrackArguments* inArguments) {
  return cloneRecord(inArguments, kTrackArgStrings);
}
PELKOErrorCode deleteTrackArguments(PELKOTrackArguments* inArguments) {
  return deleteRecord(inArguments, kTrackArgStrings);
}

PELKOArchiveArguments* cloneArchiveArguments(const PELKOArchiveArguments* inArguments) {
  return cloneRecord(inArguments, kArchiveArgStrings);
}
PELKOErrorCode deleteArchiveArguments(PELKOArchiveArguments* inArguments) {
  return deleteRecord(inArguments, kArchiveArgStrings);
}

}  // extern "C"
