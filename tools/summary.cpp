// pelko summary: uses per key of a usage report.
#include <algorithm>
#include <cstdio>

#include "inputs.h"
#include "report.h"
#include "tool.h"

namespace pelko_tool {
namespace {

// Counts uses per key and runs the summary subcommand around that count. Each use goes through
// keyOf() to one row of a Summariser, which holds the number of uses and the earliest and latest
// time; result() copies the rows out in their base order, and orderRows() and then keepTop() may
// rearrange and shorten them. runSummary() parses the options, settles the output zone, feeds the
// files through readAll() and renders the result. The zone has to be set with readTimesIn() before
// bounds are parsed or days are counted, since neither step is handed a zone.
struct DimensionInfo {
  Dimension dimension;
  const char* name;
  const char* emptyLabel;
};

// The names are what --by accepts and the labels stand in for an empty key. A new Dimension needs
// an entry here and a case in keyOf(); the help text and the message in takeOption() list the
// names too.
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
  // Reached only by a value without an entry in the table, which then gets the name and label of
  // the first one, app.
  return kDimensions[0];
}

// Widens the row's time span to take in t. A row with no uses has no span yet, so its zeros are
// overwritten, not compared: times 50 and then 20 give first 20, last 50, uses 2.
void count(Row& row, std::int64_t t) {
  if (row.uses == 0 || t < row.first) row.first = t;
  if (row.uses == 0 || t > row.last) row.last = t;
  // Has to come last, as both tests above read uses == 0 as "nothing counted yet".
  ++row.uses;
}

// Days read in time order; other keys by name, an empty key last.
bool rowBefore(Dimension by, const Row& a, const Row& b) {
  // When just one key is empty, a goes first exactly when b is the empty one. Both empty or both
  // filled falls through to the next tests.
  if (a.key.empty() != b.key.empty()) return b.key.empty();
  if (by == Dimension::kDay && a.first != b.first) return a.first < b.first;
  return a.key < b.key;
}

}  // namespace

const char* dimensionName(Dimension d) { return infoOf(d).name; }

// Matches the whole name, case included. On false, out keeps the value it had, so a default set by
// the caller survives.
bool dimensionFromName(const std::string& name, Dimension& out) {
  for (const DimensionInfo& i : kDimensions)
    if (name == i.name) {
      out = i.dimension;
      return true;
    }
  return false;
}

const char* emptyKeyLabel(Dimension d) { return infoOf(d).emptyLabel; }

// An empty result is a valid key: uses without that field share one row, which emptyKeyLabel() has
// a text for.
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
      // The only key that is computed and not copied from the use. It hangs on the zone in force
      // at the time of the call, which is why readAll() puts off some days.
      return localDay(use.time);
  }
  return "";
}

// Adds the use to the row of its key and to the total, so total_ spans all rows whatever is cut
// from a Summary later.
void Summariser::add(const Use& use) {
  std::string key = keyOf(use, by_);
  auto found = rows_.find(key);
  // A new row starts with zero uses and is counted into at once, so no row with zero uses stays in
  // rows_.
  if (found == rows_.end()) found = rows_.emplace(key, Row{key, 0, 0, 0}).first;
  count(found->second, use.time);
  count(total_, use.time);
}

// Copies the counts and leaves the Summariser as it is, so more uses can be added and result()
// called again.
Summary Summariser::result() const {
  Summary s;
  s.by = by_;
  s.total = total_;
  for (const auto& entry : rows_) s.rows.push_back(entry.second);
  Dimension by = by_;
  std::sort(s.rows.begin(), s.rows.end(), [by](const Row& a, const Row& b) { return rowBefore(by, a, b); });
  return s;
}

namespace {

struct OrderInfo {
  RowOrder order;
  const char* name;
};

const OrderInfo kOrders[] = {{RowOrder::kName, "name"},
                             {RowOrder::kUses, "uses"},
                             {RowOrder::kFirst, "first"},
                             {RowOrder::kLast, "last"}};

// True when `a` goes first in `order`; rows alike in it keep the order by name.
bool orderedBefore(RowOrder order, const Row& a, const Row& b) {
  // The comparisons are strict, so two equal rows give false both ways round, which the sort needs
  // to see them as ties. kName gives false for every pair and so leaves the rows as they came.
  switch (order) {
    case RowOrder::kUses:
      return a.uses > b.uses;
    case RowOrder::kFirst:
      return a.first < b.first;
    case RowOrder::kLast:
      return a.last > b.last;
    case RowOrder::kName:
      break;
  }
  return false;
}

}  // namespace

bool rowOrderFromName(const std::string& name, RowOrder& out) {
  for (const OrderInfo& o : kOrders)
    if (name == o.name) {
      out = o.order;
      return true;
    }
  return false;
}

// The rows come ordered by name, so a stable sort keeps that order for ties.
void orderRows(Summary& s, RowOrder order) {
  std::stable_sort(s.rows.begin(), s.rows.end(),
                   [order](const Row& a, const Row& b) { return orderedBefore(order, a, b); });
}

