// pelko export: one row per use of usage reports, as newline-delimited JSON
// or CSV, for loading into a database.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <utility>

#include "exportState.h"
#include "inputs.h"
#include "report.h"
#include "text.h"
#include "tool.h"

namespace pelko_tool {
namespace {

const char kExportHelp[] =
    "Usage: pelko export [--format ndjson|csv] [--state STATE]\n"
    "                    [[--source LABEL] [--tz ZONE] FILE...]...\n"
    "       pelko export --state STATE --commit\n"
    "\n"
    "Prints one row per use of the usage reports FILE..., in file order, with the\n"
    "fields source, application, feature_code, interface, action, time, time_text\n"
    "and use_id.\n"
    "'-' reads standard input; a FIFO is read as a stream. --source and --tz apply to\n"
    "the files after them up to the next --source or --tz; the other options apply\n"
    "wherever they stand.\n"
    "\n"
    "Options:\n"
    "  -f, --format FORMAT  ndjson (default: one JSON object per line) or csv (RFC 4180,\n"
    "                       with a header line)\n"
    "      --source LABEL   the source of the rows of the files after it (default: each\n"
    "                       file's path as given)\n"
    "      --tz ZONE        the time zone the files after it were written in (default:\n"
    "                       TZ), such as Europe/Berlin; time is the stored local time\n"
    "                       read in it\n"
    "      --state STATE    export only the reports that the cursors in STATE do not\n"
    "                       cover yet, and write the advanced cursors to STATE.next\n"
    "      --commit         with --state: make STATE.next the cursors of STATE\n"
    "  -h, --help           show this help\n"
    "\n"
    "application is the name of the use's full-report group where that name begins\n"
    "the use's feature code and no longer application name of the file does; null\n"
    "(empty in CSV) otherwise: time-window reports, uses made through no interface\n"
    "and uses of other applications filed in a group named after one. interface is\n"
    "null (empty) for uses made through no interface and \"\" for an interface code\n"
    "outside GUI, CLI, SNMP and WMI. time is in seconds since the epoch; a local time\n"
    "that occurs twice or not at all at a daylight-saving change is read as mktime\n"
    "reads it. use_id is unique among the uses of one file, stays the same when the\n"
    "file is exported again or has grown by further reports, and changes when the\n"
    "file is written anew with other reports.\n"
    "\n"
    "A file's rows go out only once all of it has read as a usage report: a broken\n"
    "file is named on stderr and gives no row, the others are exported, and the exit\n"
    "status is 1.\n"
    "\n"
    "Examples:\n"
    "  pelko export UsageReport.xml | head -3\n"
    "  pelko export --format csv --source host-17 --tz Europe/Berlin UsageReport.xml > uses.csv\n";

enum class Format { kNdjson, kCsv };

const std::pair<const char*, Format> kFormats[] = {{"ndjson", Format::kNdjson}, {"csv", Format::kCsv}};

struct ExportOptions {
  Format format = Format::kNdjson;
  InputList inputs;
  const char* state = nullptr;  // --state STATE
  bool commit = false;
};

enum { kOptionSource = 1000, kOptionZone, kOptionState, kOptionCommit };

const option kExportOptions[] = {{"format", required_argument, nullptr, 'f'},
                                 {"source", required_argument, nullptr, kOptionSource},
                                 {"tz", required_argument, nullptr, kOptionZone},
                                 {"state", required_argument, nullptr, kOptionState},
                                 {"commit", no_argument, nullptr, kOptionCommit},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};

// ---- Rows ------------------------------------------------------------------------------

// One value of a row: text, a number, or null where the report carries none.
struct Value {
  enum Kind { kText, kNumber, kNull } kind;
  // Borrowed, and set only for kText. It points into the Use or the source string, so a Value must
  // be used before either changes; a temporary string must never be passed to text().
  const std::string* text;
  std::int64_t number;
};

Value text(const std::string& s) { return {Value::kText, &s, 0}; }
Value number(std::int64_t n) { return {Value::kNumber, nullptr, n}; }
Value null() { return {Value::kNull, nullptr, 0}; }

// The columns of a row, in order: the CSV header and the JSON keys.
struct Column {
  const char* name;
  Value (*of)(const Use& use, const std::string& source);
};

const Column kColumns[] = {
    {"source", [](const Use&, const std::string& source) { return text(source); }},
    {"application", [](const Use& u, const std::string&) { return u.hasApp ? text(u.app) : null(); }},
    {"feature_code", [](const Use& u, const std::string&) { return text(u.feature); }},
    {"interface",
     [](const Use& u, const std::string&) {
       return u.interface == kNoInterface ? null() : text(u.interface);
     }},
    {"action", [](const Use& u, const std::string&) { return text(u.action); }},
    {"time", [](const Use& u, const std::string&) { return number(u.time); }},
    {"time_text", [](const Use& u, const std::string&) { return text(u.timeText); }},
    {"use_id", [](const Use& u, const std::string&) { return text(u.id); }},
};

void appendNumber(std::string& out, std::int64_t n) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

// Most texts need no escape at all: they are copied as they are.
void appendJsonText(std::string& out, const std::string& s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '"' || c == '\\' || c == 0x7F) {
      out += jsonString(s);
      return;
    }
  }
  out.push_back('"');
  out.append(s);
  out.push_back('"');
}

