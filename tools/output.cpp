// The text formats of a summary: table, CSV and JSON.
#include <algorithm>
#include <cstdio>

#include "report.h"
#include "text.h"

namespace pelko_tool {
namespace {

// The control characters both text escapes write in their short form.
const char* shortEscape(unsigned char c) {
  static const struct {
    unsigned char c;
    const char* text;
  } kShort[] = {{'\n', "\\n"}, {'\t', "\\t"}, {'\r', "\\r"}};
  for (const auto& e : kShort)
    if (e.c == c) return e.text;
  return nullptr;
}

}  // namespace

std::string displayText(const std::string& s) {
  std::string out;
  char escape[8];
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    unsigned char next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    if (const char* e = shortEscape(c)) {
      out += e;
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080..U+009F
      std::snprintf(escape, sizeof escape, "\\u%04x", next);
      out += escape;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string validUtf8(const std::string& s) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    unsigned char b = p[i];
    std::size_t len = b < 0x80                 ? 1
                      : b >= 0xC2 && b <= 0xDF ? 2
                      : b >= 0xE0 && b <= 0xEF ? 3
                      : b >= 0xF0 && b <= 0xF4 ? 4
                                               : 0;
    bool ok = len > 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
    if (ok && len == 3) ok = !(b == 0xE0 && p[i + 1] < 0xA0) && !(b == 0xED && p[i + 1] > 0x9F);
    if (ok && len == 4) ok = !(b == 0xF0 && p[i + 1] < 0x90) && !(b == 0xF4 && p[i + 1] > 0x8F);
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no character
      ++i;
    }
  }
  return out;
}

std::size_t displayWidth(const std::string& s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  char escape[8];
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (const char* e = shortEscape(c)) {
      out += e;
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string csvField(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

namespace {

std::string padRight(const std::string& s, std::size_t width) {
  std::size_t w = displayWidth(s);
  return w >= width ? s : s + std::string(width - w, ' ');
}

std::string padLeft(const std::string& s, std::size_t width) {
  std::size_t w = displayWidth(s);
  return w >= width ? s : std::string(width - w, ' ') + s;
}

struct TableLine {
  std::string key, uses, first, last;
};

TableLine lineOf(const Row& row, const std::string& key) {
  bool any = row.uses > 0;
  return {key, std::to_string(row.uses), any ? localTimeText(row.first) : "-",
          any ? localTimeText(row.last) : "-"};
}

std::string jsonTime(const Row& row, bool first) {
  if (row.uses == 0) return "null";
  return std::to_string(first ? row.first : row.last);
}

std::string jsonTimeText(const Row& row, bool first) {
  if (row.uses == 0) return "null";
  return jsonString(localTimeText(first ? row.first : row.last));
}

std::string jsonCounts(const Row& row) {
  return "\"uses\": " + std::to_string(row.uses) + ", \"first_use\": " + jsonTimeText(row, true) +
         ", \"last_use\": " + jsonTimeText(row, false) + ", \"first_seconds\": " + jsonTime(row, true) +
         ", \"last_seconds\": " + jsonTime(row, false);
}

}  // namespace

std::string formatTable(const Summary& s) {
  std::vector<TableLine> lines;
  lines.push_back({dimensionName(s.by), "uses", "first use", "last use"});
  for (const Row& r : s.rows)
    lines.push_back(lineOf(r, r.key.empty() ? emptyKeyLabel(s.by) : displayText(r.key)));
  lines.push_back(lineOf(s.total, "total"));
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

std::string formatCsv(const Summary& s) {
  std::string out =
      std::string(dimensionName(s.by)) + ",uses,first_use,last_use,first_seconds,last_seconds\n";
  for (const Row& r : s.rows)
    out += csvField(r.key) + "," + std::to_string(r.uses) + "," + localTimeText(r.first) + "," +
           localTimeText(r.last) + "," + std::to_string(r.first) + "," + std::to_string(r.last) + "\n";
  return out;
}

std::string formatJson(const Summary& s, const Page& page) {
  std::string out = "{\n";
  out += "  \"file\": " + jsonString(validUtf8(page.file)) + ",\n";
  out += "  \"by\": " + jsonString(dimensionName(s.by)) + ",\n";
  out += "  \"from\": " + (page.hasFrom ? std::to_string(page.from) : "null") + ",\n";
  out += "  \"to\": " + (page.hasTo ? std::to_string(page.to) : "null") + ",\n";
  out += "  \"total\": {" + jsonCounts(s.total) + "},\n";
  out += "  \"rows\": [";
  for (std::size_t i = 0; i < s.rows.size(); ++i)
    out += std::string(i == 0 ? "\n" : ",\n") + "    {\"key\": " + jsonString(s.rows[i].key) + ", " +
           jsonCounts(s.rows[i]) + "}";
  out += s.rows.empty() ? "]\n" : "\n  ]\n";
  return out + "}\n";
}

}  // namespace pelko_tool
