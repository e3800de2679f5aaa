// Per-thread staging of tracked uses.
//
// Each tracking thread owns a stage: a table of its keys (feature code,
// interface, operation), each with the chunk of instance nodes it fills and
// the run of nodes staged since the last fold. Filing a use touches only the
// thread's own stage, behind the stage's own mutex, which no other thread
// takes except to fold; so threads that track at once do not wait for each
// other, nor for a report being written.
//
// A key keeps its code's index entry pinned. Whether the code is still
// registered is checked once per key under the library lock, and again only
// after registrations went away (the registry generation changed).
//
// Folding links every staged run in front of its feature node's list, in the
// order in which the keys got their first staged use, so that the table's
// shape and order are those that filing each use at once would give.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "alloc.h"
#include "instanceChunks.h"
#include "internal.h"

namespace pelko {
namespace {

constexpr std::uint32_t kFirstChunk = 8;
constexpr std::uint32_t kLargestChunk = 256;  // 4 KiB of nodes

struct ThreadKey {
  CodeEntry* entry;
  int interfaceCode;
  int opCode;
  std::size_t hash;
  std::uint64_t checkedGeneration;
  InstanceChunk* chunk;
  std::uint32_t capacity;               // of the chunk
  std::uint32_t unused;                 // slots not handed out yet; the next is slots()[unused - 1]
  PELKOInstanceTrackingNode* runFirst;  // newest staged node
  PELKOInstanceTrackingNode* runLast;   // oldest staged node
  unsigned long long runLength;
  ThreadKey* nextStaged;
};

struct KeySlot {
  ThreadKey* key;
  std::size_t home() const { return key->hash; }
};

struct Stage {
  std::mutex mutex;
  ProbeTable<KeySlot> keys;          // guarded by mutex
  ThreadKey* stagedFirst = nullptr;  // keys with a run, in order of their first staged use
  ThreadKey* stagedLast = nullptr;
  bool ownerGone = false;  // guarded by the library lock
  Stage* next = nullptr;   // guarded by the library lock
};

Stage* gStages = nullptr;  // guarded by the library lock
std::atomic<std::uint64_t> gRegistryGeneration{1};

std::size_t keyHash(std::size_t codeHash, int interfaceCode, int opCode) {
  std::uint64_t h = codeHash ^ ((static_cast<std::uint64_t>(static_cast<std::uint32_t>(interfaceCode)) << 32 |
                                 static_cast<std::uint32_t>(opCode)) *
                                0x9E3779B97F4A7C15ULL);
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  return static_cast<std::size_t>(h);
}

// REQUIRES: stage.mutex held.
ThreadKey* findKey(Stage& stage, std::size_t hash, std::string_view code, int interfaceCode, int opCode) {
  KeySlot* s = stage.keys.find(hash, [&](const KeySlot& k) {
    return k.key->interfaceCode == interfaceCode && k.key->opCode == opCode && k.key->entry->key() == code;
  });
  return s == nullptr ? nullptr : s->key;
}

// REQUIRES: stage.mutex held. False when memory runs out.
bool append(Stage& stage, ThreadKey& key, time_t t) {
  if (key.unused == 0) {
    // The old chunk is full, so there is nothing of it to give up.
    const std::uint32_t capacity =
        key.chunk == nullptr ? kFirstChunk : std::min(key.capacity * 2, kLargestChunk);
    InstanceChunk* chunk = allocateInstanceChunk(capacity);
    if (chunk == nullptr) return false;
    key.chunk = chunk;
    key.capacity = capacity;
    key.unused = capacity;
  }
  PELKOInstanceTrackingNode* node = key.chunk->slots() + --key.unused;
  node->mTime = t;
  node->mNext = key.runFirst;
  key.runFirst = node;
  if (key.runLast == nullptr) {
    key.runLast = node;
    key.nextStaged = nullptr;
    (stage.stagedLast != nullptr ? stage.stagedLast->nextStaged : stage.stagedFirst) = &key;
    stage.stagedLast = &key;
  }
  ++key.runLength;
  return true;
}

// Takes back the one use append() staged into an otherwise empty stage.
void unappend(Stage& stage, ThreadKey& key) {
  key.runFirst = key.runLast = nullptr;
  key.runLength = 0;
  ++key.unused;
  stage.stagedFirst = stage.stagedLast = nullptr;
}

// REQUIRES: the library lock and stage.mutex held. Throws std::bad_alloc;
// then the stage is as it was.
ThreadKey& addKey(Stage& stage, CodeEntry& entry, std::size_t hash, int interfaceCode, int opCode) {
  stage.keys.reserveOne();
  auto* key = static_cast<ThreadKey*>(allocateZeroed(1, sizeof(ThreadKey)));
  if (key == nullptr) throw std::bad_alloc();
  key->entry = &entry;
  key->interfaceCode = interfaceCode;
  key->opCode = opCode;
  key->hash = hash;
  stage.keys.insert(KeySlot{key});
  codeIndex().pin(entry);
  return *key;
}

// REQUIRES: the library lock and stage.mutex held; the key has no run.
void dropKey(ThreadKey* key) {
  giveUpChunkSlots(key->chunk, key->unused);
  codeIndex().unpin(*key->entry);
  std::free(key);
}

// REQUIRES: the library lock and stage.mutex held.
void dropKeys(Stage& stage) {
  stage.keys.sweep([](KeySlot& s) {
    dropKey(s.key);
    return true;
  });
  stage.keys.clear();
}

// REQUIRES: the library lock held. False when memory ran out; what could not
// be filed stays staged.
bool foldStage(Stage& stage) {
  std::lock_guard<std::mutex> lock(stage.mutex);
  while (ThreadKey* key = stage.stagedFirst) {
    if (!fileRun(*key->entry, key->interfaceCode, key->opCode, key->runFirst, key->runLast, key->runLength))
      return false;
    key->runFirst = key->runLast = nullptr;
    key->runLength = 0;
    stage.stagedFirst = key->nextStaged;
  }
  stage.stagedLast = nullptr;
  return true;
}

// Releases the stage of a thread that ended, once nothing of it is staged.
// REQUIRES: the library lock held.
bool retireIfDone(Stage*& link) {
  Stage* stage = link;
  if (!stage->ownerGone || stage->stagedFirst != nullptr) return false;
  {
    std::lock_guard<std::mutex> lock(stage->mutex);
    dropKeys(*stage);
  }
  link = stage->next;
  stage->~Stage();
  std::free(stage);
  return true;
}

// The calling thread's stage; ends with the thread.
struct StageHolder {
  Stage* stage = nullptr;
  ~StageHolder() {
    if (stage == nullptr) return;
    LibraryLock lock(libraryMutex());
    stage->ownerGone = true;
    foldStage(*stage);  // what cannot be filed now waits for a later fold
    for (Stage** link = &gStages; *link != nullptr; link = &(*link)->next)
      if (*link == stage && retireIfDone(*link)) break;
  }
};
thread_local StageHolder tStage;

// REQUIRES: the library lock held. NULL when memory runs out.
Stage* ownStage() {
  if (tStage.stage != nullptr) return tStage.stage;
  void* block = allocate(sizeof(Stage));
  if (block == nullptr) return nullptr;
  Stage* stage = new (block) Stage();
  stage->next = gStages;
  gStages = stage;
  tStage.stage = stage;
  return stage;
}

}  // namespace

void registrationsChanged() { gRegistryGeneration.fetch_add(1, std::memory_order_acq_rel); }

PELKOErrorCode stageUseLocked(const PELKOTrackRecordObject* use, bool fold) {
  CodeEntry* entry = codeIndex().find(use->mFeatureCode);
  if (entry == nullptr || entry->registration == nullptr) return PELKO_FEATURE_NOT_REGISTERED;
  Stage* stage = ownStage();
  if (stage == nullptr) return PELKO_FEATURE_TRACKING_UNSUCCESSFUL;
  // Filing at once starts from an empty stage, so that a failed fold can
  // only be this use's, which is then taken back.
  if (fold && !foldStage(*stage)) return PELKO_FEATURE_TRACKING_UNSUCCESSFUL;
  std::unique_lock<std::mutex> lock(stage->mutex);
  const std::size_t hash = keyHash(entry->tail().hash, use->mInterfaceName, use->mOpCode);
  ThreadKey* key = findKey(*stage, hash, entry->key(), use->mInterfaceName, use->mOpCode);
  try {
    if (key == nullptr) key = &addKey(*stage, *entry, hash, use->mInterfaceName, use->mOpCode);
  } catch (const std::bad_alloc&) {
    return PELKO_FEATURE_TRACKING_UNSUCCESSFUL;
  }
  key->checkedGeneration = gRegistryGeneration.load(std::memory_order_acquire);
  if (!append(*stage, *key, use->mTime)) return PELKO_FEATURE_TRACKING_UNSUCCESSFUL;
  if (!fold) return PELKO_SUCCESS;
  lock.unlock();
  if (foldStage(*stage)) return PELKO_SUCCESS;
  lock.lock();
  unappend(*stage, *key);
  return PELKO_FEATURE_TRACKING_UNSUCCESSFUL;
}

PELKOErrorCode stageUse(const PELKOTrackRecordObject* use) {
  if (Stage* stage = tStage.stage) {
    const std::string_view code(use->mFeatureCode);
    const std::size_t hash = keyHash(CodeIndex::hashOf(code), use->mInterfaceName, use->mOpCode);
    std::lock_guard<std::mutex> lock(stage->mutex);
    ThreadKey* key = findKey(*stage, hash, code, use->mInterfaceName, use->mOpCode);
    if (key != nullptr && key->checkedGeneration == gRegistryGeneration.load(std::memory_order_acquire))
      return append(*stage, *key, use->mTime) ? PELKO_SUCCESS : PELKO_FEATURE_TRACKING_UNSUCCESSFUL;
  }
  LibraryLock lock(libraryMutex());
  return stageUseLocked(use, false);
}

bool foldStagedUses() {
  for (Stage** link = &gStages; *link != nullptr;) {
    if (!foldStage(**link)) return false;
    if (!retireIfDone(*link)) link = &(*link)->next;
  }
  return true;
}

bool stagedUsesPending() {
  for (Stage* stage = gStages; stage != nullptr; stage = stage->next) {
    std::lock_guard<std::mutex> lock(stage->mutex);
    if (stage->stagedFirst != nullptr) return true;
  }
  return false;
}

void discardStagedUses() {
  for (Stage* stage = gStages; stage != nullptr; stage = stage->next) {
    std::lock_guard<std::mutex> lock(stage->mutex);
    InstanceReleaser releaser;  // the chunk lock comes after a stage's
    for (ThreadKey* key = stage->stagedFirst; key != nullptr; key = key->nextStaged) {
      key->runLast->mNext = nullptr;
      releaser.releaseList(key->runFirst);
      key->runFirst = key->runLast = nullptr;
      key->runLength = 0;
    }
    stage->stagedFirst = stage->stagedLast = nullptr;
  }
}

void dropThreadKeys() {
  for (Stage** link = &gStages; *link != nullptr;) {
    {
      std::lock_guard<std::mutex> lock((*link)->mutex);
      dropKeys(**link);
    }
    if (!retireIfDone(*link)) link = &(*link)->next;
  }
}

void lockAllStages() {
  for (Stage* stage = gStages; stage != nullptr; stage = stage->next) stage->mutex.lock();
}

void unlockAllStages() {
  for (Stage* stage = gStages; stage != nullptr; stage = stage->next) stage->mutex.unlock();
}

}  // namespace pelko
