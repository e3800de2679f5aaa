// pelko summary: uses per key of a usage report.
#include <algorithm>
#include <cstdio>

#include "inputs.h"
#include "report.h"
#include "tool.h"

namespace pelko_tool {
namespace {

struct DimensionInfo {
  Dimension dimension;
  const char* name;
  const char* emptyLabel;
};

const DimensionInfo kDimensions[] = {
    {Dimension::kApp, "app", "(no application)"},
    {Dimension::kFeature, "feature", "(empty)"},
    {Dimension::kInterface, "interface", "(unnamed)"},
    {Dimension::kAction, "action", "(unnamed)"},
    {Dimension::kDay, "day", "(no date)"},
};

const DimensionInfo& infoOf(Dimension d) {
  for (const DimensionInfo& i : kDimensions)
    if (i.dimension == d) return i;
  return kDimensions[0];
}

void count(Row& row, std::int64_t t) {
  if (row.uses == 0 || t < row.first) row.first = t;
  if (row.uses == 0 || t > row.last) row.last = t;
  ++row.uses;
}

// Days read in time order; other keys by name, an empty key last.
bool rowBefore(Dimension by, const Row& a, const Row& b) {
  if (a.key.empty() != b.key.empty()) return b.key.empty();
  if (by == Dimension::kDay && a.first != b.first) return a.first < b.first;
  return a.key < b.key;
}

}  // namespace

const char* dimensionName(Dimension d) { return infoOf(d).name; }

bool dimensionFromName(const std::string& name, Dimension& out) {
  for (const DimensionInfo& i : kDimensions)
    if (name == i.name) {
      out = i.dimension;
      return true;
    }
  return false;
}

const char* emptyKeyLabel(Dimension d) { return infoOf(d).emptyLabel; }

std::string keyOf(const Use& use, Dimension d) {
  switch (d) {
    case Dimension::kApp:
      return use.app;
    case Dimension::kFeature:
      return use.feature;
    case Dimension::kInterface:
      return use.interface;
    case Dimension::kAction:
      return use.action;
    case Dimension::kDay:
      return localDay(use.time);
  }
  return "";
}

void Summariser::add(const Use& use) {
  std::string key = keyOf(use, by_);
  auto found = rows_.find(key);
  if (found == rows_.end()) found = rows_.emplace(key, Row{key, 0, 0, 0}).first;
  count(found->second, use.time);
  count(total_, use.time);
}

Summary Summariser::result() const {
  Summary s;
  s.by = by_;
  s.total = total_;
  for (const auto& entry : rows_) s.rows.push_back(entry.second);
  Dimension by = by_;
  std::sort(s.rows.begin(), s.rows.end(), [by](const Row& a, const Row& b) { return rowBefore(by, a, b); });
  return s;
}

Summary summarise(const std::vector<Use>& uses, Dimension by) {
  Summariser summariser(by);
  for (const Use& u : uses) summariser.add(u);
  return summariser.result();
}

// ---- The subcommand ----------------------------------------------------------------

namespace {

const char kSummaryHelp[] =
    "Usage: pelko summary [--by KEY] [--format FORMAT] [--from TIME] [--to TIME]\n"
    "                    [[--tz ZONE] FILE...]...\n"
    "\n"
    "Reads the usage reports FILE... (every report written into each, full and\n"
    "time-window reports alike) and prints the number of uses per key with the first\n"
    "and last use, added up over all files. '-' reads standard input; a FIFO is read\n"
    "as a stream. --tz applies to the files after it up to the next --tz; the other\n"
    "options apply wherever they stand.\n"
    "\n"
    "Options:\n"
    "  -b, --by KEY         app, feature (default), interface, action or day\n"
    "  -f, --format FORMAT  table (default), csv, json or html; html is a self-contained\n"
    "                       page with bar charts of the uses per feature, interface and day\n"
    "      --from TIME      count only uses at or after TIME: seconds since the epoch, or\n"
    "                       an ISO 8601 date or time such as 2024-05-31, 2024-05-31T12:00\n"
    "                       or 2024-05-31T12:00:00+02:00 (local time without an offset)\n"
    "      --to TIME        count only uses at or before TIME; a date or a time without\n"
    "                       seconds takes in the whole day or minute it names\n"
    "      --tz ZONE        read the local times of the files after it in ZONE (e.g.\n"
    "                       Europe/Berlin) instead of the zone of the TZ environment\n"
    "                       variable; times are printed and --from/--to read in it\n"
    "                       when every file is read in ZONE, in TZ's zone otherwise\n"
    "  -h, --help           show this help\n"
    "\n"
    "Times in reports are local times without an offset; use the zone the report was\n"
    "written in. Uses in time-window reports carry no application name, and the\n"
    "application of a full report's group is the element name before its interface\n"
    "(\"Storage Manager\" is written as Storage_Manager). The CSV format is for\n"
    "spreadsheets: a key that would start a formula gets a leading apostrophe.\n";

enum class Format { kTable, kCsv, kJson, kHtml };

struct SummaryOptions {
  InputList inputs;
  Dimension by = Dimension::kFeature;
  Format format = Format::kTable;
  Page page;
  const char* from = nullptr;  // the bounds as given, read once the zone is known
  const char* to = nullptr;
  std::string outputZone;  // of the bounds and the printed times: see outputZoneOf()
};

bool formatFromName(const std::string& name, Format& out) {
  static const std::pair<const char*, Format> kFormats[] = {
      {"table", Format::kTable}, {"csv", Format::kCsv}, {"json", Format::kJson}, {"html", Format::kHtml}};
  for (const auto& f : kFormats)
    if (name == f.first) {
      out = f.second;
      return true;
    }
  return false;
}

enum { kOptionFrom = 1000, kOptionTo, kOptionZone };

const option kSummaryOptions[] = {{"by", required_argument, nullptr, 'b'},
                                  {"format", required_argument, nullptr, 'f'},
                                  {"from", required_argument, nullptr, kOptionFrom},
                                  {"to", required_argument, nullptr, kOptionTo},
                                  {"tz", required_argument, nullptr, kOptionZone},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};

bool takeOption(SummaryOptions& o, int c, const char* value) {
  switch (c) {
    case 'b':
      if (dimensionFromName(value, o.by)) return true;
      usageError("summary",
                 "unknown --by key '" + std::string(value) + "' (app, feature, interface, action, day)");
      return false;
    case 'f':
      if (formatFromName(value, o.format)) return true;
      usageError("summary", "unknown --format '" + std::string(value) + "' (table, csv, json, html)");
      return false;
    case kOptionFrom:
      o.from = value;
      return true;
    case kOptionTo:
      o.to = value;
      return true;
    case kOptionZone:
      if (!knownTimeZone(value)) {
        usageError("summary",
                   "unknown time zone '" + std::string(value) + "' (a name such as Europe/Berlin or UTC)");
        return false;
      }
      o.inputs.zone(value);
      return true;
    case kArgument:
      o.inputs.file(value);
      return true;
  }
  return false;
}

// Reads the bounds in the zone of the output: the one zone every file is
// read in, or TZ's when the files name several.
bool applyTimes(SummaryOptions& o) {
  o.outputZone = o.inputs.commonZone();
  if (!readTimesIn(o.outputZone)) {
    fail("cannot set the time zone: " + errorText(errno));
    return false;
  }
  const struct {
    const char* text;
    const char* name;
    bool upper;
    bool& has;
    std::int64_t& value;
  } bounds[] = {{o.from, "--from", false, o.page.hasFrom, o.page.from},
                {o.to, "--to", true, o.page.hasTo, o.page.to}};
  for (const auto& b : bounds) {
    if (b.text == nullptr) continue;
    if (!parseTimeBound(b.text, b.upper, b.value)) {
      usageError("summary", std::string(b.name) + " needs whole seconds or an ISO 8601 date or time, not '" +
                                b.text + "'");
      return false;
    }
    b.has = true;
  }
  return true;
}

bool inWindow(const Page& page, std::int64_t t) {
  return (!page.hasFrom || t >= page.from) && (!page.hasTo || t <= page.to);
}

// Reads every file in turn, each in its zone; table, CSV and JSON count each
// use as it is read, the page keeps the uses its charts need. Days of files
// read in other zones than the output's are counted once every file is read,
// in the output's zone, from the times kept meanwhile.
bool readAll(const SummaryOptions& o, Summariser& summariser, std::vector<Use>& kept, std::string& problem) {
  bool keep = o.format == Format::kHtml;
  bool laterDays = false;
  for (const InputFile& f : o.inputs.files)
    laterDays = laterDays || (!keep && o.by == Dimension::kDay && f.zone != o.outputZone);
  std::vector<std::int64_t> times;
  auto take = [&](const Use& u) {
    if (!inWindow(o.page, u.time)) return true;
    if (keep)
      kept.push_back(u);
    else if (laterDays)
      times.push_back(u.time);
    else
      summariser.add(u);
    return true;
  };
  for (const InputFile& f : o.inputs.files) {
    if (!readTimesIn(f.zone)) {
      problem = "cannot set the time zone: " + errorText(errno);
      return false;
    }
    if (!readUsageReport(f.path, take, problem)) return false;
  }
  if (!readTimesIn(o.outputZone)) {
    problem = "cannot set the time zone: " + errorText(errno);
    return false;
  }
  Use timeOnly;
  for (std::int64_t t : times) {
    timeOnly.time = t;
    summariser.add(timeOnly);
  }
  return true;
}

std::string render(const SummaryOptions& o, const Summary& s, const std::vector<Use>& kept) {
  switch (o.format) {
    case Format::kTable:
      return formatTable(s);
    case Format::kCsv:
      return formatCsv(s);
    case Format::kJson:
      return formatJson(s, o.page);
    case Format::kHtml:
      return formatHtml(kept, s, o.page);
  }
  return "";
}

std::string joined(const std::vector<std::string>& files) {
  std::string out;
  for (const std::string& f : files) out += (out.empty() ? "" : ", ") + f;
  return out;
}

}  // namespace

bool standardInputTwice(const std::vector<std::string>& files) {
  return std::count(files.begin(), files.end(), "-") > 1;
}

int runSummary(int argc, char** argv) {
  SummaryOptions o;
  Parsed parsed = parseOptionsInOrder("summary", argc, argv, "b:f:h", kSummaryOptions,
                                      [&o](int c, const char* value) { return takeOption(o, c, value); });
  if (parsed == Parsed::kHelp) return writeOutput(kSummaryHelp);
  if (parsed == Parsed::kBad) return kExitUsage;
  std::vector<std::string> paths;
  for (const InputFile& f : o.inputs.files) paths.push_back(f.path);
  if (paths.empty()) return usageError("summary", "no report file given");
  if (!o.inputs.problem().empty()) return usageError("summary", o.inputs.problem());
  if (!applyTimes(o)) return kExitUsage;
  if (standardInputTwice(paths)) return usageError("summary", "'-' (standard input) is given twice");
  if (o.page.hasFrom && o.page.hasTo && o.page.from > o.page.to)
    return usageError("summary", "--from is after --to");
  o.page.file = joined(paths);

  Summariser summariser(o.by);
  std::vector<Use> kept;
  std::string problem;
  if (!readAll(o, summariser, kept, problem)) return fail(problem);
  Summary s = o.format == Format::kHtml ? summarise(kept, o.by) : summariser.result();
  return writeOutput(render(o, s, kept));
}

}  // namespace pelko_tool
