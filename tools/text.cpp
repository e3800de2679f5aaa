// Text helpers of the output formats: escaping for the terminal, HTML, JSON
// and CSV, and the width of UTF-8 text.
#include "text.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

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
  // Null tells displayText and jsonString to go on to their own tests for the remaining control
  // characters.
  return nullptr;
}

}  // namespace

std::string displayText(const std::string& s) {
  std::string out;
  char escape[8];
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Zero stands in past the end, so a final 0xC2 fails the C1 test below and is copied as it is.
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
    // The length comes from the first byte alone. 0xC0 and 0xC1 could start only overlong forms,
    // and bytes from 0xF5 up only values past U+10FFFF, so they get 0, as does a continuation byte
    // standing where a character should start.
    std::size_t len = b < 0x80                 ? 1
                      : b >= 0xC2 && b <= 0xDF ? 2
                      : b >= 0xE0 && b <= 0xEF ? 3
                      : b >= 0xF0 && b <= 0xF4 ? 4
                                               : 0;
    bool ok = len > 0 && i + len <= n;
    // The length test before this loop keeps p[i + k] inside the text; the two checks below read
    // p[i + 1] under the same guard.
    for (std::size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
    // After 0xE0 a second byte under 0xA0 would be an overlong form; after 0xED one above 0x9F
    // would be a surrogate, U+D800 to U+DFFF.
    if (ok && len == 3) ok = !(b == 0xE0 && p[i + 1] < 0xA0) && !(b == 0xED && p[i + 1] > 0x9F);
    // The same for four bytes: F0 with a second byte under 0x90 is overlong, and F4 with one above
    // 0x8F lies past U+10FFFF.
    if (ok && len == 4) ok = !(b == 0xF0 && p[i + 1] < 0x90) && !(b == 0xF4 && p[i + 1] > 0x8F);
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no character
      // Going on by one byte rather than `len` gives the following bytes their own chance to start
      // a character. A text ending in the cut sequence E2 82 therefore gets two replacement
      // characters.
      ++i;
    }
  }
  return out;
}

namespace {

// Both ends belong to the range; a single character has first equal to last.
struct CodeRange {
  char32_t first, last;
};

// Characters a terminal draws in no column: combining marks, zero-width
// spaces and joiners, variation selectors.
const CodeRange kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF},   {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F},   {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED},   {0x0900, 0x0902},
    {0x093A, 0x093A}, {0x093C, 0x093C}, {0x0941, 0x0948}, {0x094D, 0x094D},   {0x0951, 0x0957},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0x302A, 0x302D},   {0x3099, 0x309A},
    {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0x1F3FB, 0x1F3FF}, {0xE0000, 0xE0FFF},
};

// Characters drawn in two columns: East Asian wide and full-width forms, and
// emoji shown as pictures.
const CodeRange kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x303E},   {0x3041, 0x3247},   {0x3250, 0x4DBF},   {0x4E00, 0xA4CF},   {0xA960, 0xA97F},
    {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004},
    {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251}, {0x1F300, 0x1F320},
    {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA}, {0x1F3CF, 0x1F3D3},
    {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC},
    {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E}, {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596},
    {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2},
    {0x1F6D5, 0x1F6D7}, {0x1F6DC, 0x1F6DF}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB},
    {0x1F7F0, 0x1F7F0}, {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Binary search, so a table must stay in ascending order with no overlaps. It finds the first
// range that ends at or after `c`, then checks that the range has begun: U+0485 and U+0400 both
// arrive at 0x0483 to 0x0489, and only the first lies inside.
template <std::size_t N>
bool within(const CodeRange (&ranges)[N], char32_t c) {
  const CodeRange* end = ranges + N;
  const CodeRange* r =
      std::lower_bound(ranges, end, c, [](const CodeRange& a, char32_t v) { return a.last < v; });
  return r != end && r->first <= c;
}

// The code point starting at s[i] and the number of its bytes; a byte that
// starts no character counts as one character of its own.
char32_t decode(const std::string& s, std::size_t i, std::size_t& length) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  // Bytes after the first are masked but not checked, so the code point is meaningful for
  // well-formed text, such as validUtf8 returns. `length` is at least 1, which keeps the callers'
  // loops moving.
  length = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + length > s.size()) length = 1;
  if (length == 1) return b;
  // The mask keeps the payload bits of the first byte: 0x1F, 0x0F or 0x07 for two, three or four
  // bytes. E2 80 A6 gives 2, then 0x80, then 0x2026.
  char32_t c = b & (0x3F >> (length - 1));
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

}  // namespace

std::size_t characterWidth(char32_t c) {
  // The zero-width table must be asked first, because some of its entries, such as U+3099 and
  // U+1F3FB, also lie inside ranges of kWide.
  if (within(kZeroWidth, c)) return 0;
  return within(kWide, c) ? 2 : 1;
}

std::size_t displayWidth(const std::string& s) {
  std::size_t width = 0, length = 1;
  // decode sets `length` in the body before the loop's step uses it.
  for (std::size_t i = 0; i < s.size(); i += length) width += characterWidth(decode(s, i, length));
  return width;
}

std::size_t widthPrefix(const std::string& s, std::size_t columns) {
  std::size_t width = 0, length = 1, i = 0;
  for (; i < s.size(); i += length) {
    std::size_t w = characterWidth(decode(s, i, length));
    // Zero-width characters still pass when the columns are full, so a combining mark stays with
    // its letter. A wide character that meets one free column stops the walk, leaving the prefix a
    // column short.
    if (width + w > columns) break;
    width += w;
  }
  return i;
}

std::string cutMiddle(const std::string& s, std::size_t columns) {
  if (displayWidth(s) <= columns) return s;
  std::size_t room = columns > 1 ? columns - 1 : 0;  // one column for the ellipsis
  // An odd column goes to the head: with 10 columns, 9 remain beside the ellipsis, 5 for the head
  // and 4 for the tail.
  std::size_t head = room / 2 + room % 2, tail = room - head;
  std::size_t headEnd = widthPrefix(s, head);
  // The end: the last characters whose widths add up to at most `tail`.
  std::size_t start = s.size(), width = 0, length = 1;
  std::vector<std::size_t> starts;
  // decode reads forwards only, so the character starts are gathered first and then walked
  // backwards. Beginning at headEnd keeps the tail from repeating any of the head.
  for (std::size_t i = headEnd; i < s.size(); i += length) {
    decode(s, i, length);
    starts.push_back(i);
  }
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
    std::size_t w = characterWidth(decode(s, *it, length));
    if (width + w > tail) break;
    width += w;
    start = *it;
  }
  // When no character fits the tail, `start` is still s.size() and the last part is empty.
  return s.substr(0, headEnd) + "\xE2\x80\xA6" + s.substr(start);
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
    // Inside quotes a quote is written twice: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string spreadsheetField(const std::string& s) {
  static const std::string kFormulaStarts = "=+-@\t\r";
  bool formula = !s.empty() && kFormulaStarts.find(s[0]) != std::string::npos;
  // The apostrophe goes on before quoting, so it ends up inside the quotes: =A1,B1 becomes
  // "'=A1,B1". A plain negative number such as -5 gets one too.
  return csvField(formula ? "'" + s : s);
}

std::string htmlEscape(const std::string& s) {
  std::string out;
  // One pass over the input, so the ampersands of the entities written here are not escaped again,
  // while an input of &lt; becomes &amp;lt; and displays as it was typed.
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
