// Writing usage reports.
//
// A report is spliced into the report file in front of its closing root tag.
// Every write is checked; when one fails, the file is put back as it was
// before the call, so a failed report never leaves a half-written file. The
// stream is unbuffered and the reporter buffers on its own, so that nothing is
// left pending in the stream when a failed report is undone through the file
// descriptor.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "alloc.h"
#include "internal.h"
#include "pelkoAPIs.h"
#include "tableSnapshot.h"
#include "timeText.h"
#include "xmlText.h"

#ifndef PELKO_DEFAULT_REPORT_PATH
#error "PELKO_DEFAULT_REPORT_PATH must be defined by the build"
#endif

namespace {

namespace xml = pelko::xml;
using pelko::String;

const char kDefaultReportPath[] = PELKO_DEFAULT_REPORT_PATH;
constexpr std::size_t kBufferSize = 256 * 1024;
constexpr std::size_t kNameBlockSize = 16;

PELKOErrorCode failureCode(int error) {
  return error == ENOSPC || error == EDQUOT || error == ENOMEM ? PELKO_REPORT_INSUFFICIENT_MEMORY
                                                               : PELKO_REPORT_GENERATION_UNSUCCESSFUL;
}

int lastError() { return errno != 0 ? errno : EIO; }

// Buffers the report and writes it in large runs; remembers the first failure
// and writes nothing after it.
class Writer {
 public:
  explicit Writer(FILE* file) : file_(file), buffer_(static_cast<char*>(pelko::allocate(kBufferSize))) {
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

  void putTime(pelko::TimeText& text, time_t t) {
    if (pelko::TimeText::kMaxLength > kBufferSize - used_) drain();
    used_ += text.format(t, buffer_ + used_);
  }

  // Writes out what is buffered and flushes the stream; false on any failure.
  bool finish() {
    drain();
    if (error_ == 0 && std::fflush(file_) != 0) error_ = lastError();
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
    if (std::fwrite(p, 1, n, file_) != n) error_ = lastError();
  }

  FILE* file_;
  char* buffer_;
  std::size_t used_ = 0;
  int error_ = 0;
};

// The fragments in front of each time text of one feature node, and the ones
// after it. Built once per node, so that an instance costs no allocation.
struct InstanceText {
  String before;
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
      InstanceText t = fullInstanceText(feature.node);
      for (const PELKOInstanceTrackingNode* i = feature.head; i != nullptr; i = i->mNext) {
        w.put(t.before);
        w.putTime(text, i->mTime);
        w.put(t.after);
      }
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

void writeWindowBody(Writer& w, const pelko::TableSnapshot& shot, time_t from, time_t to) {
  pelko::TimeText text;
  for (const pelko::GroupShot& group : shot.groups()) {
    const char* interfaceName = xml::interfaceName(group.interfaceCode);
    for (std::size_t f = group.firstFeature; f < group.endFeature; ++f) {
      const pelko::FeatureShot& feature = shot.feature(f);
      InstanceText t;
      bool built = false;
      for (const PELKOInstanceTrackingNode* i = feature.head; i != nullptr; i = i->mNext) {
        if (i->mTime < from || i->mTime > to) continue;
        if (!built) t = windowInstanceText(interfaceName, feature.node);
        built = true;
        w.put(t.before);
        w.putTime(text, i->mTime);
        w.put(t.after);
      }
    }
  }
}

bool isWindow(const PELKOReportArguments& request) { return request.mFromTime != 0 && request.mToTime != 0; }

// Where the report goes into the file, and what it overwrites there.
struct Splice {
  off_t originalLength = 0;
  off_t position = 0;
  String tail;  // the closing root tag and the whitespace after it
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool readAt(FILE* f, off_t at, char* out, std::size_t n) {
  return fseeko(f, at, SEEK_SET) == 0 && std::fread(out, 1, n, f) == n;
}

// Finds the closing root tag of an existing report, allowing whitespace after
// it. PELKO_REPORT_GENERATION_UNSUCCESSFUL when the file is no usage report.
PELKOErrorCode locateSplice(FILE* f, Splice& s) {
  if (fseeko(f, 0, SEEK_END) != 0 || (s.originalLength = ftello(f)) < 0)
    return PELKO_REPORT_GENERATION_UNSUCCESSFUL;
  if (s.originalLength == 0) return PELKO_SUCCESS;
  off_t end = s.originalLength;  // one past the last byte that is not whitespace
  char chunk[4096];
  for (bool found = false; !found && end > 0;) {
    std::size_t n = static_cast<std::size_t>(end < off_t(sizeof chunk) ? end : off_t(sizeof chunk));
    if (!readAt(f, end - off_t(n), chunk, n)) return PELKO_REPORT_GENERATION_UNSUCCESSFUL;
    std::size_t i = n;
    while (i > 0 && isSpace(chunk[i - 1])) --i;
    found = i > 0;
    end -= off_t(n - i);
  }
  const off_t tagLength = off_t(xml::kRootClose.size());
  if (end < tagLength || !readAt(f, end - tagLength, chunk, xml::kRootClose.size()) ||
      std::string_view(chunk, xml::kRootClose.size()) != xml::kRootClose)
    return PELKO_REPORT_GENERATION_UNSUCCESSFUL;
  s.position = end - tagLength;
  s.tail.resize(static_cast<std::size_t>(s.originalLength - s.position));
  if (!readAt(f, s.position, &s.tail[0], s.tail.size())) return PELKO_REPORT_GENERATION_UNSUCCESSFUL;
  return PELKO_SUCCESS;
}

bool writeAllAt(int fd, const char* p, std::size_t n, off_t at) {
  while (n > 0) {
    ssize_t done = pwrite(fd, p, n, at);
    if (done <= 0) return false;
    p += done;
    n -= static_cast<std::size_t>(done);
    at += done;
  }
  return true;
}

bool truncateTo(int fd, off_t length) { return ftruncate(fd, length) == 0; }

// Puts the file back as it was before the report: an existing report gets its
// overwritten tail back at its old length; a file the report truncated or
// created gets the empty document (overwrite mode) or stays empty.
void restore(int fd, const Splice& s, bool overwrite) {
  if (!overwrite && s.originalLength > 0) {
    // The saved bytes go back first: they land on bytes the file still has,
    // so this needs no new space. Cutting first could lose the closing tag
    // if the write-back then failed.
    writeAllAt(fd, s.tail.data(), s.tail.size(), s.position);
    truncateTo(fd, s.originalLength);
    return;
  }
  if (!truncateTo(fd, 0) || !overwrite) return;
  off_t at = 0;
  for (std::string_view part : {xml::kHeader, xml::kRootOpen, xml::kRootClose}) {
    if (!writeAllAt(fd, part.data(), part.size(), at)) {
      truncateTo(fd, 0);  // an empty file is one that later reports start afresh
      return;
    }
    at += off_t(part.size());
  }
}

// Opens the report stream: the requested path first, the default report path
// only when that open fails.
FILE* openReport(const char* path, bool append) {
  if (!append) {
    FILE* f = std::fopen(path, "w");
    return f != nullptr ? f : std::fopen(kDefaultReportPath, "w");
  }
  const char* used = path;
  FILE* probe = std::fopen(used, "a+");  // creates a missing file, truncates nothing
  if (probe == nullptr) probe = std::fopen(used = kDefaultReportPath, "a+");
  if (probe == nullptr) return nullptr;
  std::fclose(probe);
  return std::fopen(used, "r+");
}

// The report spliced in at the splice position: the new document's start when
// the file is empty, the body, the closing root tag and the whitespace that
// followed the old one.
void writeDocument(Writer& w, const Splice& s, const PELKOReportArguments& request,
                   const pelko::TableSnapshot& shot) {
  if (s.originalLength == 0) {
    w.put(xml::kHeader);
    w.put(xml::kRootOpen);
  }
  if (isWindow(request))
    writeWindowBody(w, shot, request.mFromTime, request.mToTime);
  else
    writeFullBody(w, shot);
  w.put(xml::kRootClose);
  if (!s.tail.empty()) w.put(std::string_view(s.tail).substr(xml::kRootClose.size()));
}

// Writes the report into an open stream and closes it. On any failure the file
// is put back as it was.
PELKOErrorCode writeReport(FILE* f, const PELKOReportArguments& request, pelko::TableSnapshot& shot) {
  std::setvbuf(f, nullptr, _IONBF, 0);
  const bool overwrite = !request.mAppend;
  bool touched = overwrite;  // overwrite mode truncated the file at open
  Splice s;
  int error = 0;
  try {
    PELKOErrorCode located = locateSplice(f, s);
    if (located != PELKO_SUCCESS) {
      std::fclose(f);
      return located;
    }
    Writer w(f);
    if (fseeko(f, s.position, SEEK_SET) != 0) {
      error = lastError();
    } else {
      touched = true;
      bool taken;
      {
        pelko::LibraryLock lock(pelko::libraryMutex());
        taken = shot.take();
      }
      if (!taken) throw std::bad_alloc();
      writeDocument(w, s, request, shot);
      if (!w.finish()) error = w.error();
    }
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
  }
  if (error != 0) {
    if (touched) restore(fileno(f), s, overwrite);
    std::fclose(f);
    return failureCode(error);
  }
  // A close can still report a deferred write error; the duplicate keeps the
  // file reachable so that the report can be undone then.
  int keep = dup(fileno(f));
  if (std::fclose(f) != 0) {
    error = lastError();
    if (keep >= 0) restore(keep, s, overwrite);
  }
  if (keep >= 0) close(keep);
  return error == 0 ? PELKO_SUCCESS : failureCode(error);
}

// Serialises report-and-clear calls.
std::mutex& clearMutex() {
  static std::mutex mutex;
  return mutex;
}

// Checks the request; nothing tracked gives PELKO_NULL_ARGUMENT before any
// file is touched.
PELKOErrorCode checkRequest(const PELKOReportArguments& request) {
  pelko::LibraryLock lock(pelko::libraryMutex());
  // A fold that runs out of memory leaves its uses staged: then the report
  // goes on and fails on its own snapshot, like any report out of memory.
  const bool unfolded = !pelko::foldStagedUses() && pelko::stagedUsesPending();
  if (pelko::trackingHead() == nullptr && !unfolded) return PELKO_NULL_ARGUMENT;
  if (request.mFormat != kPXML) return PELKO_SUCCESS;
  if (request.mReportPath == nullptr) return PELKO_REPORT_GENERATION_UNSUCCESSFUL;
  if (!request.mAppend && !request.mOverwrite) return PELKO_REPORT_GENERATION_UNSUCCESSFUL;
  return PELKO_SUCCESS;
}

PELKOErrorCode report(const PELKOReportArguments* request, bool clear) {
  if (request == nullptr) return PELKO_NULL_ARGUMENT;
  PELKOErrorCode checked = checkRequest(*request);
  if (checked != PELKO_SUCCESS || request->mFormat != kPXML) return checked;
  FILE* f = openReport(request->mReportPath, request->mAppend);
  if (f == nullptr) return PELKO_REPORT_GENERATION_UNSUCCESSFUL;
  pelko::TableSnapshot shot;
  PELKOErrorCode written = writeReport(f, *request, shot);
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

PELKOErrorCode PELKOReport(const PELKOReportArguments* inReportArg) { return report(inReportArg, false); }

PELKOErrorCode PELKOReportAndClear(const PELKOReportArguments* inReportArg) {
  if (inReportArg == nullptr) return PELKO_NULL_ARGUMENT;
  // One at a time, so that no two of them write the same uses.
  std::lock_guard<std::mutex> serial(clearMutex());
  return report(inReportArg, true);
}

PELKOErrorCode PELKOTimeBasedReport(FILE* fp, const PELKOReportArguments* inReportArg) {
  if (fp == nullptr) return PELKO_NULL_ARGUMENT;
  if (inReportArg == nullptr) {
    std::fclose(fp);
    return PELKO_NULL_ARGUMENT;
  }
  int error = 0;
  try {
    pelko::TableSnapshot shot;
    bool taken;
    {
      pelko::LibraryLock lock(pelko::libraryMutex());
      taken = shot.take();
    }
    if (!taken) throw std::bad_alloc();
    Writer w(fp);
    writeWindowBody(w, shot, inReportArg->mFromTime, inReportArg->mToTime);
    w.put(xml::kRootClose);
    if (!w.finish()) error = w.error();
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
  }
  if (std::fclose(fp) != 0 && error == 0) error = lastError();
  return error == 0 ? PELKO_SUCCESS : failureCode(error);
}

}  // extern "C"
