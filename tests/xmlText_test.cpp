// Character data and group element names of the report, checked against
// libxml2: whatever bytes a name holds, what the reporter writes parses, and
// what was already fine stays byte for byte.
#include "xmlText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "testSupport.h"

namespace {

using pelkotest::nodeName;
using pelkotest::parseXml;
using pelkotest::wellFormed;

using XmlText = pelkotest::LibraryTest;
using XmlName = pelkotest::LibraryTest;

const std::string kHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>";
const std::string R = "\xEF\xBF\xBD";  // U+FFFD, written for each byte that cannot stand

std::string text(const std::string& in) {
  pelko::String out;
  pelko::xml::appendText(out, in.c_str());
  return std::string(out.data(), out.size());
}

std::string name(const std::string& in) {
  pelko::String out;
  pelko::xml::appendName(out, in.c_str());
  return std::string(out.data(), out.size());
}

std::string inElement(const std::string& characterData) {
  return kHeader + "<featureCode>" + characterData + "</featureCode>";
}

// True when `element` parses as the name of the root element, nothing else.
bool parsesAsElementName(const std::string& element) {
  auto doc = parseXml(kHeader + "<" + element + "></" + element + ">");
  return doc != nullptr && nodeName(xmlDocGetRootElement(doc.get())) == element;
}

struct Case {
  const char* name;
  std::string in, out;
};

TEST_F(XmlText, EscapesMarkupAndReplacesWhatCannotStand) {
  const Case cases[] = {
      {"plain", "AppLogin", "AppLogin"},
      {"ampersand", "&", "&amp;"},
      {"less than", "<", "&lt;"},
      {"greater than", ">", "&gt;"},
      {"an entity is not taken for one", "&amp;", "&amp;amp;"},
      {"markup mixed in", "a&b<c>d]]>", "a&amp;b&lt;c&gt;d]]&gt;"},
      {"quotes stay", "\"'", "\"'"},
      {"tab and line feed stay", "a\tb\nc", "a\tb\nc"},
      {"carriage return as a reference", "c\rd\r\n", "c&#13;d&#13;\n"},
      {"control characters", "\x01x\x08\x0B\x0C\x1F", R + "x" + R + R + R + R},
      {"DEL and C1 controls are characters", "\x7F\xC2\x80\xC2\x9F", "\x7F\xC2\x80\xC2\x9F"},
      {"stray byte",
       "a\xFF"
       "b",
       "a" + R + "b"},
      {"lone continuation byte", "\x80", R},
      {"lead byte at the end", "ab\xC3", "ab" + R},
      {"lead byte before ASCII", "\xC3(", R + "("},
      {"truncated three-byte form", "\xE2\x82", R + R},
      {"overlong two-byte form", "\xC0\xAF", R + R},
      {"overlong three-byte form", "\xE0\x80\xAF", R + R + R},
      {"overlong four-byte form", "\xF0\x80\x80\xAF", R + R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"no such lead byte", "\xF5\x80\x80\x80", R + R + R + R},
      {"U+FFFE", "\xEF\xBF\xBE", R + R + R},
      {"U+FFFF", "\xEF\xBF\xBF", R + R + R},
      {"two-byte character", "Caf\xC3\xA9", "Caf\xC3\xA9"},
      {"three-byte character", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"four-byte character", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"U+D7FF and U+E000", "\xED\x9F\xBF\xEE\x80\x80", "\xED\x9F\xBF\xEE\x80\x80"},
      {"U+FFFD itself", R, R},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(c.in), c.out) << c.name;
    EXPECT_TRUE(wellFormed(inElement(text(c.in)))) << c.name;
  }
}

// Builds strings from pieces that are easy to get wrong: markup characters,
// controls, stray bytes, and the encodings of characters near every edge of
// UTF-8 and of the XML character ranges, well-formed or not.
class Pieces {
 public:
  explicit Pieces(std::uint32_t seed) : random_(seed) {}

  std::string next(int maxPieces) {
    std::string s;
    int n = 1 + static_cast<int>(random_() % static_cast<unsigned>(maxPieces));
    for (int i = 0; i < n; ++i) s += piece();
    return s;
  }

