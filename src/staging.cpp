// Per-thread staging of tracked uses.
//
// Each tracking thread owns a stage: a table of the feature codes it has
// tracked (each pinning its index entry) and a log of its staged uses. A use
// of a code the thread already checked touches only the thread's own stage
// and takes no lock at all: the log is single-producer (the thread) and
// single-consumer (the fold, which holds the library lock). The thread writes
// a use and then publishes it with a release store of its block's count; the
// fold reads the count with an acquire load and files what it covers. So a
// tracking thread never waits for a fold, a report or another thread, and
// threads that track at once do not contend.
//
// Log blocks come from the thread's reserve: blocks that the fold handed back
// once it had filed them, and blocks that the fold made and touched ahead of
// need for a thread that fills blocks. Taking a block from the reserve neither
// allocates nor faults fresh pages. Only when the reserve is empty does the
// thread allocate blocks itself (a rare slow step); when that fails the use is
// refused with the out-of-memory result and nothing is staged.
//
// Whether a code is still registered is checked once per code under the
// library lock, and again only after registrations went away (the registry
// generation changed).
//
// Folding files every staged use into the table in the order the thread
// tracked them, so that the table's shape and order are those that filing
// each use at once would give. A staged use takes 16 bytes, as a filed one
// does, so staging costs no extra memory however long the host goes without
// a report.
//
// The thread's stage is found through a thread-local pointer without a
// destructor; its end is signalled by a pthread key made once, whose
// destructor folds what the thread staged and releases the stage. Neither
// needs the C runtime to allocate when a thread first tracks. A thread that
// tracks after its stage was released (from a later exit handler) files its
// uses at once under the library lock, so that nothing is built that could
// outlive it.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "alloc.h"
#include "codeIndex.h"
#include "filing.h"
#include "instanceChunks.h"
#include "libraryLock.h"
#include "registry.h"
#include "staging.h"
#include "trackingTable.h"

