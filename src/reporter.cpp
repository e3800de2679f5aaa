// Writing usage reports: the XML bodies and the exported report operations.
//
// A report is spliced into the report file in front of its closing root tag;
// reportFile.h owns the file, its lock and its rollback record. The reporter
// buffers the report on its own and hands it to the file (or to a caller's
// stream) in large runs.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "alloc.h"
#include "boundary.h"
#include "libraryLock.h"
#include "pelkoAPIs.h"
#include "reportFile.h"
#include "staging.h"
#include "tableSnapshot.h"
#include "timeText.h"
#include "trackingTable.h"
#include "xmlText.h"

namespace {

namespace xml = pelko::xml;
using pelko::String;

constexpr std::size_t kBufferSize = std::size_t{256} * 1024;
constexpr std::size_t kNameBlockSize = 16;

// Where the writer's runs go: false on failure, with errno set.
using WriteRun = bool (*)(void* sink, const char* data, std::size_t size);

bool writeToFile(void* sink, const char* data, std::size_t size) {
  return static_cast<pelko::ReportFile*>(sink)->write(data, size);
}

bool writeToStream(void* sink, const char* data, std::size_t size) {
  return std::fwrite(data, 1, size, static_cast<FILE*>(sink)) == size;
}

// A fragment of text that goes in front of many time texts, kept padded with
// zeros to whole blocks: copying it is then a few moves of fixed size rather
// than a call of memcpy, once for each use.
class Fragment {
 public:
  static constexpr std::size_t kBlock = 32;

  Fragment() = default;
  explicit Fragment(const String& text) : bytes_(text), size_(text.size()) {
    bytes_.resize((size_ + kBlock - 1) / kBlock * kBlock, '\0');
  }
  std::string_view text() const { return {bytes_.data(), size_}; }
  std::size_t padded() const { return bytes_.size(); }

  // Copies the fragment and its padding to out (padded() bytes).
  void copyTo(char* out) const {
    const char* from = bytes_.data();
    for (std::size_t k = 0; k < bytes_.size(); k += kBlock) {
      std::memcpy(out + k, from + k, kBlock);
      asm("" : "+r"(k));  // keeps the loop from being turned back into a call of memcpy
    }
  }