// The text before each value of a JSON row: '{' or ',', the key and ':'.
const std::vector<std::string>& jsonKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (const Column& c : kColumns) k.push_back(std::string(k.empty() ? "{" : ",") + "\"" + c.name + "\":");
    return k;
  }();
  return keys;
}

void appendJson(std::string& out, const Use& u, const std::string& source) {
  const std::vector<std::string>& keys = jsonKeys();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    out.append(keys[i]);
    Value v = kColumns[i].of(u, source);
    if (v.kind == Value::kNull)
      out += "null";
    else if (v.kind == Value::kNumber)
      appendNumber(out, v.number);
    else
      appendJsonText(out, *v.text);
  }
  out += "}\n";
}

void appendCsv(std::string& out, const Use& u, const std::string& source) {
  bool first = true;
  for (const Column& c : kColumns) {
    if (!first) out += ',';
    first = false;
    Value v = c.of(u, source);
    if (v.kind == Value::kNumber) appendNumber(out, v.number);
    if (v.kind == Value::kText && v.text->find_first_of(",\"\r\n") == std::string::npos)
      out += *v.text;
    else if (v.kind == Value::kText)
      out += csvField(*v.text);
  }
  out += "\r\n";
}

std::string csvHeader() {
  std::string out;
  for (const Column& c : kColumns) out += std::string(out.empty() ? "" : ",") + c.name;
  return out + "\r\n";
}

// Collects rows and writes them to stdout in large blocks; after a failed
// write it takes nothing more. Into a pipe, the blocks go straight to its
// descriptor, and the pipe is widened first: with the kernel's default of
// 64 KiB the reader (a database client that parses what it reads in the same
// thread) and the tool take turns instead of working side by side, as each
// fills or drains the pipe in a few hundred rows.
class RowWriter {
 public:
  RowWriter() {
    struct stat info;
    pipe_ = fstat(STDOUT_FILENO, &info) == 0 && S_ISFIFO(info.st_mode);
    if (pipe_) fcntl(STDOUT_FILENO, F_SETPIPE_SZ, kPipeBytes);  // a smaller pipe still works
    pending_.reserve(kBlock + kBlock / 4);
  }

  bool add(const std::string& text) {
    pending_ += text;
    // With 65500 bytes pending, a row of 40 makes 65540, which reaches kBlock (65536), so all of
    // it is written. Below that, true only means the row is waiting.
    return pending_.size() < kBlock || flush();
  }

  bool failed() const { return failed_; }

  bool flush() {
    if (failed_) return false;
    errno = 0;
    bool written = pipe_ ? writeAll(pending_)
                         : std::fwrite(pending_.data(), 1, pending_.size(), stdout) == pending_.size();
    pending_.clear();
    if (!written || std::fflush(stdout) != 0) {
      failed_ = true;
      fail("cannot write the output: " + errorText(errno != 0 ? errno : EIO));
    }
    return !failed_;
  }

