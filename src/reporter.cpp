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
#include "internal.h"
#include "pelkoAPIs.h"
#include "reportFile.h"
#include "timeText.h"
#include "xmlText.h"

namespace {

namespace xml = pelko::xml;
using pelko::String;

constexpr std::size_t kBufferSize = 256 * 1024;
constexpr std::size_t kNameBlockSize = 16;

// Where the writer's runs go: false on failure, with errno set.
using WriteRun = bool (*)(void* sink, const char* data, std::size_t size);

bool writeToFile(void* sink, const char* data, std::size_t size) {
  return static_cast<pelko::ReportFile*>(sink)->write(data, size);
}

bool writeToStream(void* sink, const char* data, std::size_t size) {
  return std::fwrite(data, 1, size, static_cast<FILE*>(sink)) == size;
}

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

  void putTime(pelko::TimeText& text, time_t t) {
    if (pelko::TimeText::kMaxLength > kBufferSize - used_) drain();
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

// A group is named after the application of its first feature node whose code
// is still registered; with none, the name is empty.
const char* groupAppName(const PELKOInterfaceTrackingTableRecord* record) {
  for (const PELKOFeatureTrackingNode* n = record->mFeatureTrackingTableHead; n != nullptr; n = n->mNext)
    if (const char* app = pelko::registeredAppName(n->mFeatureCode)) return app;
  return "";
}

template <typename Visit>
void forEachInterface(const PELKOTrackingTableRecord* head, Visit visit) {
  for (const PELKOTrackingTableRecord* top = head; top != nullptr; top = top->mNext)
    for (const PELKOInterfaceTrackingTableRecord* r = top->mInterfaceTrackingTableListHead; r != nullptr;
         r = r->mNext)
      visit(r);
}

void writeFullBody(Writer& w, const PELKOTrackingTableRecord* head) {
  pelko::TimeText text;
  forEachInterface(head, [&](const PELKOInterfaceTrackingTableRecord* r) {
    const char* interfaceName = xml::interfaceName(r->mInterfaceCode);
    String element;
    if (interfaceName != nullptr) {
      xml::appendName(element, groupAppName(r));
      element.append(xml::kGroupSeparator).append(interfaceName);
      w.put("<");
      w.put(element);
      w.put(">");
    } else {
      w.put(xml::kInstanceOpen);
    }
    for (const PELKOFeatureTrackingNode* n = r->mFeatureTrackingTableHead; n != nullptr; n = n->mNext) {
      InstanceText t = fullInstanceText(n);
      for (const PELKOInstanceTrackingNode* i = n->mFeatureInstanceTrackingListHead; i != nullptr;
           i = i->mNext) {
        w.put(t.before);
        w.putTime(text, i->mTime);
        w.put(t.after);
      }
    }
    if (interfaceName != nullptr) {
      w.put("</");
      w.put(element);
      w.put(">");
    } else {
      w.put(xml::kInstanceClose);
    }
  });
}

void writeWindowBody(Writer& w, const PELKOTrackingTableRecord* head, time_t from, time_t to) {
  pelko::TimeText text;
  forEachInterface(head, [&](const PELKOInterfaceTrackingTableRecord* r) {
    const char* interfaceName = xml::interfaceName(r->mInterfaceCode);
    for (const PELKOFeatureTrackingNode* n = r->mFeatureTrackingTableHead; n != nullptr; n = n->mNext) {
      InstanceText t;
      bool built = false;
      for (const PELKOInstanceTrackingNode* i = n->mFeatureInstanceTrackingListHead; i != nullptr;
           i = i->mNext) {
        if (i->mTime < from || i->mTime > to) continue;
        if (!built) t = windowInstanceText(interfaceName, n);
        built = true;
        w.put(t.before);
        w.putTime(text, i->mTime);
        w.put(t.after);
      }
    }
  });
}

// The report as it goes into the file: the new document's start when the
// file has none, the body, the closing root tag and the whitespace that
// followed the old one. The body is read under the library lock.
void writeDocument(Writer& w, const pelko::ReportFile& file, const PELKOReportArguments& request) {
  if (file.startsDocument()) {
    w.put(xml::kHeader);
    w.put(xml::kRootOpen);
  }
  {
    pelko::LibraryLock lock(pelko::libraryMutex());
    const PELKOTrackingTableRecord* head = pelko::trackingHead();
    if (request.mFromTime != 0 && request.mToTime != 0)
      writeWindowBody(w, head, request.mFromTime, request.mToTime);
    else
      writeFullBody(w, head);
  }
  w.put(xml::kRootClose);
  if (!file.trailingSpace().empty()) w.put(file.trailingSpace());
}

// Opens, locks and recovers the file without the library lock, so that a
// report waiting for another process's lock holds up no other thread; then
// writes the report and completes or undoes it.
PELKOErrorCode writeReport(const PELKOReportArguments& request) {
  pelko::ReportFile file;
  PELKOErrorCode result = file.open(request.mReportPath, request.mAppend);
  if (result != PELKO_SUCCESS) return result;
  Writer w(writeToFile, &file);
  result = file.begin();
  if (result != PELKO_SUCCESS) return result;
  writeDocument(w, file, request);
  return file.finish(w.finish() ? 0 : w.error());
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
  if (inReportArg == nullptr) return PELKO_NULL_ARGUMENT;
  {
    pelko::LibraryLock lock(pelko::libraryMutex());
    if (pelko::trackingHead() == nullptr) return PELKO_NULL_ARGUMENT;
  }
  if (inReportArg->mFormat != kPXML) return PELKO_SUCCESS;
  if (inReportArg->mReportPath == nullptr) return PELKO_REPORT_GENERATION_UNSUCCESSFUL;
  if (!inReportArg->mAppend && !inReportArg->mOverwrite) return PELKO_REPORT_GENERATION_UNSUCCESSFUL;
  try {
    return writeReport(*inReportArg);
  } catch (const std::bad_alloc&) {
    return PELKO_REPORT_INSUFFICIENT_MEMORY;
  }
}

PELKOErrorCode PELKORecoverReport(const char* inReportPath) {
  if (inReportPath == nullptr) return PELKO_NULL_ARGUMENT;
  try {
    return pelko::recoverReportFile(inReportPath);
  } catch (const std::bad_alloc&) {
    return PELKO_REPORT_INSUFFICIENT_MEMORY;
  }
}

PELKOErrorCode PELKOTimeBasedReport(FILE* fp, const PELKOReportArguments* inReportArg) {
  if (fp == nullptr) return PELKO_NULL_ARGUMENT;
  if (inReportArg == nullptr) {
    std::fclose(fp);
    return PELKO_NULL_ARGUMENT;
  }
  pelko::LibraryLock lock(pelko::libraryMutex());
  int error = 0;
  try {
    Writer w(writeToStream, fp);
    writeWindowBody(w, pelko::trackingHead(), inReportArg->mFromTime, inReportArg->mToTime);
    w.put(xml::kRootClose);
    if (!w.finish()) error = w.error();
    errno = 0;
    if (error == 0 && std::fflush(fp) != 0) error = pelko::lastReportError();
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
  }
  errno = 0;
  if (std::fclose(fp) != 0 && error == 0) error = pelko::lastReportError();
  return error == 0 ? PELKO_SUCCESS : pelko::reportFailureCode(error);
}

}  // extern "C"