 private:
  String bytes_;
  std::size_t size_ = 0;
};

// Buffers the report and writes it in large runs; remembers the first failure
// and writes nothing after it.
class Writer {
 public:
  Writer(WriteRun run, void* sink)
      : run_(run), sink_(sink), buffer_(static_cast<char*>(pelko::allocate(kBufferSize))) {
    if (buffer_ == nullptr) throw std::bad_alloc();
  }
  ~Writer() { std::free(buffer_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void put(std::string_view s) {
    if (s.size() > kBufferSize - used_) {
      drain();
      if (s.size() > kBufferSize) return raw(s.data(), s.size());
    }
    std::memcpy(buffer_ + used_, s.data(), s.size());
    used_ += s.size();
  }

  // One use: the fragment in front of its time text, then the time text.
  void putUse(const Fragment& before, pelko::TimeText& text, time_t t) {
    if (before.padded() + pelko::TimeText::kMaxLength > kBufferSize - used_) {
      drain();
      if (before.padded() + pelko::TimeText::kMaxLength > kBufferSize) {  // a name of megabytes
        put(before.text());
        drain();
        used_ = text.format(t, buffer_);
        return;
      }
    }
    before.copyTo(buffer_ + used_);
    used_ += before.text().size();
    used_ += text.format(t, buffer_ + used_);
  }

  // Writes out what is buffered; false on any failure.
  bool finish() {
    drain();
    return error_ == 0;
  }
  int error() const { return error_; }

 private:
  void drain() {
    raw(buffer_, used_);
    used_ = 0;
  }
  void raw(const char* p, std::size_t n) {
    if (error_ != 0 || n == 0) return;
    errno = 0;
    if (!run_(sink_, p, n)) error_ = pelko::lastReportError();
  }

  WriteRun run_;
  void* sink_;
  char* buffer_;
  std::size_t used_ = 0;
  int error_ = 0;
};

// The fragments in front of each time text of one feature node, and the ones
// after it.
struct InstanceText {
  String before;
  String after;
};

// The fragments of one node as a body writes them: in front of the first
// use, between two uses, and after the last. Built once per node, so that a
// use costs one copy of a fragment and its time text.
struct UseFragments {
  explicit UseFragments(const InstanceText& t)
      : before(t.before), between(String(t.after).append(t.before)), after(t.after) {}
  Fragment before;
  Fragment between;
  String after;
};

InstanceText fullInstanceText(const PELKOFeatureTrackingNode* node) {
  InstanceText t;
  t.before.append(xml::kFeatureCodeOpen);
  xml::appendText(t.before, node->mFeatureCode);
  t.before.append(xml::kFeatureCodeClose).append(xml::kActionOpen);
  xml::appendText(t.before, xml::operationName(node->opCode));
  t.before.append(xml::kActionClose).append(xml::kTrackTimeOpen);
  t.after.append(xml::kTrackTimeClose);
  return t;
}

InstanceText windowInstanceText(const char* interfaceName, const PELKOFeatureTrackingNode* node) {
  InstanceText full = fullInstanceText(node);
  InstanceText t;
  t.before.append(xml::kInstanceOpen);
  if (interfaceName != nullptr)
    t.before.append(xml::kInterfaceOpen).append(interfaceName).append(xml::kInterfaceClose);
  t.before.append(full.before);
  t.after.append(full.after).append(xml::kInstanceClose);
  return t;
}

// The node after `i`. The nodes of the library's chunks mostly lie one after
// another in list order: taking that as a predicted branch, rather than
// waiting for the load of the link, lets the processor run ahead along the
// list. (The empty asm keeps the compiler from folding the guess into the
// link it equals.)
inline const PELKOInstanceTrackingNode* nextNode(const PELKOInstanceTrackingNode* i) {
  const PELKOInstanceTrackingNode* next = i->mNext;
  const PELKOInstanceTrackingNode* guess = i + 1;
  if (__builtin_expect(next != guess, 0)) return next;
  asm("" : "+r"(guess));
  return guess;
}

// Writes the uses of the list from `head` on.
void writeUses(Writer& w, pelko::TimeText& text, const UseFragments& t,
               const PELKOInstanceTrackingNode* head) {
  w.putUse(t.before, text, head->mTime);
  for (const PELKOInstanceTrackingNode* i = nextNode(head); i != nullptr; i = nextNode(i))
    w.putUse(t.between, text, i->mTime);
  w.put(t.after);
}

void writeFullBody(Writer& w, const pelko::TableSnapshot& shot) {
  pelko::TimeText text;
  for (const pelko::GroupShot& group : shot.groups()) {
    const bool named = xml::interfaceName(group.interfaceCode) != nullptr;
    if (named) {
      w.put("<");
      w.put(group.element);
      w.put(">");
    } else {
      w.put(xml::kInstanceOpen);
    }
    for (std::size_t f = group.firstFeature; f < group.endFeature; ++f) {
      const pelko::FeatureShot& feature = shot.feature(f);
      if (feature.head != nullptr)
        writeUses(w, text, UseFragments(fullInstanceText(feature.node)), feature.head);
    }
    if (named) {
      w.put("</");
      w.put(group.element);
      w.put(">");
    } else {
      w.put(xml::kInstanceClose);
    }
  }
}

bool inWindow(time_t t, time_t from, time_t to) { return t >= from && t <= to; }

// The first use of the list from `i` on that lies in the window, or NULL.
const PELKOInstanceTrackingNode* nextInWindow(const PELKOInstanceTrackingNode* i, time_t from, time_t to) {
  while (i != nullptr && !inWindow(i->mTime, from, to)) i = nextNode(i);
  return i;
}

void writeWindowBody(Writer& w, const pelko::TableSnapshot& shot, time_t from, time_t to) {
  pelko::TimeText text;
  for (const pelko::GroupShot& group : shot.groups()) {
    const char* interfaceName = xml::interfaceName(group.interfaceCode);
    for (std::size_t f = group.firstFeature; f < group.endFeature; ++f) {
      const pelko::FeatureShot& feature = shot.feature(f);
      const PELKOInstanceTrackingNode* i = nextInWindow(feature.head, from, to);
      if (i == nullptr) continue;
      const UseFragments t(windowInstanceText(interfaceName, feature.node));
      w.putUse(t.before, text, i->mTime);
      while ((i = nextInWindow(nextNode(i), from, to)) != nullptr) w.putUse(t.between, text, i->mTime);
      w.put(t.after);
    }
  }
}

bool isWindow(const PELKOReportArguments& request) { return request.mFromTime != 0 && request.mToTime != 0; }

// Takes the snapshot under the library lock, most of the staged uses folded
// in batches before; throws std::bad_alloc when memory runs out.
void takeSnapshot(pelko::TableSnapshot& shot) {
  pelko::foldInBatches();
  bool taken;
  {
    pelko::LibraryLock lock(pelko::gLibraryMutex);
    taken = shot.take(lock);
  }
  if (!taken) throw std::bad_alloc();
}

// The report as it goes into the file: the new document's start when the
// file has none, the body, the closing root tag and the whitespace that
// followed the old one. The body comes from a snapshot of the table taken
// under the library lock and is written without it.
void writeDocument(Writer& w, const pelko::ReportFile& file, const PELKOReportArguments& request,
                   pelko::TableSnapshot& shot) {
  if (file.startsDocument()) {
    w.put(xml::kHeader);
    w.put(xml::kRootOpen);
  }
  takeSnapshot(shot);
  if (isWindow(request))
    writeWindowBody(w, shot, request.mFromTime, request.mToTime);
  else
    writeFullBody(w, shot);
  w.put(xml::kRootClose);
  if (!file.trailingSpace().empty()) w.put(file.trailingSpace());
}

// Opens, locks and recovers the file without the library lock, so that a
// report waiting for another process's lock holds up no other thread; then
// writes the report and completes or undoes it.
PELKOErrorCode writeReport(const PELKOReportArguments& request, pelko::TableSnapshot& shot) {
  pelko::ReportFile file;
  PELKOErrorCode result = file.open(request.mReportPath, request.mAppend);
  if (result != PELKO_SUCCESS) return result;
  Writer w(writeToFile, &file);
  result = file.begin();
  if (result != PELKO_SUCCESS) return result;
  writeDocument(w, file, request, shot);
  return file.finish(w.finish() ? 0 : w.error());
}

// Checks the request; nothing tracked gives PELKO_NULL_ARGUMENT before any
// file is touched. The report folds once, in its snapshot: here it is enough
// to know that the library holds no table and nothing is staged (a staged
// use makes a table when it is filed, or stays staged when memory runs out,
// and then the report fails on its own snapshot like any report out of
// memory).
PELKOErrorCode checkRequest(const PELKOReportArguments& request) {
  {
    pelko::LibraryLock lock(pelko::gLibraryMutex);
    if (!pelko::libraryHasTable() && !pelko::stagedUsesPending()) return PELKO_NULL_ARGUMENT;
  }
  if (request.mFormat != kPXML) return PELKO_SUCCESS;
  if (request.mReportPath == nullptr) return PELKO_REPORT_GENERATION_UNSUCCESSFUL;
  if (!request.mAppend && !request.mOverwrite) return PELKO_REPORT_GENERATION_UNSUCCESSFUL;
  return PELKO_SUCCESS;
}

// A report into the file; with `clear`, a successful one also releases the
// uses it wrote.
PELKOErrorCode report(const PELKOReportArguments* request, bool clear) {
  if (request == nullptr) return PELKO_NULL_ARGUMENT;
  PELKOErrorCode checked = checkRequest(*request);
  if (checked != PELKO_SUCCESS || request->mFormat != kPXML) return checked;
  pelko::TableSnapshot shot;
  PELKOErrorCode written = writeReport(*request, shot);
  if (written == PELKO_SUCCESS && clear)
    shot.releaseHeldUses(isWindow(*request), request->mFromTime, request->mToTime);
  return written;
}

char* nameBlock(const char* name, bool zeroed) {
  char* block =
      static_cast<char*>(zeroed ? pelko::allocateZeroed(kNameBlockSize, 1) : pelko::allocate(kNameBlockSize));
  if (block != nullptr) std::strncpy(block, name, kNameBlockSize);
  return block;
}

}  // namespace

extern "C" {

char* getInterfaceName(int interfaceCode) {
  const char* name = xml::interfaceName(interfaceCode);
  return name == nullptr ? nullptr : nameBlock(name, false);
}

char* getOperationName(int opCode) { return nameBlock(xml::operationName(opCode), true); }

PELKOErrorCode PELKOReport(const PELKOReportArguments* inReportArg) {
  return pelko::guarded(PELKO_REPORT_INSUFFICIENT_MEMORY, [&]() { return report(inReportArg, false); });
}

PELKOErrorCode PELKOReportAndClear(const PELKOReportArguments* inReportArg) {
  if (inReportArg == nullptr) return PELKO_NULL_ARGUMENT;
  return pelko::guarded(PELKO_REPORT_INSUFFICIENT_MEMORY, [&]() {
    pelko::MutexLock serial(pelko::gReportAndClearMutex);
    return report(inReportArg, true);
  });
}

PELKOErrorCode PELKORecoverReport(const char* inReportPath) {
  if (inReportPath == nullptr) return PELKO_NULL_ARGUMENT;
  return pelko::guarded(PELKO_REPORT_INSUFFICIENT_MEMORY,
                        [&]() { return pelko::recoverReportFile(inReportPath); });
}

PELKOErrorCode PELKOCopyCommittedReport(const char* inReportPath, int inDestination, int* outRecordPending) {
  if (inReportPath == nullptr) return PELKO_NULL_ARGUMENT;
  if (inDestination < 0) return PELKO_INVALID_ARGUMENTS;
  return pelko::guarded(PELKO_REPORT_INSUFFICIENT_MEMORY, [&]() {
    return pelko::copyCommittedReport(inReportPath, inDestination, outRecordPending);
  });
}

PELKOErrorCode PELKOTimeBasedReport(FILE* fp, const PELKOReportArguments* inReportArg) {
  if (fp == nullptr) return PELKO_NULL_ARGUMENT;
  if (inReportArg == nullptr) {
    std::fclose(fp);
    return PELKO_NULL_ARGUMENT;
  }
  // The stream is closed in every case, so the body's failure is only noted.
  int error = pelko::guarded(ENOMEM, [&]() {
    pelko::TableSnapshot shot;
    takeSnapshot(shot);
    Writer w(writeToStream, fp);
    writeWindowBody(w, shot, inReportArg->mFromTime, inReportArg->mToTime);
    w.put(xml::kRootClose);
    if (!w.finish()) return w.error();
    errno = 0;
    return std::fflush(fp) != 0 ? pelko::lastReportError() : 0;
  });
  errno = 0;
  if (std::fclose(fp) != 0 && error == 0) error = pelko::lastReportError();
  return error == 0 ? PELKO_SUCCESS : pelko::reportFailureCode(error);
}

}  // extern "C"