namespace pelko {
namespace {

// A staged use: the thread's number of its code, its key within the code
// (commonKey() for the usual ones, kCommonKeys + n for the n-th other pair
// the thread met) and its time.
struct StagedUse {
  std::uint32_t code;
  std::uint32_t key;
  time_t time;
};
static_assert(sizeof(StagedUse) == 16, "a staged use costs what a filed one does");

constexpr std::uint32_t kBlockUses = 4095;  // with the header, 64 KiB a block

// The reserve: what the fold keeps ready for a thread that fills blocks, the
// most it hands back (more is freed), and what a thread allocates at once
// when it finds the reserve empty. Four spares carry a thread through at
// least 16,380 uses after a fold without allocating (a report folds when it
// starts); each costs 64 KiB a thread at rest, whatever the table holds.
constexpr std::uint32_t kReserveLowWater = 4;
constexpr std::uint32_t kReserveMost = 4;
constexpr std::uint32_t kThreadRefill = 1;

// A block of the log. `used` is written by the thread only (release: the uses
// below it are written) and read by the fold (acquire). `next` links the log:
// the thread stores it (release) once the block is full and it never touches
// the block again; the fold loads it (acquire). In the reserve, `next` links
// the spare blocks instead. `read` is the fold's alone.
struct LogBlock {
  std::atomic<LogBlock*> next;
  std::atomic<std::uint32_t> used;
  std::uint32_t read;
  StagedUse uses[kBlockUses];
};
static_assert(sizeof(LogBlock) == 65536, "a block is 64 KiB");

// A fresh block, every page of it touched now so that writing it later never
// faults. NULL when memory runs out.
LogBlock* makeBlock() {
  void* memory = allocate(sizeof(LogBlock));
  if (memory == nullptr) return nullptr;
  std::memset(memory, 0, sizeof(LogBlock));
  return new (memory) LogBlock();
}

void freeBlocks(LogBlock* block) {
  while (block != nullptr) {
    LogBlock* next = block->next.load(std::memory_order_relaxed);
    std::free(block);
    block = next;
  }
}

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

// Who may touch what (docs/ARCHITECTURE.md lists it too):
// - `codes`, `writing` and `spares` belong to the stage's thread, which reads
//   them without a lock; it changes `codes` only while it holds the library
//   lock, and another thread touches the three only once the thread is gone
//   (`ownerGone`, under the library lock).
// - `returned`, `spareCount` and `filling` are shared atomics between the
//   thread and the fold.
// - the rest is the library lock's.
struct Stage {
  ProbeTable<CodeSlot> codes;
  LogBlock* writing = nullptr;  // the block the thread appends to
  LogBlock* spares = nullptr;   // the thread's own list of ready blocks
  // Blocks the fold handed back or made: pushed by the fold (release), taken
  // all at once by the thread (acquire).
  std::atomic<LogBlock*> returned{nullptr};
  // Ready blocks in `spares` and `returned` together. Relaxed: only a hint
  // for how many blocks the fold adds.
  std::atomic<std::uint32_t> spareCount{0};
  // Raised by the thread when it moves to a new block, cleared by the fold
  // that tops the reserve up. Relaxed: only a hint.
  std::atomic<bool> filling{false};
  Array<ThreadCode*> byNumber PELKO_GUARDED_BY(gLibraryMutex);
  Array<OtherKey> otherKeys PELKO_GUARDED_BY(gLibraryMutex);
  LogBlock* reading PELKO_GUARDED_BY(gLibraryMutex) = nullptr;  // the oldest block not yet filed
  bool codesStale PELKO_GUARDED_BY(gLibraryMutex) = false;      // to be dropped by the thread
  bool ownerGone PELKO_GUARDED_BY(gLibraryMutex) = false;
  Stage* next PELKO_GUARDED_BY(gLibraryMutex) = nullptr;
};

Stage* gStages PELKO_GUARDED_BY(gLibraryMutex) = nullptr;

// The calling thread's stage, and whether it was released at the thread's
// end. Plain values: their thread-local storage registers no destructor.
thread_local Stage* tStage = nullptr;
thread_local bool tStageReleased = false;

// Read by the stage's thread only, without a lock (see Stage).
ThreadCode* findCode(Stage& stage, std::size_t hash, std::string_view code) {
  CodeSlot* s = stage.codes.find(hash, [&](const CodeSlot& c) { return c.code->code() == code; });
  return s == nullptr ? nullptr : s->code;
}

// Adds `block` to the blocks the thread may take.
void handBack(Stage& stage, LogBlock* block) {
  LogBlock* head = stage.returned.load(std::memory_order_relaxed);
  do {
    block->next.store(head, std::memory_order_relaxed);
    // Release: what the fold read of the block, and its reset `next`, come
    // before the thread's reuse of it.
  } while (!stage.returned.compare_exchange_weak(head, block, std::memory_order_release,
                                                 std::memory_order_relaxed));
  stage.spareCount.fetch_add(1, std::memory_order_relaxed);
}

// The thread's next block: from its own spares, else from what the fold
// handed back, else freshly allocated (the slow step). NULL when memory runs
// out. Runs on the stage's thread only.
LogBlock* takeSpare(Stage& stage) {
  if (stage.spares == nullptr)
    // Acquire: pairs with handBack's release.
    stage.spares = stage.returned.exchange(nullptr, std::memory_order_acquire);
  if (stage.spares == nullptr) {
    for (std::uint32_t i = 0; i < kThreadRefill; ++i) {
      LogBlock* block = makeBlock();
      if (block == nullptr) break;
      block->next.store(stage.spares, std::memory_order_relaxed);
      stage.spares = block;
      stage.spareCount.fetch_add(1, std::memory_order_relaxed);
    }
    if (stage.spares == nullptr) return nullptr;
  }
  LogBlock* block = stage.spares;
  stage.spares = block->next.load(std::memory_order_relaxed);
  stage.spareCount.fetch_sub(1, std::memory_order_relaxed);
  stage.filling.store(true, std::memory_order_relaxed);
  return block;
}

// Appends one use to the thread's log. False when memory runs out; nothing is
// staged then. Runs on the stage's thread only.
bool push(Stage& stage, const StagedUse& use) {
  LogBlock* block = stage.writing;
  // Relaxed: the thread is the only writer of `used`.
  std::uint32_t n = block->used.load(std::memory_order_relaxed);
  if (n == kBlockUses) {
    LogBlock* fresh = takeSpare(stage);
    if (fresh == nullptr) return false;
    fresh->next.store(nullptr, std::memory_order_relaxed);
    fresh->used.store(0, std::memory_order_relaxed);
    fresh->read = 0;
    // Release: the new block's reset fields come before the fold finds it;
    // the thread never touches the full block again.
    block->next.store(fresh, std::memory_order_release);
    stage.writing = block = fresh;
    n = 0;
  }
  block->uses[n] = use;
  // Release: the use is written before the fold may read it.
  block->used.store(n + 1, std::memory_order_release);
  return true;
}

// Throws std::bad_alloc; then the stage is as it was.
ThreadCode& addCode(Stage& stage, CodeEntry& entry) PELKO_REQUIRES(gLibraryMutex) {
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
std::uint32_t keyNumber(Stage& stage, int interfaceCode, int opCode) PELKO_REQUIRES(gLibraryMutex) {
  if (isCommon(interfaceCode, opCode)) return commonKey(interfaceCode, opCode);
  for (std::uint32_t i = 0; i < stage.otherKeys.size; ++i)
    if (stage.otherKeys.items[i].interfaceCode == interfaceCode && stage.otherKeys.items[i].opCode == opCode)
      return kCommonKeys + i;
  stage.otherKeys.reserveOne();
  stage.otherKeys.items[stage.otherKeys.size] = OtherKey{interfaceCode, opCode};
  return kCommonKeys + stage.otherKeys.size++;
}

OtherKey keyOf(const Stage& stage, std::uint32_t key) PELKO_REQUIRES(gLibraryMutex) {
  if (key < kCommonKeys) return OtherKey{interfaceOfKey(key), operationOfKey(key)};
  return stage.otherKeys.items[key - kCommonKeys];
}

// REQUIRES: nothing staged, and the caller is the stage's thread or the
// thread is gone.
void dropCodes(Stage& stage) PELKO_REQUIRES(gLibraryMutex) {
  // The lambda runs inside this function's hold of the library lock.
  stage.codes.sweep([](CodeSlot& s) PELKO_NO_THREAD_SAFETY_ANALYSIS {
    codeIndex().unpin(*s.code->entry);
    std::free(s.code);
    return true;
  });
  stage.codes.clear();
  stage.byNumber.release();
  stage.otherKeys.release();
  stage.codesStale = false;
}

// True while the stage holds a use not yet filed.
bool pending(Stage& stage) PELKO_REQUIRES(gLibraryMutex) {
  for (LogBlock* b = stage.reading; b != nullptr; b = b->next.load(std::memory_order_acquire))
    if (b->read < b->used.load(std::memory_order_acquire)) return true;
  return false;
}

// How many uses of each usual key of the thread's codes a fold is about to
// file, counted before it files them, so that each key's last chunk is cut to
// fit (ChunkCursor::fitted) instead of keeping slots ready for uses that may
// never come. Counts `blocks` blocks of the log as consumeStage files them;
// uses the thread appends meanwhile are filed without a count. Without memory
// for the counts nothing is known and the chunks keep their full size.
class KeyCounts {
 public:
  KeyCounts(Stage& stage, std::size_t blocks) PELKO_REQUIRES(gLibraryMutex) {
    if (blocks == 0 || !pending(stage)) return;
    const std::size_t size = std::size_t{stage.byNumber.size} * kCommonKeys;
    // Zeroed by the allocator (a large array comes as fresh zero pages), so
    // that only the entries of the keys counted are ever touched: the cost
    // under the library lock follows the uses of the batch, not the codes.
    counts_ = static_cast<Count*>(allocateZeroed(size, sizeof(Count)));
    if (counts_ == nullptr) return;
    for (LogBlock* block = stage.reading;;) {
      // Acquire: pairs with push's release, as in consumeStage.
      const std::uint32_t end = block->used.load(std::memory_order_acquire);
      for (std::uint32_t i = block->read; i < end; ++i)
        if (Count* count = countOf(block->uses[i])) ++count->total;
      if (end < kBlockUses || --blocks == 0) break;
      block = block->next.load(std::memory_order_acquire);
      if (block == nullptr) break;
    }
  }
  ~KeyCounts() { std::free(counts_); }
  KeyCounts(const KeyCounts&) = delete;
  KeyCounts& operator=(const KeyCounts&) = delete;

  // What is known of the uses of the key of `use`, this one included; one
  // fewer is left from now on.
  FoldShare take(const StagedUse& use) {
    Count* count = countOf(use);
    if (count == nullptr || count->taken == count->total) return FoldShare{};
    const FoldShare now{count->total, count->total - count->taken};
    ++count->taken;
    return now;
  }

 private:
  struct Count {
    std::uint32_t total;  // counted before filing
    std::uint32_t taken;  // filed since
  };

  Count* countOf(const StagedUse& use) {
    if (counts_ == nullptr || use.key >= kCommonKeys) return nullptr;
    return counts_ + std::size_t{use.code} * kCommonKeys + use.key;
  }

  Count* counts_ = nullptr;
};

// Files the uses of `block` from its `read` up to `end`. False when memory
// ran out; `read` is where filing stopped.
bool fileBlock(Stage& stage, LogBlock& block, std::uint32_t end, KeyCounts& counts)
    PELKO_REQUIRES(gLibraryMutex) {
  Filing filing;
  for (std::uint32_t i = block.read; i < end; ++i) {
    for (int distance : {kPrefetchTail, kPrefetchTargets}) {
      if (i + static_cast<std::uint32_t>(distance) >= end) continue;
      const StagedUse& ahead = block.uses[i + static_cast<std::uint32_t>(distance)];
      if (ahead.key < kCommonKeys) prefetchUse(*stage.byNumber.items[ahead.code]->tail, ahead.key, distance);
    }
    const StagedUse& use = block.uses[i];
    const OtherKey key = keyOf(stage, use.key);
    if (!filing.file(*stage.byNumber.items[use.code]->tail, key.interfaceCode, key.opCode, use.time,
                     counts.take(use))) {
      block.read = i;
      return false;
    }
  }
  return true;
}

// A block whose uses are all filed: back to the thread's reserve while it is
// short, else freed.
void retireBlock(Stage& stage, LogBlock* block) PELKO_REQUIRES(gLibraryMutex) {
  if (stage.ownerGone || stage.spareCount.load(std::memory_order_relaxed) >= kReserveMost)
    std::free(block);
  else
    handBack(stage, block);
}

// Files (with `file` false: drops) the staged uses in order, whole log blocks
// while `blocks` lasts (it counts down). False when memory ran out; what
// could not be filed stays staged. The thread goes on appending meanwhile.
bool consumeStage(Stage& stage, std::size_t& blocks, bool file) PELKO_REQUIRES(gLibraryMutex) {
  KeyCounts counts(stage, file ? blocks : 0);
  for (;;) {
    if (blocks == 0) return true;
    LogBlock* block = stage.reading;
    // Acquire: pairs with push's release; every use below `end` is written.
    const std::uint32_t end = block->used.load(std::memory_order_acquire);
    if (file && !fileBlock(stage, *block, end, counts)) return false;
    block->read = end;
    if (end < kBlockUses) return true;
    // A full block is done once its thread has moved on to the next one.
    LogBlock* next = block->next.load(std::memory_order_acquire);
    if (next == nullptr) return true;
    stage.reading = next;
    retireBlock(stage, block);
    --blocks;
  }
}

// Makes and touches blocks ahead of need for a thread that has been filling
// blocks, so that it finds them ready. Best effort: a block that cannot be
// made now is made by the thread when it needs it.
void topUpReserve(Stage& stage) PELKO_REQUIRES(gLibraryMutex) {
  if (stage.ownerGone || !stage.filling.exchange(false, std::memory_order_relaxed)) return;
  while (stage.spareCount.load(std::memory_order_relaxed) < kReserveLowWater) {
    LogBlock* block = makeBlock();
    if (block == nullptr) return;
    handBack(stage, block);
  }
}

bool foldStage(Stage& stage, std::size_t& blocks) PELKO_REQUIRES(gLibraryMutex) {
  const bool filed = consumeStage(stage, blocks, true);
  topUpReserve(stage);
  return filed;
}

// Releases the stage of a thread that ended, once nothing of it is staged.
bool retireIfDone(Stage*& link) PELKO_REQUIRES(gLibraryMutex) {
  Stage* stage = link;
  if (!stage->ownerGone || pending(*stage)) return false;
  dropCodes(*stage);
  freeBlocks(stage->reading);  // the log, up to the block the thread wrote last
  freeBlocks(stage->spares);
  freeBlocks(stage->returned.load(std::memory_order_acquire));
  link = stage->next;
  stage->~Stage();
  std::free(stage);
  return true;
}

// The destructor of the thread's key: files what the thread staged and
// releases its stage (or leaves it to a later fold, when memory runs out).
void releaseStage(void* value) {
  auto* stage = static_cast<Stage*>(value);
  LibraryLock lock(gLibraryMutex);
  stage->ownerGone = true;
  std::size_t unlimited = SIZE_MAX;
  consumeStage(*stage, unlimited, true);  // what cannot be filed now waits for a later fold
  for (Stage** link = &gStages; *link != nullptr; link = &(*link)->next)
    if (*link == stage && retireIfDone(*link)) break;
  // A use tracked from a later exit handler of the thread is filed at once.
  tStage = nullptr;
  tStageReleased = true;
}

// The key whose destructor ends a thread's stage, made once. Without it
// (the process ran out of keys) every use is filed at once.
struct StageKey {
  pthread_key_t key;
  bool made;
};
const StageKey& stageKey() {
  static const StageKey key = [] {
    StageKey k{};
    k.made = pthread_key_create(&k.key, releaseStage) == 0;
    return k;
  }();
  return key;
}

// NULL when memory runs out; then nothing was made.
Stage* ownStage() PELKO_REQUIRES(gLibraryMutex) {
  if (tStage != nullptr) return tStage;
  void* memory = allocate(sizeof(Stage));
  if (memory == nullptr) return nullptr;
  LogBlock* first = makeBlock();
  if (first == nullptr) {
    std::free(memory);
    return nullptr;
  }
  // glibc allocates nothing for the first 32 keys' values; beyond, a failure
  // is a refusal like any other.
  if (pthread_setspecific(stageKey().key, memory) != 0) {
    std::free(first);
    std::free(memory);
    return nullptr;
  }
  Stage* stage = new (memory) Stage();
  stage->writing = stage->reading = first;
  stage->next = gStages;
  gStages = stage;
  tStage = stage;
  return stage;
}

// Files what the thread staged and drops its codes, when the library asked
// for that while the thread was live (dropThreadCodes). Best effort.
void dropOwnCodesIfStale(Stage& stage) PELKO_REQUIRES(gLibraryMutex) {
  if (!stage.codesStale) return;
  std::size_t unlimited = SIZE_MAX;
  if (foldStage(stage, unlimited) && !pending(stage)) dropCodes(stage);
}

// Stages one use of a registered code into the thread's stage. Throws
// std::bad_alloc before anything is staged.
PELKOErrorCode stageInto(Stage& stage, CodeEntry& entry, const PELKOTrackRecordObject* use)
    PELKO_REQUIRES(gLibraryMutex) {
  ThreadCode* code = findCode(stage, entry.tail().hash, entry.key());
  if (code == nullptr) code = &addCode(stage, entry);
  const std::uint32_t key = keyNumber(stage, use->mInterfaceName, use->mOpCode);
  code->checkedGeneration = registryGeneration();
  return push(stage, StagedUse{code->number, key, use->mTime}) ? PELKO_SUCCESS
                                                               : PELKO_FEATURE_TRACKING_UNSUCCESSFUL;
}

// A registered code's entry, or NULL.
CodeEntry* registeredEntry(const char* code) PELKO_REQUIRES(gLibraryMutex) {
  CodeEntry* entry = codeIndex().find(code);
  return entry == nullptr || entry->registration() == nullptr ? nullptr : entry;
}

// Folds every stage, releasing the stages of ended threads once empty.
// False when memory ran out; what could not be filed stays staged.
bool foldStagedUses() PELKO_REQUIRES(gLibraryMutex) {
  std::size_t unlimited = SIZE_MAX;
  for (Stage** link = &gStages; *link != nullptr;) {
    if (!foldStage(**link, unlimited)) return false;
    if (!retireIfDone(*link)) link = &(*link)->next;
  }
  return true;
}

}  // namespace

PELKOErrorCode fileAtOnce(const PELKOTrackRecordObject* use) {
  CodeEntry* entry = registeredEntry(use->mFeatureCode);
  if (entry == nullptr) return PELKO_FEATURE_NOT_REGISTERED;
  // Earlier staged uses first, so that the lists keep the order of tracking.
  if (!foldStagedUses()) return PELKO_FEATURE_TRACKING_UNSUCCESSFUL;
  Filing filing;
  return filing.file(entry->tail(), use->mInterfaceName, use->mOpCode, use->mTime)
             ? PELKO_SUCCESS
             : PELKO_FEATURE_TRACKING_UNSUCCESSFUL;
}

PELKOErrorCode stageUseLocked(const PELKOTrackRecordObject* use) {
  if (tStageReleased || !stageKey().made) return fileAtOnce(use);
  CodeEntry* entry = registeredEntry(use->mFeatureCode);
  if (entry == nullptr) return PELKO_FEATURE_NOT_REGISTERED;
  Stage* stage = ownStage();
  if (stage == nullptr) return PELKO_FEATURE_TRACKING_UNSUCCESSFUL;
  dropOwnCodesIfStale(*stage);  // a registered entry stays, pinned or not
  return stageInto(*stage, *entry, use);
}

PELKOErrorCode stageUse(const PELKOTrackRecordObject* use) {
  Stage* stage = tStage;
  if (stage != nullptr && isCommon(use->mInterfaceName, use->mOpCode)) {
    const std::string_view text(use->mFeatureCode);
    ThreadCode* code = findCode(*stage, CodeIndex::hashOf(text), text);
    // A use that races with a deregistration is staged or refused, as if it
    // came just before or after (registry.h).
    if (code != nullptr && code->checkedGeneration == registryGeneration()) {
      const std::uint32_t key = commonKey(use->mInterfaceName, use->mOpCode);
      return push(*stage, StagedUse{code->number, key, use->mTime}) ? PELKO_SUCCESS
                                                                    : PELKO_FEATURE_TRACKING_UNSUCCESSFUL;
    }
  }
  LibraryLock lock(gLibraryMutex);
  return stageUseLocked(use);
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

FoldedTable foldAll(LibraryLock&) {
  const bool folded = foldStagedUses();
  return FoldedTable{UnfoldedTable::head(), folded};
}

void releaseTrackingTable(LibraryLock& lock) {
  waitForReports(lock);
  discardStagedUses();
  releaseLibraryTable();
}

bool stagedUsesPending() {
  for (Stage* stage = gStages; stage != nullptr; stage = stage->next)
    if (pending(*stage)) return true;
  return false;
}

void discardStagedUses() {
  for (Stage* stage = gStages; stage != nullptr; stage = stage->next) {
    std::size_t unlimited = SIZE_MAX;
    consumeStage(*stage, unlimited, false);
  }
}

void dropThreadCodes() {
  // Live threads stop using what they know at their next use and drop it
  // themselves: their codes are theirs to read without a lock.
  registrationsChanged();
  for (Stage** link = &gStages; *link != nullptr;) {
    Stage& stage = **link;
    if (stage.ownerGone || &stage == tStage) {
      if (!pending(stage)) dropCodes(stage);
    } else {
      stage.codesStale = true;
    }
    if (!retireIfDone(*link)) link = &(*link)->next;
  }
}

std::size_t stageCount() {
  LibraryLock lock(gLibraryMutex);
  std::size_t stages = 0;
  for (Stage* stage = gStages; stage != nullptr; stage = stage->next) ++stages;
  return stages;
}

}  // namespace pelko
