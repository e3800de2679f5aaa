// The HTML format of a summary: one self-contained page (no scripts, fonts or
// images from elsewhere) with SVG bar charts of the uses per feature, per
// interface and per day, and the table of the chosen key.
#include <algorithm>
#include <cstdio>

#include "report.h"
#include "text.h"

namespace pelko_tool {

std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

constexpr int kChartWidth = 860;
constexpr int kRowHeight = 22;
constexpr int kBarHeight = 15;
constexpr int kCharWidth = 7;  // of the charts' 12px labels, a little more than most
constexpr std::size_t kLongestLabel = 42;

const char kStyle[] =
    "body{font:14px/1.45 system-ui,-apple-system,'Segoe UI',Roboto,sans-serif;color:#1f2933;"
    "max-width:900px;margin:28px auto;padding:0 16px}"
    "h1{font-size:22px;margin:0 0 4px}h2{font-size:16px;margin:0 0 8px}"
    "p.meta{color:#52606d;margin:0 0 22px}section{margin:0 0 30px}"
    "svg.chart{display:block;max-width:100%}svg.chart text{font-size:12px;fill:#1f2933}"
    "svg.chart text.count{fill:#52606d}"
    "table{border-collapse:collapse}th,td{padding:3px 12px 3px 0;text-align:left;"
    "border-bottom:1px solid #e4e7eb}td.n,th.n{text-align:right}";

struct Chart {
  Dimension dimension;
  const char* title;
  const char* colour;
};

const Chart kCharts[] = {{Dimension::kFeature, "Uses per feature", "#3b6fd8"},
                         {Dimension::kInterface, "Uses per interface", "#1f9d72"},
                         {Dimension::kDay, "Uses per day", "#d9822b"}};

std::string label(const Row& row, Dimension d) {
  return row.key.empty() ? emptyKeyLabel(d) : displayText(row.key);
}

// A label short enough for the chart, cut at a character boundary.
std::string shortLabel(const std::string& s) {
  if (displayWidth(s) <= kLongestLabel) return s;
  std::size_t chars = 0, i = 0;
  for (; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && ++chars > kLongestLabel - 1) break;
  return s.substr(0, i) + "\xE2\x80\xA6";
}

std::string number(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", v);
  return buffer;
}

// The width of the label column: the longest label of all charts, so that
// the bars of every chart start at the same place.
int labelColumn(const std::vector<Summary>& charts) {
  std::size_t longest = 6;
  for (std::size_t i = 0; i < charts.size(); ++i)
    for (const Row& r : charts[i].rows)
      longest = std::max(longest, displayWidth(shortLabel(label(r, kCharts[i].dimension))));
  return static_cast<int>(longest) * kCharWidth + 16;
}

std::string barChart(const Chart& chart, const Summary& s, int labelWidth) {
  long long most = 1;
  for (const Row& r : s.rows) most = std::max(most, r.uses);
  const int barSpace = kChartWidth - labelWidth - 60;
  const int height = std::max<int>(1, static_cast<int>(s.rows.size())) * kRowHeight + 4;
  std::string out = "<svg class=\"chart\" data-chart=\"" + std::string(dimensionName(chart.dimension)) +
                    "\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kChartWidth) +
                    "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " +
                    std::to_string(kChartWidth) + " " + std::to_string(height) +
                    "\" role=\"img\" aria-label=\"" + chart.title + "\">\n";
  if (s.rows.empty()) out += "<text x=\"0\" y=\"16\">no uses</text>\n";
  int y = 2;
  for (const Row& r : s.rows) {
    std::string name = label(r, chart.dimension);
    double width = std::max(
        1.0, static_cast<double>(barSpace) * static_cast<double>(r.uses) / static_cast<double>(most));
    std::string uses = std::to_string(r.uses);
    out += "<g><title>" + htmlEscape(name) + ": " + uses + (r.uses == 1 ? " use" : " uses") + "</title>";
    out += "<text x=\"" + std::to_string(labelWidth - 8) + "\" y=\"" + std::to_string(y + 12) +
           "\" text-anchor=\"end\">" + htmlEscape(shortLabel(name)) + "</text>";
    out += "<rect x=\"" + std::to_string(labelWidth) + "\" y=\"" + std::to_string(y + 1) + "\" width=\"" +
           number(width) + "\" height=\"" + std::to_string(kBarHeight) + "\" rx=\"2\" fill=\"" +
           chart.colour + "\"/>";
    out += "<text class=\"count\" x=\"" + number(labelWidth + width + 6) + "\" y=\"" +
           std::to_string(y + 12) + "\">" + uses + "</text></g>\n";
    y += kRowHeight;
  }
  return out + "</svg>\n";
}

std::string table(const Summary& s) {
  std::string out =
      "<table>\n<thead><tr><th>" + std::string(dimensionName(s.by)) +
      "</th><th class=\"n\">uses</th><th>first use</th><th>last use</th></tr></thead>\n<tbody>\n";
  for (const Row& r : s.rows)
    out += "<tr><td>" + htmlEscape(label(r, s.by)) + "</td><td class=\"n\">" + std::to_string(r.uses) +
           "</td><td>" + localTimeText(r.first) + "</td><td>" + localTimeText(r.last) + "</td></tr>\n";
  return out + "</tbody>\n</table>\n";
}

std::string meta(const Summary& s, const Page& page) {
  std::string out = htmlEscape(validUtf8(page.file)) + " &#183; " + std::to_string(s.total.uses) +
                    (s.total.uses == 1 ? " use" : " uses");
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

std::string formatHtml(const std::vector<Use>& uses, const Summary& s, const Page& page) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"/>\n<title>Usage summary: " +
      htmlEscape(validUtf8(page.file)) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
  out += "<h1>Usage summary</h1>\n<p class=\"meta\">" + meta(s, page) + "</p>\n";
  std::vector<Summary> charts;
  for (const Chart& chart : kCharts) charts.push_back(summarise(uses, chart.dimension));
  const int labelWidth = labelColumn(charts);
  for (std::size_t i = 0; i < charts.size(); ++i)
    out += "<section>\n<h2>" + std::string(kCharts[i].title) + "</h2>\n" +
           barChart(kCharts[i], charts[i], labelWidth) + "</section>\n";
  out +=
      "<section>\n<h2>Uses per " + std::string(dimensionName(s.by)) + "</h2>\n" + table(s) + "</section>\n";
  return out + "</body>\n</html>\n";
}

}  // namespace pelko_tool
