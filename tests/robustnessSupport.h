// Helpers of the robustness suites and the fuzz target: whole-file reads and
// writes, and a strict reader of usage report files that says whether a file
// is a well-formed report and which uses it holds. Free of GoogleTest, so the
// fuzz target can use it too.
#ifndef PELKO_TESTS_ROBUSTNESS_SUPPORT_H
#define PELKO_TESTS_ROBUSTNESS_SUPPORT_H

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pelko_test {

inline constexpr std::string_view kReportHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>";
inline constexpr std::string_view kEmptyReport =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?><UsageReport></UsageReport>";
inline constexpr std::string_view kRootClose = "</UsageReport>";

// The whole file; `exists` (when given) tells whether it could be read.
inline std::string readFile(const std::string& path, bool* exists = nullptr) {
  std::string bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (exists != nullptr) *exists = f != nullptr;
  if (f == nullptr) return bytes;
  char chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.append(chunk, n);
  std::fclose(f);
  return bytes;
}

inline bool writeFile(const std::string& path, std::string_view bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

inline bool fileExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// The name a report gives an interface code: "GUI", "CLI", "SNMP", "WMI", the
// empty name outside the enumeration, and "-" for kPNONE, which has none.
inline std::string interfaceKey(int interfaceCode) {
  switch (interfaceCode) {
    case 0:
      return "GUI";
    case 1:
      return "CLI";
    case 2:
      return "SNMP";
    case 3:
      return "WMI";
    case 4:
      return "-";
    default:
      return "";
  }
}

// One use as a report file shows it.
struct ReportedUse {
  std::string group;      // the group element's name; "instance" for a window instance or kPNONE group
  std::string interface;  // as interfaceKey() gives it
  std::string featureCode;
  std::string action;
  std::string time;
};

struct ParsedReport {
  bool ok = false;
  std::string error;  // why the file is no well-formed usage report
  std::vector<ReportedUse> uses;

  std::map<std::string, long> countByInterface() const {
    std::map<std::string, long> counts;
    for (const ReportedUse& u : uses) ++counts[u.interface];
    return counts;
  }
};

namespace detail {

inline std::string textOf(xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content != nullptr ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return text;
}

inline std::string nameOf(xmlNode* node) { return reinterpret_cast<const char*>(node->name); }

// Reads the featureCode, action, trackTime runs of one group or instance.
inline bool readUses(xmlNode* parent, ReportedUse base, bool window, ParsedReport& out) {
  int expect = 0;  // 0 featureCode, 1 action, 2 trackTime
  bool first = true;
  ReportedUse use = base;
  for (xmlNode* c = parent->children; c != nullptr; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) {
      out.error = "text outside the value elements of " + nameOf(parent);
      return false;
    }
    std::string name = nameOf(c);
    if (window && first && name == "interface") {
      use.interface = textOf(c);
      first = false;
      continue;
    }
    first = false;
    static const char* const kOrder[] = {"featureCode", "action", "trackTime"};
    if (name != kOrder[expect]) {
      out.error = "unexpected <" + name + "> in <" + nameOf(parent) + ">";
      return false;
    }
    if (expect == 0) use.featureCode = textOf(c);
    if (expect == 1) use.action = textOf(c);
    if (expect == 2) {
      use.time = textOf(c);
      out.uses.push_back(use);
    }
    expect = (expect + 1) % 3;
  }
  if (expect != 0) {
    out.error = "an unfinished use in <" + nameOf(parent) + ">";
    return false;
  }
  return true;
}

}  // namespace detail

// Parses the bytes of a report file: it must start with the XML header, end
// with the closing root tag, be well-formed, and hold only groups and window
// instances in the layout the library writes.
inline ParsedReport parseReport(const std::string& bytes) {
  ParsedReport out;
  if (bytes.compare(0, kReportHeader.size(), kReportHeader) != 0) {
    out.error = "no XML header at the start";
    return out;
  }
  if (bytes.size() < kRootClose.size() ||
      bytes.compare(bytes.size() - kRootClose.size(), kRootClose.size(), kRootClose) != 0) {
    out.error = "does not end with </UsageReport>";
    return out;
  }
  xmlDoc* doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), "report.xml", nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE);
  if (doc == nullptr) {
    const xmlError* e = xmlGetLastError();
    out.error = std::string("not well-formed: ") + (e != nullptr && e->message ? e->message : "?");
    return out;
  }
  xmlNode* root = xmlDocGetRootElement(doc);
  bool ok = root != nullptr && detail::nameOf(root) == "UsageReport";
  if (!ok) out.error = "root element is not UsageReport";
  for (xmlNode* g = ok ? root->children : nullptr; ok && g != nullptr; g = g->next) {
    if (g->type != XML_ELEMENT_NODE) {
      out.error = "text between groups";
      ok = false;
      break;
    }
    ReportedUse base;
    base.group = detail::nameOf(g);
    bool window = false;
    if (base.group == "instance") {
      // A window instance, or the group of kPNONE; both read the same way.
      base.interface = "-";
      window = true;
    } else {
      std::size_t cut = base.group.rfind('_');
      if (cut == std::string::npos) {
        out.error = "group <" + base.group + "> has no interface part";
        ok = false;
        break;
      }
      base.interface = base.group.substr(cut + 1);
    }
    ok = detail::readUses(g, base, window, out);
  }
  xmlFreeDoc(doc);
  out.ok = ok;
  if (!ok) out.uses.clear();
  return out;
}

}  // namespace pelko_test

#endif  // PELKO_TESTS_ROBUSTNESS_SUPPORT_H
