// The text formats of a summary: table, CSV and JSON.
#include <algorithm>
#include <cstdio>

#include "report.h"
#include "text.h"

namespace pelko_tool {
namespace {

// Widths are those of displayWidth, not byte counts, so keys outside ASCII can still line up. A
// text already wide enough comes back whole, never cut, and the early return also keeps the
// unsigned `width - w` from wrapping around.
std::string padRight(const std::string& s, std::size_t width) {
  std::size_t w = displayWidth(s);
  return w >= width ? s : s + std::string(width - w, ' ');
}

std::string padLeft(const std::string& s, std::size_t width) {
  std::size_t w = displayWidth(s);
  return w >= width ? s : std::string(width - w, ' ') + s;
}

// The cells of a line as finished text, so that formatTable can measure every line before it
// writes the first.
struct TableLine {
  std::string key, uses, first, last;
};

TableLine lineOf(const Row& row, const std::string& key) {
  // With no uses there is no first or last time to show, so both cells become "-".
  bool any = row.uses > 0;
  return {key, std::to_string(row.uses), any ? localTimeText(row.first) : "-",
          any ? localTimeText(row.last) : "-"};
}

std::string jsonTime(const Row& row, bool first) {
  if (row.uses == 0) return "null";
  return std::to_string(first ? row.first : row.last);
}

std::string jsonTimeText(const Row& row, bool first) {
  // A bare null, not passed through jsonString, which would make it a string.
  if (row.uses == 0) return "null";
  return jsonString(localTimeText(first ? row.first : row.last));
}

// Members without the braces around them: formatJson puts them alone in "total" and after "key" in
// a row.
std::string jsonCounts(const Row& row) {
  return "\"uses\": " + std::to_string(row.uses) + ", \"first_use\": " + jsonTimeText(row, true) +
         ", \"last_use\": " + jsonTimeText(row, false) + ", \"first_seconds\": " + jsonTime(row, true) +
         ", \"last_seconds\": " + jsonTime(row, false);
}

}  // namespace

std::string formatTable(const Summary& s) {
  std::vector<TableLine> lines;
  // The headings are a line like the others, so their widths count towards the columns too.
  lines.push_back({dimensionName(s.by), "uses", "first use", "last use"});
  for (const Row& r : s.rows)
    lines.push_back(lineOf(r, r.key.empty() ? emptyKeyLabel(s.by) : displayText(r.key)));
  // Rows left out are folded into one line before the total: 1 gives "(1 other)", 3 gives "(3
  // others)".
  if (s.restRows > 0)
    lines.push_back(
        lineOf(s.rest, "(" + std::to_string(s.restRows) + (s.restRows == 1 ? " other)" : " others)")));
  lines.push_back(lineOf(s.total, "total"));
  // The last column needs no width because nothing follows it.
  std::size_t wk = 0, wu = 0, wf = 0;
  for (const TableLine& l : lines) {
    wk = std::max(wk, displayWidth(l.key));
    wu = std::max(wu, displayWidth(l.uses));
    wf = std::max(wf, displayWidth(l.first));
  }
  std::string out;
  for (const TableLine& l : lines) {
    std::string line =
        padRight(l.key, wk) + "  " + padLeft(l.uses, wu) + "  " + padRight(l.first, wf) + "  " + l.last;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

// Keys come from report files, so they are text a spreadsheet must not run;
// every other field is a count or a time the tool writes itself.
std::string formatCsv(const Summary& s) {
  // These names must keep the order in which the loop below writes its fields. The total and the
  // rows left out have no line in this format.
  std::string out =
      std::string(dimensionName(s.by)) + ",uses,first_use,last_use,first_seconds,last_seconds\n";
  for (const Row& r : s.rows)
    out += spreadsheetField(r.key.empty() ? emptyKeyLabel(s.by) : r.key) + "," + std::to_string(r.uses) +
           "," + localTimeText(r.first) + "," + localTimeText(r.last) + "," + std::to_string(r.first) + "," +
           std::to_string(r.last) + "\n";
  return out;
}

std::string formatJson(const Summary& s, const Page& page) {
  std::string out = "{\n";
  out += "  \"format_version\": " + std::to_string(kJsonFormatVersion) + ",\n";
  // A path may hold bytes that aren't UTF-8, which JSON text can't carry.
  out += "  \"file\": " + jsonString(validUtf8(page.file)) + ",\n";
  out += "  \"by\": " + jsonString(dimensionName(s.by)) + ",\n";
  out += "  \"from\": " + (page.hasFrom ? std::to_string(page.from) : "null") + ",\n";
  out += "  \"to\": " + (page.hasTo ? std::to_string(page.to) : "null") + ",\n";
  out += "  \"total\": {" + jsonCounts(s.total) + "},\n";
  // Present only when rows were left out, so readers must treat the member as optional.
  if (s.restRows > 0) out += "  \"rows_left_out\": " + std::to_string(s.restRows) + ",\n";
  out += "  \"rows\": [";
  // The separator goes before a row, not after it, so no comma trails the last one. An empty key
  // stays "" here, while the table and the CSV show a label for it.
  for (std::size_t i = 0; i < s.rows.size(); ++i)
    out += std::string(i == 0 ? "\n" : ",\n") + "    {\"key\": " + jsonString(s.rows[i].key) + ", " +
           jsonCounts(s.rows[i]) + "}";
  // Without rows the bracket closes on the same line, giving "rows": [].
  out += s.rows.empty() ? "]\n" : "\n  ]\n";
  return out + "}\n";
}

}  // namespace pelko_tool
