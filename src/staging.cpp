// Per-thread staging of tracked uses.
//
// Each tracking thread owns a stage: a table of the feature codes it has
// tracked (each pinning its index entry) and a log of its staged uses. Filing
// a use touches only the thread's own stage, behind the stage's own mutex,
// which no other thread takes except to fold: threads that track at once do
// not wait for each other, nor for a report being written, and the log is
// written in order, which keeps a use cheap however many features there are.
//
// Whether a code is still registered is checked once per code under the
// library lock, and again only after registrations went away (the registry
// generation changed).
//
// Folding files every staged use into the table in the order the thread
// tracked them, so that the table's shape and order are those that filing
// each use at once would give. Each feature node takes its instance nodes
// from its own chunks, so that a list's nodes lie side by side. A staged use
// takes 16 bytes, as a filed one does, so staging costs no extra memory
// however long the host goes without a report.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "alloc.h"
#include "codeIndex.h"
#include "instanceChunks.h"
#include "libraryLock.h"
#include "staging.h"
#include "trackingTable.h"

namespace pelko {
namespace {

// A staged use: the thread's number of its code, its key within the code
// (interface * 2 + operation for the usual ones, kOtherKeys + n for the n-th
// other pair the thread met) and its time.
struct StagedUse {
  std::uint32_t code;
  std::uint32_t key;
  time_t time;
};
static_assert(sizeof(StagedUse) == 16, "a staged use costs what a filed one does");

constexpr std::uint32_t kCommonKeys = CodeEntry::kInterfaces * CodeEntry::kOperations;
constexpr std::uint32_t kBlockUses = 4095;  // with the header, 64 KiB a block

struct LogBlock {
  LogBlock* next;
  std::uint32_t used;  // uses written
  std::uint32_t read;  // uses already filed into the table
  StagedUse uses[kBlockUses];
};

// A code the thread has tracked: its hash, text and index entry.
struct ThreadCode {
  std::size_t hash;
  std::uint64_t checkedGeneration;
  CodeEntry* entry;
  CodeEntry::Tail* tail;
  std::uint32_t number;  // its place in the stage's byNumber array
  std::uint32_t length;
  char* text() { return reinterpret_cast<char*>(this + 1); }
  std::string_view code() { return std::string_view(text(), length); }
};

struct CodeSlot {
  ThreadCode* code;
  std::size_t home() const { return code->hash; }
};

struct OtherKey {
  int interfaceCode;
  int opCode;
};

// A growable array of trivially copyable values over the library's
// allocator. Throws std::bad_alloc from grow; then it is as it was.
template <typename T>
struct Array {
  T* items = nullptr;
  std::uint32_t size = 0;
  std::uint32_t capacity = 0;
  void reserveOne() {
    if (size < capacity) return;
    const std::uint32_t grown = capacity == 0 ? 16 : capacity * 2;
    if (grown < capacity) throw std::bad_alloc();
    auto* fresh = static_cast<T*>(allocate(sizeof(T) * grown));
    if (fresh == nullptr) throw std::bad_alloc();
    if (size != 0) std::memcpy(fresh, items, sizeof(T) * size);
    std::free(items);
    items = fresh;
    capacity = grown;
  }
  void release() {
    std::free(items);
    *this = Array{};
  }
};

struct Stage {
  Mutex mutex PELKO_ACQUIRED_AFTER(gLibraryMutex);
  ProbeTable<CodeSlot> codes PELKO_GUARDED_BY(mutex);
  Array<ThreadCode*> byNumber PELKO_GUARDED_BY(mutex);
  Array<OtherKey> otherKeys PELKO_GUARDED_BY(mutex);
  LogBlock* first PELKO_GUARDED_BY(mutex) = nullptr;
  LogBlock* last PELKO_GUARDED_BY(mutex) = nullptr;
  LogBlock* spare PELKO_GUARDED_BY(mutex) = nullptr;  // an empty block kept for reuse
  std::size_t staged PELKO_GUARDED_BY(mutex) = 0;
  bool ownerGone PELKO_GUARDED_BY(gLibraryMutex) = false;
  Stage* next PELKO_GUARDED_BY(gLibraryMutex) = nullptr;
};

Stage* gStages PELKO_GUARDED_BY(gLibraryMutex) = nullptr;
std::atomic<std::uint64_t> gRegistryGeneration{1};

ThreadCode* findCode(Stage& stage, std::size_t hash, std::string_view code) PELKO_REQUIRES(stage.mutex) {
  CodeSlot* s = stage.codes.find(hash, [&](const CodeSlot& c) { return c.code->code() == code; });
  return s == nullptr ? nullptr : s->code;
}

// False when memory runs out.
bool push(Stage& stage, const StagedUse& use) PELKO_REQUIRES(stage.mutex) {
  if (stage.last == nullptr || stage.last->used == kBlockUses) {
    LogBlock* block = stage.spare;
    if (block != nullptr) {
      stage.spare = nullptr;
    } else {
      block = static_cast<LogBlock*>(allocate(sizeof(LogBlock)));
      if (block == nullptr) return false;
    }
    block->next = nullptr;
    block->used = block->read = 0;
    (stage.last != nullptr ? stage.last->next : stage.first) = block;
    stage.last = block;
  }
  stage.last->uses[stage.last->used++] = use;
  ++stage.staged;
  return true;
}

// Takes back the use push() staged last.
void unpush(Stage& stage) PELKO_REQUIRES(stage.mutex) {
  --stage.last->used;
  --stage.staged;
}

// Releases a block that holds nothing unfiled any more, keeping one spare.
void recycle(Stage& stage, LogBlock* block) PELKO_REQUIRES(stage.mutex) {
  if (stage.spare == nullptr) {
    stage.spare = block;
  } else {
    std::free(block);
  }
}

// Throws std::bad_alloc; then the stage is as it was.
ThreadCode& addCode(Stage& stage, CodeEntry& entry) PELKO_REQUIRES(gLibraryMutex, stage.mutex) {
  stage.codes.reserveOne();
  stage.byNumber.reserveOne();
  const std::string_view code = entry.key();
  auto* c = static_cast<ThreadCode*>(allocate(sizeof(ThreadCode) + code.size()));
  if (c == nullptr) throw std::bad_alloc();
  c->hash = entry.tail().hash;
  c->checkedGeneration = 0;
  c->entry = &entry;
  c->tail = &entry.tail();
  c->number = stage.byNumber.size;
  c->length = static_cast<std::uint32_t>(code.size());
  if (!code.empty()) std::memcpy(c->text(), code.data(), code.size());
  stage.codes.insert(CodeSlot{c});
  stage.byNumber.items[stage.byNumber.size++] = c;
  codeIndex().pin(entry);
  return *c;
}

// The key number of an interface and operation. Throws std::bad_alloc; then
// the stage is as it was.
std::uint32_t keyNumber(Stage& stage, int interfaceCode, int opCode) PELKO_REQUIRES(stage.mutex) {
  if (CodeEntry::isCommon(interfaceCode, opCode))
    return static_cast<std::uint32_t>(interfaceCode * 2 + opCode);
  for (std::uint32_t i = 0; i < stage.otherKeys.size; ++i)
    if (stage.otherKeys.items[i].interfaceCode == interfaceCode && stage.otherKeys.items[i].opCode == opCode)
      return kCommonKeys + i;
  stage.otherKeys.reserveOne();
  stage.otherKeys.items[stage.otherKeys.size] = OtherKey{interfaceCode, opCode};
  return kCommonKeys + stage.otherKeys.size++;
}

OtherKey keyOf(const Stage& stage, std::uint32_t key) PELKO_REQUIRES(stage.mutex) {
  if (key < kCommonKeys) return OtherKey{static_cast<int>(key / 2), static_cast<int>(key % 2)};
  return stage.otherKeys.items[key - kCommonKeys];
}

// REQUIRES: nothing staged.
void dropCodes(Stage& stage) PELKO_REQUIRES(gLibraryMutex, stage.mutex) {
  // The lambda runs inside this function's hold of the library lock.
  stage.codes.sweep([](CodeSlot& s) PELKO_NO_THREAD_SAFETY_ANALYSIS {
    codeIndex().unpin(*s.code->entry);
    std::free(s.code);
    return true;
  });
  stage.codes.clear();
  stage.byNumber.release();
  stage.otherKeys.release();
}

// Files the staged uses in order, whole log blocks while `blocks` lasts (it
// counts down). False when memory ran out; what could not be filed stays
// staged.
bool foldStage(Stage& stage, std::size_t& blocks) PELKO_REQUIRES(gLibraryMutex) PELKO_EXCLUDES(stage.mutex) {
  // The stage's lock is taken for a slice of uses at a time, so that its
  // thread, tracking meanwhile, never waits for more than one slice.
  constexpr std::uint32_t kSliceUses = 512;
  for (;;) {
    MutexLock lock(stage.mutex);
    LogBlock* block = stage.first;
    if (blocks == 0 || block == nullptr) return true;
    const std::uint32_t begin = block->read;
    const std::uint32_t end = std::min(block->used, begin + kSliceUses);
    for (std::uint32_t i = begin; i < end; ++i) {
      for (int distance : {kPrefetchTail, kPrefetchTargets}) {
        if (i + static_cast<std::uint32_t>(distance) >= end) continue;
        const StagedUse& ahead = block->uses[i + static_cast<std::uint32_t>(distance)];
        if (ahead.key < kCommonKeys)
          prefetchUse(*stage.byNumber.items[ahead.code]->tail, ahead.key, distance);
      }
      const StagedUse& use = block->uses[i];
      const OtherKey key = keyOf(stage, use.key);
      if (!fileUse(*stage.byNumber.items[use.code]->tail, key.interfaceCode, key.opCode, use.time)) {
        block->read = i;
        stage.staged -= i - begin;
        return false;
      }
    }
    block->read = end;
    stage.staged -= end - begin;
    if (end < block->used) continue;
    // A block is done once its thread has moved on to a later one.
    if (block == stage.last) return true;
    stage.first = block->next;
    recycle(stage, block);
    --blocks;
  }
}

// Releases the stage of a thread that ended, once nothing of it is staged.
bool retireIfDone(Stage*& link) PELKO_REQUIRES(gLibraryMutex) {
  Stage* stage = link;
  if (!stage->ownerGone) return false;
  {
    MutexLock lock(stage->mutex);
    if (stage->staged != 0) return false;
    dropCodes(*stage);
    std::free(stage->spare);
    while (LogBlock* block = stage->first) {
      stage->first = block->next;
      std::free(block);
    }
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
    LibraryLock lock(gLibraryMutex);
    std::size_t unlimited = SIZE_MAX;
    stage->ownerGone = true;
    foldStage(*stage, unlimited);  // what cannot be filed now waits for a later fold
    for (Stage** link = &gStages; *link != nullptr; link = &(*link)->next)
      if (*link == stage && retireIfDone(*link)) break;
    // The stage is no longer this thread's (another fold may free it): a use
    // tracked from a later exit handler of the thread takes the slow path.
    stage = nullptr;
  }
};
thread_local StageHolder tStage;

// NULL when memory runs out.
Stage* ownStage() PELKO_REQUIRES(gLibraryMutex) {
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

namespace {

// Stages one use of a registered code into the thread's stage. Throws
// std::bad_alloc before anything is staged.
PELKOErrorCode stageInto(Stage& stage, CodeEntry& entry, const PELKOTrackRecordObject* use)
    PELKO_REQUIRES(gLibraryMutex, stage.mutex) {
  ThreadCode* code = findCode(stage, entry.tail().hash, entry.key());
  if (code == nullptr) code = &addCode(stage, entry);
  const std::uint32_t key = keyNumber(stage, use->mInterfaceName, use->mOpCode);
  code->checkedGeneration = gRegistryGeneration.load(std::memory_order_acquire);
  return push(stage, StagedUse{code->number, key, use->mTime}) ? PELKO_SUCCESS
                                                               : PELKO_FEATURE_TRACKING_UNSUCCESSFUL;
}

}  // namespace

PELKOErrorCode stageUseLocked(const PELKOTrackRecordObject* use, bool fold) {
  CodeEntry* entry = codeIndex().find(use->mFeatureCode);
  if (entry == nullptr || entry->registration == nullptr) return PELKO_FEATURE_NOT_REGISTERED;
  Stage* stage = ownStage();
  if (stage == nullptr) return PELKO_FEATURE_TRACKING_UNSUCCESSFUL;
  // Filing at once starts from an empty stage, so that a failed fold can
  // only be this use's, which is then taken back.
  std::size_t unlimited = SIZE_MAX;
  if (fold && !foldStage(*stage, unlimited)) return PELKO_FEATURE_TRACKING_UNSUCCESSFUL;
  PELKOErrorCode staged;
  {
    MutexLock lock(stage->mutex);
    staged = stageInto(*stage, *entry, use);
  }
  if (staged != PELKO_SUCCESS || !fold || foldStage(*stage, unlimited)) return staged;
  MutexLock lock(stage->mutex);
  unpush(*stage);
  return PELKO_FEATURE_TRACKING_UNSUCCESSFUL;
}

PELKOErrorCode stageUse(const PELKOTrackRecordObject* use) {
  if (Stage* stage = tStage.stage) {
    const std::string_view text(use->mFeatureCode);
    const std::size_t hash = CodeIndex::hashOf(text);
    MutexLock lock(stage->mutex);
    ThreadCode* code = findCode(*stage, hash, text);
    if (code != nullptr && code->checkedGeneration == gRegistryGeneration.load(std::memory_order_acquire) &&
        CodeEntry::isCommon(use->mInterfaceName, use->mOpCode)) {
      const auto key = static_cast<std::uint32_t>(use->mInterfaceName * 2 + use->mOpCode);
      return push(*stage, StagedUse{code->number, key, use->mTime}) ? PELKO_SUCCESS
                                                                    : PELKO_FEATURE_TRACKING_UNSUCCESSFUL;
    }
  }
  LibraryLock lock(gLibraryMutex);
  return stageUseLocked(use, false);
}

bool foldStagedUses() {
  std::size_t unlimited = SIZE_MAX;
  for (Stage** link = &gStages; *link != nullptr;) {
    if (!foldStage(**link, unlimited)) return false;
    if (!retireIfDone(*link)) link = &(*link)->next;
  }
  return true;
}

void foldInBatches() {
  constexpr std::size_t kBatchBlocks = 4;  // about 16,000 uses, well under a millisecond
  constexpr int kMostBatches = 1024;
  for (int batch = 0; batch < kMostBatches; ++batch) {
    LibraryLock lock(gLibraryMutex);
    std::size_t blocks = kBatchBlocks;
    for (Stage* stage = gStages; stage != nullptr && blocks != 0; stage = stage->next)
      if (!foldStage(*stage, blocks)) return;
    if (blocks != 0) return;  // everything is folded
  }
}

bool stagedUsesPending() {
  for (Stage* stage = gStages; stage != nullptr; stage = stage->next) {
    MutexLock lock(stage->mutex);
    if (stage->staged != 0) return true;
  }
  return false;
}

void discardStagedUses() {
  for (Stage* stage = gStages; stage != nullptr; stage = stage->next) {
    MutexLock lock(stage->mutex);
    while (LogBlock* block = stage->first) {
      stage->first = block->next;
      recycle(*stage, block);
    }
    stage->last = nullptr;
    stage->staged = 0;
  }
}

void dropThreadCodes() {
  for (Stage** link = &gStages; *link != nullptr;) {
    {
      MutexLock lock((*link)->mutex);
      dropCodes(**link);
    }
    if (!retireIfDone(*link)) link = &(*link)->next;
  }
}

void lockAllStages() PELKO_NO_THREAD_SAFETY_ANALYSIS {
  for (Stage* stage = gStages; stage != nullptr; stage = stage->next) stage->mutex.lock();
}

void unlockAllStages() PELKO_NO_THREAD_SAFETY_ANALYSIS {
  for (Stage* stage = gStages; stage != nullptr; stage = stage->next) stage->mutex.unlock();
}

}  // namespace pelko