// Folds the rows from index count on into s.rest, then drops them. With 5 rows and count 3, rows 3
// and 4 are added up and restRows becomes 2. It relies on s.rest starting with zero uses and on
// the rows being in their final order. With count rows or fewer nothing changes.
void keepTop(Summary& s, std::size_t count) {
  if (s.rows.size() <= count) return;
  for (std::size_t i = count; i < s.rows.size(); ++i) {
    const Row& r = s.rows[i];
    if (s.rest.uses == 0 || r.first < s.rest.first) s.rest.first = r.first;
    if (s.rest.uses == 0 || r.last > s.rest.last) s.rest.last = r.last;
    // Raised after the two tests above, which take the first folded row's times as they are while
    // rest.uses is still 0.
    s.rest.uses += r.uses;
  }
  // Taken before the resize, which would make the difference 0.
  s.restRows = s.rows.size() - count;
  s.rows.resize(count);
}

// The count in one call for uses already in memory; readAll() feeds Summarisers use by use
// instead.
Summary summarise(const std::vector<Use>& uses, Dimension by) {
  Summariser summariser(by);
  for (const Use& u : uses) summariser.add(u);
  return summariser.result();
}

// ---- The subcommand ----------------------------------------------------------------

namespace {

const char kSummaryHelp[] =
    "Usage: pelko summary [--by KEY] [--format FORMAT] [--sort ORDER] [--top N]\n"
    "                    [--from TIME] [--to TIME] [[--tz ZONE] FILE...]...\n"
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
    "      --sort ORDER     rows by name (default; days by time), uses (most first),\n"
    "                       first (earliest first use first) or last (latest last use\n"
    "                       first), in the table, CSV and JSON\n"
    "      --top N          only the first N rows of that order; the table adds up the\n"
    "                       others in a line of their own, the JSON counts them\n"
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
    "spreadsheets: a key that would start a formula gets a leading apostrophe.\n"
    "\n"
    "Examples:\n"
    "  pelko summary UsageReport.xml --by app\n"
    "  pelko summary UsageReport.xml --sort uses --top 10\n"
    "  pelko summary a.xml b.xml --from 2024-05-01 --to 2024-05-31 --format html > may.html\n";

enum class Format { kTable, kCsv, kJson, kHtml };

// What the command line asks for. The initial values are those of a run without options: uses per
// feature, as a table, in order of name, uncut and without time bounds.
struct SummaryOptions {
  InputList inputs;
  Dimension by = Dimension::kFeature;
  Format format = Format::kTable;
  Page page;
  const char* from = nullptr;  // the bounds as given, read once the zone is known
  const char* to = nullptr;
  std::string outputZone;  // of the bounds and the printed times: see outputZoneOf()
  RowOrder order = RowOrder::kName;
  // Tells whether --top was given; top means nothing while this is false.
  bool hasTop = false;
  std::uint64_t top = 0;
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

// Codes for the options without a short letter. They start at 1000, above any character code, so
// they can't collide with 'b', 'f' or 'h' in takeOption().
enum { kOptionFrom = 1000, kOptionTo, kOptionZone, kOptionSort, kOptionTop };

// The long options in the form getopt_long() takes; the entry of zeros at the end marks where the
// table stops.
const option kSummaryOptions[] = {{"by", required_argument, nullptr, 'b'},
                                  {"format", required_argument, nullptr, 'f'},
                                  {"from", required_argument, nullptr, kOptionFrom},
                                  {"to", required_argument, nullptr, kOptionTo},
                                  {"tz", required_argument, nullptr, kOptionZone},
                                  {"sort", required_argument, nullptr, kOptionSort},
                                  {"top", required_argument, nullptr, kOptionTop},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};

// --sort and --top: which rows, in which order.
bool takeRowOption(SummaryOptions& o, int c, const char* value) {
  if (c == kOptionSort) {
    if (rowOrderFromName(value, o.order)) return true;
    usageError("summary", "unknown --sort '" + std::string(value) + "' (uses, name, first, last)");
    return false;
  }
  if (c == kOptionTop) {
    // Zero is refused like text that is no number. The return assigns hasTop and yields true in
    // one go.
    if (parseUint64(value, o.top) && o.top > 0) return o.hasTop = true;
    usageError("summary", "--top needs a whole number above 0, not '" + std::string(value) + "'");
    return false;
  }
  return false;
}

// Called for each option and each file name in the order they stand. False means the value was
// refused; for the options handled here and in takeRowOption() the message has been given by then.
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
      // Only the text is kept: a --tz further on can still change the zone the bound has to be
      // read in. Given twice, the later one wins.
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
      // Order counts here: in "a.xml --tz UTC b.xml" only b.xml is read in UTC.
      o.inputs.zone(value);
      return true;
    case kArgument:
      o.inputs.file(value);
      return true;
    default:
      return takeRowOption(o, c, value);
  }
}