 private:
  std::string piece() {
    static const char32_t kEdges[] = {
        0x41,   0x5F,   0x7F,   0x80,   0xB7,   0xC0,    0xD7,    0x2FF,   0x300,   0x36F,    0x37E,
        0x7FF,  0x800,  0x2000, 0x200C, 0x203F, 0x2070,  0x3000,  0xD7FF,  0xD800,  0xDFFF,   0xE000,
        0xF8FF, 0xFDD0, 0xFFFD, 0xFFFE, 0xFFFF, 0x10000, 0x1F600, 0xEFFFF, 0xF0000, 0x10FFFF, 0x110000};
    switch (random_() % 8) {
      case 0:
        return std::string(1, "Az09 -._:&<>\"'="[random_() % 15]);
      case 1:
        return std::string(1, static_cast<char>(1 + random_() % 31));  // controls
      case 2:
        return std::string(1, static_cast<char>(0x80 + random_() % 128));  // a byte alone
      case 3: {
        char32_t c = kEdges[random_() % (sizeof kEdges / sizeof kEdges[0])];
        return encode(c + static_cast<char32_t>(random_() % 3) - 1);
      }
      case 4:  // the encoding of a character, cut short
      {
        std::string s = encode(0x80 + random_() % 0x10FF80);
        return s.substr(0, 1 + random_() % s.size());
      }
      case 5: {  // an overlong form
        char32_t c = random_() % 0x800;
        return std::string{static_cast<char>(0xE0), static_cast<char>(0x80 | (c >> 6)),
                           static_cast<char>(0x80 | (c & 0x3F))};
      }
      default:
        return encode(0x20 + random_() % 0x2FFE0);
    }
  }