 private:
  std::string pending_;
  static bool writeAll(const std::string& bytes) {
    std::fflush(stdout);  // nothing stdio holds comes after these bytes
    for (std::size_t at = 0; at < bytes.size();) {
      ssize_t n = write(STDOUT_FILENO, bytes.data() + at, bytes.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  static constexpr std::size_t kBlock = std::size_t{1} << 18;
  static constexpr int kPipeBytes = 1 << 20;  // the most an unprivileged process may ask for by default
  bool pipe_ = false;
  bool failed_ = false;
};

bool takeOption(ExportOptions& o, int c, const char* value) {
  switch (c) {
    case 'f':
      for (const auto& f : kFormats)
        if (std::strcmp(value, f.first) == 0) {
          o.format = f.second;
          return true;
        }
      usageError("export", "unknown --format '" + std::string(value) + "' (ndjson, csv)");
      return false;
    case kOptionSource:
      o.inputs.source(value);
      return true;
    case kArgument:
      o.inputs.file(value);
      return true;
    case kOptionState:
      o.state = value;
      return true;
    case kOptionCommit:
      o.commit = true;
      return true;
    case kOptionZone:
      if (knownTimeZone(value)) {
        o.inputs.zone(value);
        return true;
      }
      usageError("export", "unknown time zone '" + std::string(value) + "'");
      return false;
  }
  return false;
}

// Rows of one input; with a cursor that still holds, only those of the
// reports after it. False when it was broken (reported) or the output failed.
bool exportFile(const ExportOptions& o, const InputFile& input, const Cursor* cursor, RowWriter& writer,
                InputMarks& marks) {
  if (!readTimesIn(input.zone)) return fail("cannot set the time zone: " + errorText(errno)), false;
  std::string source = validUtf8(input.source);
  marks.hasCursor = cursor != nullptr;
  if (cursor != nullptr) {
    marks.cursor = cursor->offset;
    marks.cursorDigest = cursor->digest;
    marks.cursorOpen = cursor->open;
    marks.cursorGroups = cursor->groups;
  }
  // Made on several threads at once: it reads only what stays as it is.
  auto format = [&](const Use& u, std::string& rows) {
    if (marks.cursorHolds && u.offset < marks.cursor) return;
    if (o.format == Format::kCsv)
      appendCsv(rows, u, source);
    else
      appendJson(rows, u, source);
  };
  auto out = [&](std::string& rows) {
    bool taken = writer.add(rows);
    rows.clear();
    return taken;
  };
  std::string problem;
  if (readWholeUsageReport(input.path, format, out, marks, problem)) return true;
  // Whole rows of what was read go out before the message, never a part of one.
  if (!problem.empty() && writer.flush()) fail(problem);
  return false;
}

// Every input in turn; a broken one is named and skipped. With STATE, only
// what its cursors do not cover, and the cursors of the inputs read whole
// advance into STATE.next once every row is out.
int exportAll(const ExportOptions& o) {
  ExportState state;
  std::string problem;
  if (o.state != nullptr && (!state.open(o.state, problem) || !state.dropPending(problem)))
    return fail(problem);
  RowWriter writer;
  if (o.format == Format::kCsv) writer.add(csvHeader());
  bool anyBroken = false;
  for (const InputFile& input : o.inputs.files) {
    InputMarks marks;
    bool whole = exportFile(o, input, o.state != nullptr ? state.find(input.source) : nullptr, writer, marks);
    if (writer.failed()) return kExitFailure;
    anyBroken = anyBroken || !whole;
    if (whole && o.state != nullptr)
      state.advance(input.source, {marks.end, marks.endDigest, marks.open, marks.groups});
  }
  if (!writer.flush()) return kExitFailure;
  if (o.state != nullptr && !state.writePending(problem)) return fail(problem);
  return anyBroken ? kExitFailure : kExitOk;
}

// The usage problem of --state and --commit, or "".
std::string stateProblem(const ExportOptions& o) {
  if (o.commit && o.state == nullptr) return "--commit needs --state STATE";
  if (o.state == nullptr) return "";
  if (std::strcmp(o.state, "-") == 0 || *o.state == '\0')
    return "--state needs the path of a cursor file, not '" + std::string(o.state) + "'";
  if (o.commit) return o.inputs.files.empty() ? "" : "--commit takes no report file";
  std::map<std::string, std::string> files;  // label -> path
  for (const InputFile& f : o.inputs.files) {
    auto known = files.emplace(f.source, f.path);
    if (!known.second)
      return "the source '" + validUtf8(f.source) + "' names two files (" + known.first->second + " and " +
             f.path + "); with --state each file needs a --source of its own";
  }
  return "";
}

}  // namespace

int runExport(int argc, char** argv) {
  ExportOptions o;
  Parsed parsed = parseOptionsInOrder("export", argc, argv, "f:h", kExportOptions,
                                      [&o](int c, const char* value) { return takeOption(o, c, value); });
  if (parsed == Parsed::kHelp) return writeOutput(kExportHelp);
  if (parsed == Parsed::kBad) return kExitUsage;
  std::vector<std::string> paths;
  for (const InputFile& f : o.inputs.files) paths.push_back(f.path);
  if (!stateProblem(o).empty()) return usageError("export", stateProblem(o));
  if (o.commit) {
    ExportState state;
    std::string problem;
    return state.open(o.state, problem) ? state.commit() : fail(problem);
  }
  if (paths.empty()) return usageError("export", "no report file given");
  if (!o.inputs.problem().empty()) return usageError("export", o.inputs.problem());
  if (standardInputTwice(paths)) return usageError("export", "'-' (standard input) is given twice");
  return exportAll(o);
}

}  // namespace pelko_tool