// Reads the bounds in the zone of the output: the one zone every file is
// read in, or TZ's when the files name several.
bool applyTimes(SummaryOptions& o) {
  o.outputZone = o.inputs.commonZone();
  if (!readTimesIn(o.outputZone)) {
    fail("cannot set the time zone: " + errorText(errno));
    return false;
  }
  // One entry per bound. has and value are references into o.page, so the loop below fills the
  // page's bounds directly. upper tells the parser that a date such as 2024-05-31 stands for its
  // end, not its start.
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
    // Set only after the text was parsed, so inWindow() never compares against a bound that wasn't
    // read.
    b.has = true;
  }
  return true;
}

// Both bounds are inclusive, and a bound that wasn't given lets every time through.
bool inWindow(const Page& page, std::int64_t t) {
  return (!page.hasFrom || t >= page.from) && (!page.hasTo || t <= page.to);
}

// Reads every file in turn, each in its zone, and counts each use as it is
// read into the chosen key and, for the page, into the keys of its charts:
// memory grows with the keys, never with the uses. Days of files read in
// other zones than the output's are counted once every file is read, in the
// output's zone, from the times kept meanwhile.
bool readAll(const SummaryOptions& o, Summariser& summariser, std::vector<Summariser>& charts,
             std::string& problem) {
  // The chosen key's count comes first, then one per chart. These are pointers into charts, so
  // that vector must not grow while they are in use.
  std::vector<Summariser*> counts{&summariser};
  for (Summariser& chart : charts) counts.push_back(&chart);
  // One list of times per entry of counts, under the same index. Only entries that count days ever
  // get any.
  std::vector<std::vector<std::int64_t>> laterDays(counts.size());
  bool otherZone = false;  // the file being read is read in another zone than the output's
  auto take = [&](const Use& u) {
    if (!inWindow(o.page, u.time)) return true;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      // The test is made per count: for a file in another zone, the feature count takes the use
      // now while the day count only notes its time.
      if (otherZone && counts[i]->dimension() == Dimension::kDay)
        laterDays[i].push_back(u.time);
      else
        counts[i]->add(u);
    }
    return true;
  };
  for (const InputFile& f : o.inputs.files) {
    if (!readTimesIn(f.zone)) {
      problem = "cannot set the time zone: " + errorText(errno);
      return false;
    }
    otherZone = f.zone != o.outputZone;
    if (!readUsageReport(f.path, take, problem)) return false;
  }
  // The last file may have left another zone set. The days below need the output's zone, and so do
  // the times printed later.
  if (!readTimesIn(o.outputZone)) {
    problem = "cannot set the time zone: " + errorText(errno);
    return false;
  }
  // A use with nothing but a time is enough, as keyOf() reads no other field for days.
  Use timeOnly;
  for (std::size_t i = 0; i < counts.size(); ++i)
    for (std::int64_t t : laterDays[i]) {
      timeOnly.time = t;
      counts[i]->add(timeOnly);
    }
  return true;
}

// Only the HTML page uses charts; for the other formats the list is empty.
std::string render(const SummaryOptions& o, const Summary& s, const std::vector<Summary>& charts) {
  switch (o.format) {
    case Format::kTable:
      return formatTable(s);
    case Format::kCsv:
      return formatCsv(s);
    case Format::kJson:
      return formatJson(s, o.page);
    case Format::kHtml:
      return formatHtml(charts, s, o.page);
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
  // Only an exact "-" counts as standard input.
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
  // Asked once the whole command line has been taken and before applyTimes() builds on the inputs'
  // common zone.
  if (!o.inputs.problem().empty()) return usageError("summary", o.inputs.problem());
  if (!applyTimes(o)) return kExitUsage;
  if (standardInputTwice(paths)) return usageError("summary", "'-' (standard input) is given twice");
  if (o.format == Format::kHtml && (o.hasTop || o.order != RowOrder::kName))
    return usageError("summary", "--sort and --top are for table, csv and json (the page sorts by uses)");
  // Can be tested only after applyTimes() has turned both texts into seconds. Equal bounds are
  // allowed and keep the uses of that one second.
  if (o.page.hasFrom && o.page.hasTo && o.page.from > o.page.to)
    return usageError("summary", "--from is after --to");
  o.page.file = joined(paths);

  Summariser summariser(o.by);
  std::vector<Summariser> chartCounts;
  // For other formats chartCounts stays empty, so readAll() keeps a single count.
  if (o.format == Format::kHtml)
    for (Dimension d : htmlChartKeys()) chartCounts.emplace_back(d);
  std::string problem;
  // A failure in any file ends the run here, before anything is written, so no partial summary
  // comes out.
  if (!readAll(o, summariser, chartCounts, problem)) return fail(problem);
  std::vector<Summary> charts;
  charts.reserve(chartCounts.size());
  for (const Summariser& c : chartCounts) charts.push_back(c.result());
  Summary s = summariser.result();
  // The page orders its table by uses and shows every row itself.
  if (o.format != Format::kHtml) orderRows(s, o.order);
  // Cuts from the end, so it has to follow orderRows(): "--sort uses --top 10" keeps the ten most
  // used keys, not the first ten by name.
  if (o.format != Format::kHtml && o.hasTop) keepTop(s, static_cast<std::size_t>(o.top));
  return writeOutput(render(o, s, charts));
}

}  // namespace pelko_tool
