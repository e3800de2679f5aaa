// The feature registry: a newest-first list of registrations, with the code
// index beside it so that registration tests and lookups by code cost one hash
// lookup. The list keeps the order and owns the records.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "alloc.h"
#include "boundary.h"
#include "codeIndex.h"
#include "libraryLock.h"
#include "pelkoAPIs.h"
#include "registry.h"

// Turns an application name and a feature name into one code and keeps a record for each
// registered code. Public calls reject NULL arguments, take the library lock and hand over to
// helpers that expect it held. Each index entry points at its record and at the pointer that leads
// to that record, so unlinking needs no walk; linking and unlinking must keep both in step.
// Strings handed to callers are copies made under the lock, because the records can be freed as
// soon as it is released.
struct _FeatureObject {
  char* mCode;
  PELKOFeatureObject* mFeatureObject;
  struct _FeatureObject* mNext;
};

namespace {

PELKOFeatureObjectRecord* gFeatureObjectRecordHead PELKO_GUARDED_BY(pelko::gLibraryMutex) = nullptr;
// Counts the times registrations went away, so that tracking threads know to
// check their codes again; read without the lock.
std::atomic<std::uint64_t> gRegistryGeneration{1};

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using UniqueChars = std::unique_ptr<char, FreeDeleter>;
struct ObjectDeleter {
  void operator()(PELKOFeatureObject* p) const { deletePELKOFeatureObject(p); }
};

// Only NULL is refused; empty names pass.
bool hasBothNames(const PELKOFeatureObject* object) {
  return object != nullptr && object->mFeatureName != nullptr && object->mAppName != nullptr;
}

// Hands out a copy of `value` through `out` (when not NULL).
// PELKO_GENERIC_FAILURE when memory runs out; `out` is then untouched.
PELKOErrorCode handOut(const char* value, char** out) {
  if (out == nullptr) return PELKO_SUCCESS;
  char* copy = pelko::copyString(value);
  if (copy == nullptr) return PELKO_GENERIC_FAILURE;
  *out = copy;
  return PELKO_SUCCESS;
}

pelko::CodeEntry* registeredEntry(const char* code) PELKO_REQUIRES(pelko::gLibraryMutex) {
  pelko::CodeEntry* e = pelko::codeIndex().find(code);
  return e != nullptr && e->registration() != nullptr ? e : nullptr;
}

// Allocates everything a registration needs, then links it in front of the
// registry: a failure leaves the registry and the index as they were.
PELKOErrorCode registerLocked(const PELKOFeatureObject* object, char** outFeatureCode)
    PELKO_REQUIRES(pelko::gLibraryMutex) {
  UniqueChars code(getFeatureCode(object));
  if (code == nullptr) return PELKO_FEATURE_REGISTRATION_UNSUCCESSFUL;
  if (registeredEntry(code.get()) != nullptr) return PELKO_FEATURE_ALREADY_REGISTERED;

  std::unique_ptr<PELKOFeatureObjectRecord, FreeDeleter> record(
      static_cast<PELKOFeatureObjectRecord*>(pelko::allocate(sizeof(PELKOFeatureObjectRecord))));
  std::unique_ptr<PELKOFeatureObject, ObjectDeleter> copy(cloneFeatureObject(object));
  UniqueChars handed(outFeatureCode != nullptr ? pelko::copyString(code.get()) : nullptr);
  if (record == nullptr || copy == nullptr || (outFeatureCode != nullptr && handed == nullptr))
    return PELKO_FEATURE_REGISTRATION_UNSUCCESSFUL;
  pelko::CodeEntry* entry = &pelko::codeIndex().findOrCreate(code.get());  // may throw; nothing linked yet

  pelko::CodeIndex& index = pelko::codeIndex();
  PELKOFeatureObjectRecord* r = record.release();
  r->mNext = gFeatureObjectRecordHead;
  r->mFeatureObject = copy.release();
  r->mCode = code.release();
  if (r->mNext != nullptr) index.relink(*index.find(r->mNext->mCode), &r->mNext);
  gFeatureObjectRecordHead = r;
  index.registerEntry(*entry, r, &gFeatureObjectRecordHead);
  if (outFeatureCode != nullptr) *outFeatureCode = handed.release();
  return PELKO_SUCCESS;
}

PELKOErrorCode deRegisterLocked(const char* code) PELKO_REQUIRES(pelko::gLibraryMutex) {
  pelko::CodeEntry* entry = registeredEntry(code);
  if (entry == nullptr) return PELKO_FEATURE_NOT_REGISTERED;
  pelko::CodeIndex& index = pelko::codeIndex();
  PELKOFeatureObjectRecord* r = entry->registration();
  PELKOFeatureObjectRecord** link = index.linkOf(*entry);
  *link = r->mNext;
  if (r->mNext != nullptr) index.relink(*index.find(r->mNext->mCode), link);
  index.unregister(*entry);  // may free the entry
  deleteFeatureObjectRecord(r);
  pelko::registrationsChanged();
  return PELKO_SUCCESS;
}

// Looks up both names exactly, feature name first; no code is formed, so
// (ab, c) does not find the registration of (a, bc).
const PELKOFeatureObjectRecord* findByNames(const PELKOFeatureObject* names)
    PELKO_REQUIRES(pelko::gLibraryMutex) {
  // At most one record can match, since equal pairs form equal codes and registerLocked refuses
  // the second. The walk is linear in the number of registrations.
  for (const PELKOFeatureObjectRecord* r = gFeatureObjectRecordHead; r != nullptr; r = r->mNext) {
    if (std::strcmp(r->mFeatureObject->mFeatureName, names->mFeatureName) == 0 &&
        std::strcmp(r->mFeatureObject->mAppName, names->mAppName) == 0)
      return r;
  }
  return nullptr;
}

}  // namespace

