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

// The columns a terminal draws a character in: 0 for combining marks and
// other zero-width characters, 2 for East Asian wide characters and emoji,
// 1 otherwise. One table of ranges in text.cpp, rather than the C library's
// wcwidth, whose answer depends on the locale a user happens to run.
std::size_t characterWidth(char32_t c);

// The columns of UTF-8 text (display text: no control characters).
std::size_t displayWidth(const std::string& s);

// The length in bytes of the longest start of `s` that fits in `columns`,
// never cutting a character.
std::size_t widthPrefix(const std::string& s, std::size_t columns);

// Text of at most `columns` columns (at least 2): `s` itself when it fits,
// else its start and its end around an ellipsis ("StorageBack…ore 12").
std::string cutMiddle(const std::string& s, std::size_t columns);

// Text safe inside HTML elements and quoted attribute values.
std::string htmlEscape(const std::string& s);

// A JSON string literal, quotes included.
std::string jsonString(const std::string& s);

// A CSV field (RFC 4180) holding exactly `s`: quoted, with quotes doubled,
// when it holds a quote, a comma, a carriage return or a line feed. For
// output that programs load, where every value must come back as it was.
std::string csvField(const std::string& s);

// A CSV field for people and their spreadsheets: text that a spreadsheet
// would run as a formula (it begins with '=', '+', '-', '@', a tab or a
// carriage return) gets a leading apostrophe, which spreadsheets show as
// plain text; then it is quoted as csvField quotes.
std::string spreadsheetField(const std::string& s);

}  // namespace pelko_tool

#endif  // PELKO_TOOL_TEXT_H
