// Reading usage reports and summarising the uses they hold.
#ifndef PELKO_TOOL_REPORT_H
#define PELKO_TOOL_REPORT_H

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace pelko_tool {

// A digest of the bytes of a report file up to some offset.
struct PrefixDigest {
  std::uint64_t high = 0, low = 0;
  bool operator==(const PrefixDigest& o) const { return high == o.high && low == o.low; }
};

// One use found in a report. Names are decoded text (UTF-8).
struct Use {
  std::string app;           // from the group's element name; empty in time-window bodies
  bool hasApp = false;       // the body names an application (a full report's named group)
  std::string feature;       // the feature code
  std::string interface;     // GUI, CLI, SNMP, WMI, "" (an unnamed code) or kNoInterface
  std::string action;        // read, write or "" (an unnamed code, or no action given)
  std::int64_t time = 0;     // seconds since the epoch
  std::string timeText;      // the stored time text without its final newline
  std::uint64_t offset = 0;  // where the use's <featureCode> starts in the input
  std::string id;            // the use's identity within its file: see useIdentity()
};

// The interface key of uses made through no interface.
extern const char* const kNoInterface;

// Takes each use of a report in file order; returns false to stop reading
// (after reporting its own problem, such as a failed write).
using UseSink = std::function<bool(const Use&)>;

// The name the messages give an input: the path, or "standard input" for "-".
std::string inputName(const std::string& path);

// Reads every body of the usage report at `path` as a stream and hands each
// use to `sink`. "-" is standard input; a FIFO or pipe given by name is read
// like it; a folder, a device or a socket is refused. Memory stays flat
// whatever the input's size. Shows a progress line on stderr while a large
// input is read, only when stderr is a terminal. On failure returns false
// with `problem` set to one line that names the input ("report.xml:3:
// malformed XML: ..."); `problem` stays empty when the sink stopped the read.
bool readUsageReport(const std::string& path, const UseSink& sink, std::string& problem);

// What a whole read learns of the input's bytes besides its uses: whether
// the bytes before a cursor are those it was taken of, and where the root
// element's end tag stands (where the next report will go) with the digest of
// the bytes before it.
struct InputMarks {
  bool hasCursor = false;  // asks about `cursor`
  std::uint64_t cursor = 0;
  PrefixDigest cursorDigest;
  // Where the root's start tag ended and the application names of the groups
  // before `cursor`, as the read that took the cursor found them: while the
  // cursor holds, the bytes between are not parsed again.
  std::uint64_t cursorOpen = 0;
  std::set<std::string> cursorGroups;
  bool cursorHolds = false;  // the bytes before `cursor` have `cursorDigest`
  std::uint64_t end = 0;
  PrefixDigest endDigest;
  std::uint64_t open = 0;        // where the root's start tag ends
  std::set<std::string> groups;  // the application names of the file's groups
};

// Appends the rows of one use to `out`. Called on several threads at once
// (for different parts of a large file), so it must not touch shared state.
using RowFormat = std::function<void(const Use&, std::string& out)>;
// Takes rows made by a RowFormat, in file order, on the calling thread (and
// may empty `rows`); false stops the read (after reporting its own problem).
using RowOut = std::function<bool(std::string& rows)>;

// Like readUsageReport, but hands out rows only once the whole input has
// read as a usage report, so that a broken input gives none: a regular file
// is read twice under its shared lock, a stream is first copied into an
// unnamed temporary file. A large file in the library's format is read in
// parts on several threads, its rows still handed out in file order. `marks`
// is filled in before the first row is made.
bool readWholeUsageReport(const std::string& path, const RowFormat& format, const RowOut& out,
                          InputMarks& marks, std::string& problem);

// The same, appending every use to `uses` (only when the whole input reads).
bool readUsageReport(const std::string& path, std::vector<Use>& uses, std::string& problem);

// ---- Times ----------------------------------------------------------------------

// Reads a report time text: the local-time text "Thu Jan  1 00:00:00 1970"
// (a trailing newline allowed) in the process's time zone, or decimal
// seconds. False when it is neither.
bool parseTimeText(const std::string& text, std::int64_t& out);

// "2024-05-31 17:52:40" in local time; decimal seconds when local time cannot
// express the time as a date with a four-digit year (0000 to 9999).
std::string localTimeText(std::int64_t t);

// "2024-05-31", the local day; empty when localTimeText gives seconds.
std::string localDay(std::int64_t t);

// The local days from the day of `first` to the day of `last`, both included
// ("2024-05-30", "2024-05-31"); empty when there would be more than `most`
// or local time cannot express either time.
std::vector<std::string> localDaysBetween(std::int64_t first, std::int64_t last, std::size_t most);

// Reads a time bound of the command line: decimal seconds since the epoch, or
// an ISO 8601 date or date and time ("2024-05-31", "2024-05-31T12:00",
// "2024-05-31T12:00:30", 'T' or a space between them) with an optional offset
// ("Z", "+02:00", "-0500"); without an offset it is a local time of the
// process's time zone. An upper bound takes in the whole day or minute named
// ("--to 2024-05-31" ends at 23:59:59). False for anything else.
bool parseTimeBound(const std::string& text, bool upper, std::int64_t& out);

// Makes `zone`, a name of the system's time-zone database such as
// "Europe/Berlin" or "UTC", the process's time zone for reading and printing
// local times. False, changing nothing, for a name the database lacks.
// True when ZONE names a time zone the time functions really know (see
// timeFormat.cpp); useTimeZone makes it the zone of every local time.
bool knownTimeZone(const std::string& zone);
bool useTimeZone(const std::string& zone);

// ---- Summaries -------------------------------------------------------------------

enum class Dimension { kApp, kFeature, kInterface, kAction, kDay };

struct Row {
  std::string key;
  long long uses = 0;
  std::int64_t first = 0;
  std::int64_t last = 0;
};

struct Summary {
  Dimension by = Dimension::kFeature;
  std::vector<Row> rows;  // ordered: days by time, other keys by name
  Row total;              // key unused
  Row rest;               // the rows keepTop left out, added up (key unused)
  std::size_t restRows = 0;
};

// Orders of the rows of a summary: by name (days by time; the order of
// result()), by uses (most first), by first use (earliest first) or by last
// use (latest first). Ties go by name.
enum class RowOrder { kName, kUses, kFirst, kLast };
bool rowOrderFromName(const std::string& name, RowOrder& out);
void orderRows(Summary& s, RowOrder order);

// Keeps the first `count` rows and adds up the others into `rest`.
void keepTop(Summary& s, std::size_t count);

const char* dimensionName(Dimension d);
bool dimensionFromName(const std::string& name, Dimension& out);

// The key of a use in a dimension.
std::string keyOf(const Use& use, Dimension d);

// What a table shows for an empty key of a dimension ("(no application)").
const char* emptyKeyLabel(Dimension d);

// Counts uses one at a time into the rows of one dimension.
class Summariser {
 public:
  explicit Summariser(Dimension by) : by_(by) {}
  Dimension dimension() const { return by_; }
  void add(const Use& use);
  Summary result() const;

 private:
  Dimension by_;
  std::unordered_map<std::string, Row> rows_;  // sorted by result()
  Row total_;
};

Summary summarise(const std::vector<Use>& uses, Dimension by);

// ---- Output formats ----------------------------------------------------------------

// The version of the shape of every JSON document the tool writes (its
// "format_version" field); it grows when a field changes meaning or goes.
constexpr int kJsonFormatVersion = 1;

struct Page {
  std::string file;  // the input, or the inputs joined by ", "
  bool hasFrom = false, hasTo = false;
  std::int64_t from = 0, to = 0;
};

std::string formatTable(const Summary& s);
std::string formatCsv(const Summary& s);
std::string formatJson(const Summary& s, const Page& page);
// The keys the page draws a chart of, in the order formatHtml takes their
// summaries.
std::vector<Dimension> htmlChartKeys();
std::string formatHtml(const std::vector<Summary>& charts, const Summary& s, const Page& page);

}  // namespace pelko_tool

#endif  // PELKO_TOOL_REPORT_H
