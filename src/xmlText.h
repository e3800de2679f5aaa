// The fixed texts of the usage report and the rules that keep any value a
// well-formed part of it. Every XML text the reporter writes comes from here.
#ifndef PELKO_SRC_XML_TEXT_H
#define PELKO_SRC_XML_TEXT_H

#include <cstddef>
#include <string_view>

#include "alloc.h"

namespace pelko::xml {

inline constexpr std::string_view kHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>";
inline constexpr std::string_view kRootOpen = "<UsageReport>";
inline constexpr std::string_view kRootClose = "</UsageReport>";
inline constexpr std::string_view kInstanceOpen = "<instance>";
inline constexpr std::string_view kInstanceClose = "</instance>";
inline constexpr std::string_view kInterfaceOpen = "<interface>";
inline constexpr std::string_view kInterfaceClose = "</interface>";
inline constexpr std::string_view kFeatureCodeOpen = "<featureCode>";
inline constexpr std::string_view kFeatureCodeClose = "</featureCode>";
inline constexpr std::string_view kActionOpen = "<action>";
inline constexpr std::string_view kActionClose = "</action>";
inline constexpr std::string_view kTrackTimeOpen = "<trackTime>";
inline constexpr std::string_view kTrackTimeClose = "</trackTime>";
// A group element is "<" app "_" interface ">" ... "</" app "_" interface ">".
inline constexpr std::string_view kGroupSeparator = "_";

// The report names of interface and operation codes; NULL for kPNONE, which
// has none, and "" for codes outside the enumerations.
const char* interfaceName(int interfaceCode);
const char* operationName(int opCode);

// Appends s as character data: &, < and > as entities, carriage return as the
// reference &#13; (parsers turn a raw one into a line feed), and every byte that
// cannot stand in an XML document (a control character other than tab, line
// feed and carriage return, a byte outside well-formed UTF-8, or a character
// XML excludes) as U+FFFD. Throws std::bad_alloc.
void appendText(String& out, const char* s);

// Appends s turned into a valid XML name: characters a name cannot hold, and
// ':', become '_', and a '_' goes in front of a character that may continue a
// name but not start it. Valid names are appended unchanged. Throws
// std::bad_alloc.
void appendName(String& out, const char* s);

}  // namespace pelko::xml

#endif  // PELKO_SRC_XML_TEXT_H