namespace pelko {

const char* registeredAppName(const char* code) {
  CodeEntry* entry = registeredEntry(code);
  return entry == nullptr ? nullptr : entry->registration()->mFeatureObject->mAppName;
}

void registrationsChanged() { gRegistryGeneration.fetch_add(1, std::memory_order_acq_rel); }

std::uint64_t registryGeneration() { return gRegistryGeneration.load(std::memory_order_acquire); }

// Expects the library lock held. During the loop index entries still refer to freed records, so no
// code may be looked up until the index has been told to forget them.
void releaseRegistry() {
  while (gFeatureObjectRecordHead != nullptr) {
    PELKOFeatureObjectRecord* r = gFeatureObjectRecordHead;
    gFeatureObjectRecordHead = r->mNext;
    deleteFeatureObjectRecord(r);
  }
  codeIndex().forgetRegistrations();
  registrationsChanged();
}

}  // namespace pelko

extern "C" {

char* getFeatureCode(const PELKOFeatureObject* inFeatureObject) {
  if (!hasBothNames(inFeatureObject)) return nullptr;
  std::size_t a = std::strlen(inFeatureObject->mAppName);
  std::size_t f = std::strlen(inFeatureObject->mFeatureName);
  // The extra zeroed byte ends the string: names of 3 and 5 characters take 9 bytes, and the
  // copies below fill the first 8.
  char* code = static_cast<char*>(pelko::allocateZeroed(a + f + 1, 1));
  if (code == nullptr) return nullptr;
  std::memcpy(code, inFeatureObject->mAppName, a);
  std::memcpy(code + a, inFeatureObject->mFeatureName, f);
  return code;
}

PELKOErrorCode PELKORegister(const PELKOFeatureObject* inFeatureObject, char** outFeatureCode) {
  if (!hasBothNames(inFeatureObject)) return PELKO_NULL_ARGUMENT;
  return pelko::guarded(PELKO_FEATURE_REGISTRATION_UNSUCCESSFUL, [&]() {
    // Taken inside the lambda, so that an exception from registerLocked releases the lock on its
    // way out.
    pelko::LibraryLock lock(pelko::gLibraryMutex);
    return registerLocked(inFeatureObject, outFeatureCode);
  });
}

PELKOErrorCode PELKODeRegister(const char* inFeatureCode) {
  if (inFeatureCode == nullptr) return PELKO_NULL_ARGUMENT;
  pelko::LibraryLock lock(pelko::gLibraryMutex);
  return deRegisterLocked(inFeatureCode);
}

PELKOErrorCode PELKOGetFeatureCodeFromRegistrar(const PELKOFeatureObject* featureObj, char** outFeatureCode) {
  if (!hasBothNames(featureObj)) return PELKO_NULL_ARGUMENT;
  pelko::LibraryLock lock(pelko::gLibraryMutex);
  const PELKOFeatureObjectRecord* r = findByNames(featureObj);
  return r == nullptr ? PELKO_FEATURE_NOT_REGISTERED : handOut(r->mCode, outFeatureCode);
}

PELKOErrorCode PELKOGetAppName(const char* featureCode, char** outAppName) {
  if (featureCode == nullptr) return PELKO_NULL_ARGUMENT;
  pelko::LibraryLock lock(pelko::gLibraryMutex);
  const char* app = pelko::registeredAppName(featureCode);
  return app == nullptr ? PELKO_FEATURE_NOT_REGISTERED : handOut(app, outAppName);
}

// The answer holds for the moment of the check; another thread may change the registration once
// the lock is released.
bool isFeatureRegistered(const char* inCode) {
  if (inCode == nullptr) return false;
  pelko::LibraryLock lock(pelko::gLibraryMutex);
  return registeredEntry(inCode) != nullptr;
}

// Frees the record alone: it neither follows mNext nor touches the index, so a listed record must
// be unlinked first.
PELKOErrorCode deleteFeatureObjectRecord(PELKOFeatureObjectRecord* inRecord) {
  if (inRecord == nullptr) return PELKO_NULL_ARGUMENT;
  std::free(inRecord->mCode);
  if (inRecord->mFeatureObject != nullptr) deletePELKOFeatureObject(inRecord->mFeatureObject);
  std::free(inRecord);
  return PELKO_SUCCESS;
}

// Empties the registry just as terminateFeatureRegister does; calling it on an empty one is
// harmless. Unlike PELKOInitialize it leaves the tracking table alone.
PELKOErrorCode initializeFeatureRegister(void) {
  pelko::LibraryLock lock(pelko::gLibraryMutex);
  pelko::releaseRegistry();
  return PELKO_SUCCESS;
}

PELKOErrorCode terminateFeatureRegister(void) {
  pelko::LibraryLock lock(pelko::gLibraryMutex);
  pelko::releaseRegistry();
  return PELKO_SUCCESS;
}

}  // extern "C"
