// The HTML format of a summary: one self-contained page (no scripts, fonts or
// images from elsewhere) with SVG bar charts of the uses per feature, per
// interface and per day, and the table of the chosen key.
//
// The page reads the same at any width: each chart row puts its label and
// count on one line and the bar below it across the whole width, so labels
// keep their size on a phone; only the bars scale, through a viewBox
// stretched to the chart's width. Colours come from CSS variables, with a
// dark palette for readers who prefer one.
#include <algorithm>
#include <cstdio>
#include <set>

#include "report.h"
#include "text.h"

namespace pelko_tool {

namespace {

constexpr int kBarUnits = 1000;  // the bars' viewBox width, stretched to the chart's
constexpr int kLabelLine = 17;   // the line of a row's label and count
constexpr int kBarHeight = 10;
constexpr int kRowHeight = 34;
constexpr std::size_t kLongestLabel = 40;  // columns; fits a phone's width with the count
constexpr std::size_t kTopFeatures = 25;   // bars of their own; the rest is one line of text
constexpr std::size_t kTopRows = 25;       // table rows shown before the full table's fold
constexpr std::size_t kMostDays = 1000;    // longer ranges show the days with uses only
constexpr int kColumnUnits = 10;           // of a day's column in the day chart's viewBox
constexpr int kPlotHeight = 120;           // of the day chart's columns
constexpr int kPlotTop = 20;               // room for the counts above the columns
constexpr std::size_t kMostCounted = 14;   // days that show their counts above the columns
constexpr std::size_t kMostDayLabels = 4;  // dates under the day axis; four fit on a phone

const char kStyle[] =
    ":root{color-scheme:light dark;--fg:#1f2933;--muted:#52606d;--bg:#ffffff;--line:#e4e7eb;"
    "--track:#eef1f5;--feature:#3b6fd8;--interface:#1f9d72;--day:#c46d1b}"
    "@media (prefers-color-scheme:dark){:root{--fg:#e4e7eb;--muted:#9aa5b1;--bg:#15191e;"
    "--line:#323f4b;--track:#232a33;--feature:#7aa2f7;--interface:#4cc99b;--day:#f0a35e}}"
    "body{font:15px/1.45 system-ui,-apple-system,'Segoe UI',Roboto,sans-serif;color:var(--fg);"
    "background:var(--bg);max-width:900px;margin:24px auto;padding:0 16px}"
    "h1{font-size:22px;margin:0 0 4px}h2{font-size:16px;margin:0 0 8px}"
    "p.meta,p.note{color:var(--muted);margin:0 0 20px}p.note{margin:4px 0 0;font-size:13px}"
    "section{margin:0 0 30px}"
    "svg.chart{display:block;width:100%;overflow:visible}"
    "svg.chart text{font-size:13px;fill:var(--fg)}svg.chart text.count{fill:var(--muted)}"
    "rect.track{fill:var(--track)}"
    "svg[data-chart=feature] rect.bar{fill:var(--feature)}"
    "svg[data-chart=interface] rect.bar{fill:var(--interface)}"
    "svg[data-chart=day] rect.bar{fill:var(--day)}"
    "div.scroll{overflow-x:auto}"
    "table{border-collapse:collapse;width:100%;table-layout:fixed}"
    "th,td{padding:3px 12px 3px 0;text-align:left;white-space:nowrap;"
    "border-bottom:1px solid var(--line)}td.n,th.n{text-align:right}td span{white-space:nowrap}"
    "col.n{width:80px}col.t{width:180px}"
    "td.key{overflow:hidden;text-overflow:ellipsis}"
    "tr.rest td{color:var(--muted);font-style:italic}tfoot td{border-bottom:0}tfoot td.key,tfoot "
    "td.n{font-weight:600}"
    "details{margin:12px 0 0}summary{cursor:pointer;color:var(--muted)}"
    "@media (max-width:480px){body{margin:14px auto;padding:0 12px;font-size:14px}"
    "th,td{padding-right:8px}td.t,td:nth-child(3),td:nth-child(4){white-space:normal}"
    "col.n{width:52px}col.t{width:92px}}";

struct Chart {
  Dimension dimension;
  const char* title;
};

const Chart kCharts[] = {{Dimension::kFeature, "Uses per feature"},
                         {Dimension::kInterface, "Uses per interface"},
                         {Dimension::kDay, "Uses per day"}};

// One bar: the full name for its tooltip, and its count.
struct Bar {
  std::string name;
  long long uses = 0;
};

std::string label(const Row& row, Dimension d) {
  return row.key.empty() ? emptyKeyLabel(d) : displayText(row.key);
}

std::string plural(long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string number(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", v);
  return buffer;
}

// A label short enough for the chart: a long name keeps its start and its
// end, where names that share a prefix differ ("StorageBack…ore 12"), and
// `mark`, when not empty, is put at the end to keep cut labels apart. Widths
// are screen columns, so that wide characters fit as well as narrow ones.
std::string shortLabel(const std::string& s, const std::string& mark) {
  std::size_t room = kLongestLabel - displayWidth(mark);
  if (displayWidth(s) <= room) return s + mark;
  return cutMiddle(s, room) + mark;
}

// Labels for the bars, no two alike: a label that a cut (or the display of
// control characters) made equal to an earlier one gets a number.
std::vector<std::string> distinctLabels(const std::vector<Bar>& bars) {
  std::vector<std::string> labels;
  std::set<std::string> taken;
  for (const Bar& b : bars) {
    std::string shown = shortLabel(b.name, "");
    for (int n = 2; taken.count(shown) != 0; ++n) shown = shortLabel(b.name, " (" + std::to_string(n) + ")");
    taken.insert(shown);
    labels.push_back(shown);
  }
  return labels;
}

// Features by uses, the most used first (names settle ties): the top ones
// get bars, scaled to the largest of them; the rest are told in `note`, as a
// line of text, so that their sum never sets the scale. One left over gets
// its own bar rather than a line.
std::vector<Bar> featureBars(const Summary& s, std::string& note) {
  Summary top = s;
  orderRows(top, RowOrder::kUses);
  keepTop(top, top.rows.size() == kTopFeatures + 1 ? kTopFeatures + 1 : kTopFeatures);
  std::vector<Bar> bars;
  for (const Row& r : top.rows) bars.push_back({label(r, Dimension::kFeature), r.uses});
  if (top.restRows > 0)
    note = "and " + plural(static_cast<long long>(top.restRows), "other feature", "other features") +
           " with " + plural(top.rest.uses, "use", "uses") + " in all";
  return bars;
}

// Every day from the first use to the last, days without uses included; a
// range too long for that shows the days with uses. `note` tells when days
// were left out and how many uses have a time without a date.
std::vector<Bar> dayBars(const Summary& s, std::string& note) {
  std::vector<Bar> bars;
  long long undated = 0;
  std::vector<Row> dated;
  for (const Row& r : s.rows) {
    if (r.key.empty())
      undated += r.uses;
    else
      dated.push_back(r);
  }
  std::vector<std::string> days;
  if (!dated.empty()) days = localDaysBetween(dated.front().first, dated.back().last, kMostDays);
  if (days.empty()) {
    for (const Row& r : dated) bars.push_back({r.key, r.uses});
    if (!dated.empty())
      note =
          "Days without uses are left out: the uses span more than " + std::to_string(kMostDays) + " days.";
  } else {
    std::size_t next = 0;
    for (const std::string& day : days) {
      long long uses = next < dated.size() && dated[next].key == day ? dated[next++].uses : 0;
      bars.push_back({day, uses});
    }
  }
  if (undated > 0)
    note += std::string(note.empty() ? "" : " ") + plural(undated, "use has", "uses have") +
            " a time that local time cannot show as a date " + emptyKeyLabel(Dimension::kDay) + ".";
  return bars;
}

std::vector<Bar> barsOf(const Chart& chart, const Summary& s, std::string& note) {
  if (chart.dimension == Dimension::kFeature) return featureBars(s, note);
  if (chart.dimension == Dimension::kDay) return dayBars(s, note);
  std::vector<Bar> bars;
  for (const Row& r : s.rows) bars.push_back({label(r, chart.dimension), r.uses});
  return bars;
}

std::string barChart(const Chart& chart, const std::vector<Bar>& bars) {
  long long most = 1;
  for (const Bar& b : bars) most = std::max(most, b.uses);
  const int height = std::max<int>(1, static_cast<int>(bars.size())) * kRowHeight;
  std::string out = "<svg class=\"chart\" data-chart=\"" + std::string(dimensionName(chart.dimension)) +
                    "\" xmlns=\"http://www.w3.org/2000/svg\" width=\"100%\" height=\"" +
                    std::to_string(height) + "\" role=\"img\" aria-label=\"" + chart.title + "\">\n";
  if (bars.empty()) out += "<text x=\"0\" y=\"16\">no uses</text>\n";
  std::vector<std::string> labels = distinctLabels(bars);
  int y = 0;
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const Bar& b = bars[i];
    double width = b.uses == 0 ? 0.0
                               : std::max(2.0, static_cast<double>(kBarUnits) * static_cast<double>(b.uses) /
                                                   static_cast<double>(most));
    std::string uses = std::to_string(b.uses);
    std::string line = std::to_string(y + kLabelLine - 4);
    out += "<g><title>" + htmlEscape(b.name) + ": " + plural(b.uses, "use", "uses") + "</title>";
    out += "<text x=\"0\" y=\"" + line + "\">" + htmlEscape(labels[i]) + "</text>";
    out += "<text class=\"count\" x=\"100%\" y=\"" + line + "\" text-anchor=\"end\">" + uses + "</text>";
    out += "<svg y=\"" + std::to_string(y + kLabelLine) + "\" width=\"100%\" height=\"" +
           std::to_string(kBarHeight) + "\" viewBox=\"0 0 " + std::to_string(kBarUnits) + " " +
           std::to_string(kBarHeight) + "\" preserveAspectRatio=\"none\"><rect class=\"track\" width=\"" +
           std::to_string(kBarUnits) + "\" height=\"" + std::to_string(kBarHeight) +
           "\"/><rect class=\"bar\" width=\"" + number(width) + "\" height=\"" + std::to_string(kBarHeight) +
           "\"/></svg></g>\n";
    y += kRowHeight;
  }
  return out + "</svg>\n";
}

// A time for the table: on a narrow page it may break between the date and
// the clock time, never inside either.
std::string timeCell(std::int64_t t) {
  std::string text = localTimeText(t);
  std::size_t space = text.find(' ');
  if (space == std::string::npos) return "<td>" + text + "</td>";
  return "<td><span>" + text.substr(0, space) + "</span> <span>" + text.substr(space + 1) + "</span></td>";
}

std::string position(std::size_t column, std::size_t columns) {
  return number(100.0 * (static_cast<double>(column) + 0.5) / static_cast<double>(columns)) + "%";
}

// The day chart: one column per day along the day axis, in a viewBox that
// stretches to the chart's width; counts (of short ranges) and dates are
// text outside it, so they keep their size.
std::string dayChart(const Chart& chart, const std::vector<Bar>& days) {
  const int height = kPlotTop + kPlotHeight + 22;
  std::string out = "<svg class=\"chart\" data-chart=\"" + std::string(dimensionName(chart.dimension)) +
                    "\" xmlns=\"http://www.w3.org/2000/svg\" width=\"100%\" height=\"" +
                    std::to_string(days.empty() ? kRowHeight : height) + "\" role=\"img\" aria-label=\"" +
                    chart.title + "\">\n";
  if (days.empty()) return out + "<text x=\"0\" y=\"16\">no uses</text>\n</svg>\n";
  long long most = 1;
  for (const Bar& d : days) most = std::max(most, d.uses);
  const std::size_t n = days.size();
  out += "<svg y=\"" + std::to_string(kPlotTop) + "\" width=\"100%\" height=\"" +
         std::to_string(kPlotHeight) + "\" viewBox=\"0 0 " + std::to_string(n * kColumnUnits) + " " +
         std::to_string(kPlotHeight) + "\" preserveAspectRatio=\"none\">\n";
  for (std::size_t i = 0; i < n; ++i) {
    double h =
        days[i].uses == 0
            ? 0.0
            : std::max(2.0, kPlotHeight * static_cast<double>(days[i].uses) / static_cast<double>(most));
    std::string x = std::to_string(i * kColumnUnits + 1);
    out += "<g><title>" + htmlEscape(days[i].name) + ": " + plural(days[i].uses, "use", "uses") +
           "</title><rect class=\"track\" x=\"" + x + "\" width=\"" + std::to_string(kColumnUnits - 2) +
           "\" height=\"" + std::to_string(kPlotHeight) + "\"/><rect class=\"bar\" x=\"" + x + "\" y=\"" +
           number(kPlotHeight - h) + "\" width=\"" + std::to_string(kColumnUnits - 2) + "\" height=\"" +
           number(h) + "\"/></g>\n";
  }
  out += "</svg>\n";
  if (n <= kMostCounted)
    for (std::size_t i = 0; i < n; ++i)
      out += "<text class=\"count\" x=\"" + position(i, n) + "\" y=\"" + std::to_string(kPlotTop - 5) +
             "\" text-anchor=\"middle\">" + std::to_string(days[i].uses) + "</text>\n";
  // The first and the last day, and a few evenly between them.
  const std::size_t labels = std::min(n, kMostDayLabels);
  for (std::size_t k = 0; k < labels; ++k) {
    std::size_t i = labels == 1 ? 0 : (k * (n - 1) + (labels - 1) / 2) / (labels - 1);
    bool first = k == 0, last = k + 1 == labels && labels > 1;
    out += "<text class=\"day\" x=\"" +
           (first  ? std::string("0")
            : last ? "100%"
                   : position(i, n)) +
           "\" y=\"" + std::to_string(height - 5) + "\" text-anchor=\"" +
           (first  ? "start"
            : last ? "end"
                   : "middle") +
           "\">" + htmlEscape(days[i].name) + "</text>\n";
  }
  return out + "</svg>\n";
}

// A key cell: the text is cut with an ellipsis where the column ends (CSS),
// and the whole name is its tooltip, so counts and times stay on screen.
std::string keyCell(const std::string& text) {
  std::string escaped = htmlEscape(text);
  return "<td class=\"key\" title=\"" + escaped + "\">" + escaped + "</td>";
}

std::string tableRow(const Row& r, const std::string& key, const char* cls) {
  std::string open = cls == nullptr ? "<tr>" : std::string("<tr class=\"") + cls + "\">";
  if (r.uses == 0) return open + keyCell(key) + "<td class=\"n\">0</td><td>-</td><td>-</td></tr>\n";
  return open + keyCell(key) + "<td class=\"n\">" + std::to_string(r.uses) + "</td>" + timeCell(r.first) +
         timeCell(r.last) + "</tr>\n";
}

// The rows of `s` (by uses) up to `count`, in a table with the total of all
// rows at its foot; `more` rows not shown are counted in a row of their own.
std::string tableOf(const Summary& s, std::size_t count) {
  std::string out =
      "<div class=\"scroll\"><table>\n<colgroup><col class=\"key\"/><col class=\"n\"/><col class=\"t\"/>"
      "<col class=\"t\"/></colgroup>\n<thead><tr><th>" +
      std::string(dimensionName(s.by)) +
      "</th><th class=\"n\">uses</th><th>first use</th><th>last use</th></tr></thead>\n<tbody>\n";
  for (std::size_t i = 0; i < s.rows.size() && i < count; ++i)
    out += tableRow(s.rows[i], label(s.rows[i], s.by), nullptr);
  if (s.rows.size() > count) {
    Summary rest = s;
    keepTop(rest, count);
    out += tableRow(rest.rest, plural(static_cast<long long>(rest.restRows), "other", "others"), "rest");
  }
  out += "</tbody>\n<tfoot>\n" + tableRow(s.total, "total", "total") + "</tfoot>\n";
  return out + "</table></div>\n";
}

// The table by uses: the top rows, and every row behind a fold when there
// are more.
std::string table(const Summary& summary) {
  Summary s = summary;
  orderRows(s, RowOrder::kUses);
  std::string out = tableOf(s, kTopRows);
  if (s.rows.size() > kTopRows)
    out += "<details>\n<summary>Every " + std::string(dimensionName(s.by)) + " (" +
           std::to_string(s.rows.size()) + ")</summary>\n" + tableOf(s, s.rows.size()) + "</details>\n";
  return out;
}

std::string meta(const Summary& s, const Page& page) {
  std::string out = htmlEscape(validUtf8(page.file)) + " &#183; " + plural(s.total.uses, "use", "uses");
  if (s.total.uses > 0) out += " from " + localTimeText(s.total.first) + " to " + localTimeText(s.total.last);
  if (page.hasFrom || page.hasTo) {
    out += " (counted";
    if (page.hasFrom) out += " from " + localTimeText(page.from);
    if (page.hasTo) out += " to " + localTimeText(page.to);
    out += ")";
  }
  return out;
}

}  // namespace

std::vector<Dimension> htmlChartKeys() {
  std::vector<Dimension> keys;
  for (const Chart& chart : kCharts) keys.push_back(chart.dimension);
  return keys;
}

std::string formatHtml(const std::vector<Summary>& charts, const Summary& s, const Page& page) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"/>\n"
      "<meta name=\"color-scheme\" content=\"light dark\"/>\n<title>Usage summary: " +
      htmlEscape(validUtf8(page.file)) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
  out += "<h1>Usage summary</h1>\n<p class=\"meta\">" + meta(s, page) + "</p>\n";
  for (std::size_t i = 0; i < charts.size() && i < std::size(kCharts); ++i) {
    const Chart& chart = kCharts[i];
    std::string note;
    std::vector<Bar> bars = barsOf(chart, charts[i], note);
    out += "<section>\n<h2>" + std::string(chart.title) + "</h2>\n" +
           (chart.dimension == Dimension::kDay ? dayChart(chart, bars) : barChart(chart, bars));
    if (!note.empty()) out += "<p class=\"note\">" + htmlEscape(note) + "</p>\n";
    out += "</section>\n";
  }
  out +=
      "<section>\n<h2>Uses per " + std::string(dimensionName(s.by)) + "</h2>\n" + table(s) + "</section>\n";
  return out + "</body>\n</html>\n";
}

}  // namespace pelko_tool
