// Text helpers of the output formats.
#ifndef PELKO_TOOL_TEXT_H
#define PELKO_TOOL_TEXT_H

#include <cstddef>
#include <string>

namespace pelko_tool {

// A name as a terminal may show it: control characters (C0, DEL and C1, which
// XML allows through character references) become visible escapes such as
// "\n" or "\u009b", so that no name can move the cursor or start an escape
// sequence.
std::string displayText(const std::string& s);

// UTF-8 text with each byte that starts no well-formed character replaced by
// U+FFFD (file names need not be UTF-8; the formats' texts must be).
std::string validUtf8(const std::string& s);

// The number of characters (code points) of UTF-8 text.
std::size_t displayWidth(const std::string& s);

// Text safe inside HTML elements and quoted attribute values.
std::string htmlEscape(const std::string& s);

// A CSV field as RFC 4180 has it: the text itself, or quoted (quotes
// doubled) when it holds a quote, a comma, CR or LF.
std::string csvField(const std::string& s);

// A JSON string literal, quotes included.
std::string jsonString(const std::string& s);

}  // namespace pelko_tool

#endif  // PELKO_TOOL_TEXT_H