  // UTF-8 shape of any value, surrogates and values past U+10FFFF included.
  static std::string encode(char32_t c) {
    std::string s;
    if (c < 0x80) {
      s += static_cast<char>(c == 0 ? 'z' : c);
    } else if (c < 0x800) {
      s += static_cast<char>(0xC0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      s += static_cast<char>(0xE0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | ((c >> 18) & 0x07));
      s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
  }

  std::mt19937 random_;
};

// Random inputs per property; a tenth under valgrind keeps it quick.
int samples() { return pelkotest::underValgrind() ? 400 : 4000; }

// Characters written as references: markup, and CR, which a parser would read
// back as LF.
bool hasMarkup(const std::string& s) { return s.find_first_of("&<>\r") != std::string::npos; }

// The text a parser reads back from character data.
std::string readBack(const std::string& characterData) {
  auto doc = parseXml(inElement(characterData));
  return doc == nullptr ? "(not well-formed)" : pelkotest::nodeText(xmlDocGetRootElement(doc.get()));
}

TEST_F(XmlText, CharacterDataAgreesWithTheParser) {
  Pieces pieces(20261218);
  int kept = 0, changed = 0;
  for (int i = 0; i < samples(); ++i) {
    const std::string in = pieces.next(6);
    const std::string out = text(in);
    ASSERT_TRUE(wellFormed(inElement(out))) << testing::PrintToString(in);
    // Whatever the parser reads back holds the very bytes that were written,
    // except those that could not stand.
    if (out.find(R) == std::string::npos) {
      EXPECT_EQ(readBack(out), in) << testing::PrintToString(in);
    }
    // Text the parser already takes as it is must come out unchanged.
    if (!hasMarkup(in) && wellFormed(inElement(in))) {
      EXPECT_EQ(out, in) << testing::PrintToString(in);
      ++kept;
    } else {
      EXPECT_NE(out, in) << testing::PrintToString(in);
      ++changed;
    }
  }
  // Both kinds of input were seen, so both checks above took part.
  EXPECT_GT(kept, samples() / 40);
  EXPECT_GT(changed, samples() / 40);
}

TEST_F(XmlText, EveryByteAndBytePairGivesWellFormedText) {
  // A blank after each unit ends any sequence that the unit left open.
  std::string all;
  for (int a = 1; a < 256; ++a) {
    all += static_cast<char>(a);
    all += ' ';
    for (int b = 1; b < 256; ++b) {
      all += static_cast<char>(a);
      all += static_cast<char>(b);
      all += ' ';
    }
  }
  EXPECT_TRUE(wellFormed(inElement(text(all))));
  // Every three-byte form with a lead byte from E0 to F4 (under valgrind only
  // the leads with special ranges) and continuation bytes around the valid
  // range.
  std::vector<int> leads;
  for (int a = 0xE0; a <= 0xF4; ++a)
    if (!pelkotest::underValgrind() || a == 0xE0 || a == 0xED || a == 0xEF || a == 0xF0 || a == 0xF4)
      leads.push_back(a);
  std::string triples;
  for (int a : leads)
    for (int b = 0x7E; b <= 0xC1; ++b)
      for (int c = 0x7E; c <= 0xC1; ++c) {
        triples += static_cast<char>(a);
        triples += static_cast<char>(b);
        triples += static_cast<char>(c);
        triples += ' ';
      }
  EXPECT_TRUE(wellFormed(inElement(text(triples))));
}

TEST_F(XmlName, MakesValidElementNames) {
  const Case cases[] = {
      {"valid name", "App", "App"},
      {"blank", "Storage Manager", "Storage_Manager"},
      {"leading digit", "7zip", "_7zip"},
      {"empty", "", ""},
      {"colon", "ns:app", "ns_app"},
      {"leading hyphen", "-app", "_-app"},
      {"leading full stop", ".app", "_.app"},
      {"leading middle dot",
       "\xC2\xB7"
       "app",
       "_\xC2\xB7"
       "app"},
      {"leading combining mark",
       "\xCC\x81"
       "app",
       "_\xCC\x81"
       "app"},
      {"leading undertie",
       "\xE2\x80\xBF"
       "app",
       "_\xE2\x80\xBF"
       "app"},
      {"digits, hyphens and dots inside", "a1-2.3", "a1-2.3"},
      {"combining mark inside", "e\xCC\x81", "e\xCC\x81"},
      {"markup characters", "a&b<c>\"d'", "a_b_c__d_"},
      {"one underscore per character",
       "\xE2\x80\x94"
       "x\xC3\x97",
       "_x_"},
      {"U+FFFE", "a\xEF\xBF\xBE", "a_"},
      {"one underscore per stray byte",
       "a\xFF\xFE"
       "b",
       "a__b"},
      {"stray byte first",
       "\xFF"
       "a",
       "_a"},
      {"control character",
       "a\x01"
       "b",
       "a_b"},
      {"letters of other scripts", "Caf\xC3\xA9\xE6\x97\xA5\xD0\x96", "Caf\xC3\xA9\xE6\x97\xA5\xD0\x96"},
      {"four-byte letter",
       "\xF0\x90\x80\x80"
       "x",
       "\xF0\x90\x80\x80"
       "x"},
      {"leading underscore", "_a", "_a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(name(c.in), c.out) << c.name;
    // The reporter always follows the name with "_" and the interface name.
    EXPECT_TRUE(parsesAsElementName(name(c.in) + "_GUI")) << c.name;
  }
}

TEST_F(XmlName, ElementNamesAgreeWithTheParser) {
  Pieces pieces(7);
  int kept = 0, changed = 0;
  for (int i = 0; i < samples(); ++i) {
    const std::string in = pieces.next(4);
    const std::string out = name(in);
    ASSERT_TRUE(parsesAsElementName(out + "_GUI")) << testing::PrintToString(in);
    ASSERT_TRUE(parsesAsElementName(out + "_SNMP")) << testing::PrintToString(in);
    // A name the parser takes as it is (a colon aside) must stay unchanged.
    if (in.find(':') == std::string::npos && parsesAsElementName(in + "_GUI")) {
      EXPECT_EQ(out, in) << testing::PrintToString(in);
      ++kept;
    } else {
      EXPECT_NE(out, in) << testing::PrintToString(in);
      ++changed;
    }
  }
  EXPECT_GT(kept, samples() / 40);
  EXPECT_GT(changed, samples() / 40);
}

}  // namespace
