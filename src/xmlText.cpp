/*
 * Turns C strings into XML character data or XML names and maps interface and operation codes to
 * fixed report words. Both append functions walk their input with decode(), which gives one
 * character and its length or 0 for a bad byte, then test the character against XML's rules and
 * write to the caller's string. The input must end in a zero byte, which stops the walk.
 */
#include "xmlText.h"

#include "PELKOObject.h"

namespace pelko::xml {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

struct Range {
  char32_t first, last;
};

// XML 1.0 name characters (Fifth Edition, the ranges libxml2 applies).
constexpr Range kNameStart[] = {
    {'A', 'Z'},       {'_', '_'},       {'a', 'z'},        {0xC0, 0xD6},
    {0xD8, 0xF6},     {0xF8, 0x2FF},    {0x370, 0x37D},    {0x37F, 0x1FFF},
    {0x200C, 0x200D}, {0x2070, 0x218F}, {0x2C00, 0x2FEF},  {0x3001, 0xD7FF},
    {0xF900, 0xFDCF}, {0xFDF0, 0xFFFD}, {0x10000, 0xEFFFF}};  // ':' left out on purpose
constexpr Range kNameOnly[] = {{'-', '-'},   {'.', '.'},     {'0', '9'},
                               {0xB7, 0xB7}, {0x300, 0x36F}, {0x203F, 0x2040}};

template <std::size_t N>
bool inRanges(char32_t c, const Range (&ranges)[N]) {
  for (const Range& r : ranges)
    if (c >= r.first && c <= r.last) return true;
  return false;
}

// Decodes one well-formed UTF-8 character at s (no overlongs, surrogates or
// values above U+10FFFF). Returns its length, or 0 for a byte that starts no
// well-formed character.
std::size_t decode(const unsigned char* s, char32_t& c) {
  // A terminating zero fails each of these range checks, and callers test the bytes in order, so a
  // sequence cut short never reads past the end.
  auto cont = [&](int i, unsigned lo, unsigned hi) { return s[i] >= lo && s[i] <= hi; };
  unsigned b = s[0];
  if (b < 0x80) {
    c = b;
    return 1;
  }
  if (b >= 0xC2 && b <= 0xDF && cont(1, 0x80, 0xBF)) {
    c = (b & 0x1F) << 6 | (s[1] & 0x3F);
    return 2;
  }
  if (b >= 0xE0 && b <= 0xEF) {
    // After E0 a second byte below A0 would be overlong (E0 9F BF is 0x7FF); after ED one above 9F
    // would give a surrogate (ED A0 80 is 0xD800).
    unsigned lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF)) return 0;
    c = (b & 0x0F) << 12 | (s[1] & 0x3F) << 6 | (s[2] & 0x3F);
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    unsigned lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF) || !cont(3, 0x80, 0xBF)) return 0;
    c = (b & 0x07) << 18 | (s[1] & 0x3F) << 12 | (s[2] & 0x3F) << 6 | (s[3] & 0x3F);
    return 4;
  }
  return 0;
}

bool isXmlChar(char32_t c) {
  // No upper limit is needed here, since decode() yields nothing above U+10FFFF.
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         c >= 0x10000;
}

// Indexed directly by code, so the order must follow the enumerators.
const char* const kInterfaceNames[] = {"GUI", "CLI", "SNMP", "WMI"};
const char* const kOperationNames[] = {"read", "write"};

}  // namespace

const char* interfaceName(int interfaceCode) {
  if (interfaceCode == kPNONE) return nullptr;
  return interfaceCode >= kPGUI && interfaceCode <= kPWMI ? kInterfaceNames[interfaceCode] : "";
}

const char* operationName(int opCode) {
  return opCode == kREAD || opCode == kWRITE ? kOperationNames[opCode] : "";
}

void appendText(String& out, const char* s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (*p != 0) {
    char32_t c;
    std::size_t n = decode(p, c);
    if (n == 0 || !isXmlChar(c)) {
      // One replacement per byte of what cannot stand in the document.
      for (std::size_t i = 0; i < (n == 0 ? 1 : n); ++i) out.append(kReplacement);
      // A bad byte advances by one, so the next byte is tried as a new start.
      p += n == 0 ? 1 : n;
      continue;
    }
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '\r':  // a raw CR would be read back as LF by every parser
        out.append("&#13;");
        break;
      default:
        out.append(reinterpret_cast<const char*>(p), n);
    }
    p += n;
  }
}

void appendName(String& out, const char* s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  for (bool first = true; *p != 0; first = false) {
    char32_t c;
    std::size_t n = decode(p, c);
    // c is unset when n is 0, so the length is tested first.
    bool start = n != 0 && inRanges(c, kNameStart);
    bool inside = start || (n != 0 && inRanges(c, kNameOnly));
    // "7zip" becomes "_7zip"; a first character no name can hold is itself replaced below and
    // needs no extra '_'.
    if (first && inside && !start) out.push_back('_');
    if (inside)
      out.append(reinterpret_cast<const char*>(p), n);
    else
      out.push_back('_');
    p += n == 0 ? 1 : n;
  }
}

}  // namespace pelko::xml
