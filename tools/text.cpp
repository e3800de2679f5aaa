// Text helpers of the output formats: escaping for the terminal, HTML, JSON
// and CSV, and the width of UTF-8 text.
#include "text.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace pelko_tool {
namespace {

// The control characters both text escapes write in their short form.
const char* shortEscape(unsigned char c) {
  // A linear search is enough for three entries. Both callers ask here before their own range
  // tests, since these three characters are also below 0x20 and would otherwise get the numeric
  // form.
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
    // At the last byte this is 0, which lies outside 0x80..0x9F, so a 0xC2 that ends the text is
    // copied as it stands.
    unsigned char next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    if (const char* e = shortEscape(c)) {
      out += e;
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080..U+009F
      std::snprintf(escape, sizeof escape, "\\u%04x", next);
      out += escape;
      // The second byte is already part of the escape; without this step it would be copied raw
      // after it.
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
    // Length by first byte. 0 stands for bytes that can start nothing: continuation bytes
    // (0x80..0xBF), 0xC0 and 0xC1 (overlong forms only) and 0xF5 upwards (past U+10FFFF).
    std::size_t len = b < 0x80                 ? 1
                      : b >= 0xC2 && b <= 0xDF ? 2
                      : b >= 0xE0 && b <= 0xEF ? 3
                      : b >= 0xF0 && b <= 0xF4 ? 4
                                               : 0;
    // The bounds test comes first, so the tests below never read past the end when a character is
    // cut off.
    bool ok = len > 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
    // After 0xE0 a second byte below 0xA0 is an overlong form; after 0xED one above 0x9F is a
    // surrogate (U+D800..U+DFFF).
    if (ok && len == 3) ok = !(b == 0xE0 && p[i + 1] < 0xA0) && !(b == 0xED && p[i + 1] > 0x9F);
    // Likewise 0xF0 needs 0x90 or more to reach U+10000, and 0xF4 at most 0x8F to stay within
    // U+10FFFF.
    if (ok && len == 4) ok = !(b == 0xF0 && p[i + 1] < 0x90) && !(b == 0xF4 && p[i + 1] > 0x8F);
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no character
      // One byte only, so that the bytes after it are tried afresh: E2 82 41 gives two U+FFFD and
      // then "A".
      ++i;
    }
  }
  return out;
}

// Counts the bytes that are not continuation bytes (10xxxxxx): "é" is C3 A9 and counts as 1.
std::size_t displayWidth(const std::string& s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Bytes from 0x80 up are copied unchanged, so the literal is valid UTF-8 only if the text was;
// validUtf8 can ensure that beforehand.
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
    // The extra quote goes before the original one: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A leading apostrophe makes spreadsheets take the field as text, not as a formula. It is added
// before csvField quotes, so it ends up inside the quotes: =A1,B1 becomes "'=A1,B1".
std::string spreadsheetField(const std::string& s) {
  static const std::string kFormulaStarts = "=+-@\t\r";
  bool formula = !s.empty() && kFormulaStarts.find(s[0]) != std::string::npos;
  return csvField(formula ? "'" + s : s);
}

// One pass over the input, so the "&" of an entity just written is not escaped again.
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

}  // namespace pelko_tool
