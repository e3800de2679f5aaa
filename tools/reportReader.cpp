// Reading usage reports with libxml2.
//
// A report is a <UsageReport> root holding any number of bodies one after the
// other. A full-report body is a run of groups named <App_IFACE> (or
// <instance> for uses made through no interface), each holding triples of
// <featureCode>, <action> and <trackTime>. A time-window body is a run of
// <instance> elements, each with an optional <interface> and one triple. Both
// read the same way: a group's interface comes from its name or from its
// <interface> child, and every <featureCode> starts a use.
//
// The parser reads no DTD, expands no entity beyond the predefined ones and
// the character references, and touches no network; a file that declares a
// document type is refused, since no report has one.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "report.h"
#include "reportInput.h"
#include "tool.h"

namespace pelko_tool {

const char* const kNoInterface = "none";

namespace {

const char* const kInterfaceNames[] = {"GUI", "CLI", "SNMP", "WMI", ""};

bool isInterfaceName(const std::string& s) {
  for (const char* name : kInterfaceNames)
    if (s == name) return true;
  return false;
}

std::string nameOf(const xmlNode* node) { return reinterpret_cast<const char*>(node->name); }

// A problem found in the document, with the line it is on.
struct Fault {
  long line = 0;
  std::string what;
};

Fault faultAt(const xmlNode* node, const std::string& what) { return {xmlGetLineNo(node), what}; }

bool isBlank(const xmlNode* node) { return xmlIsBlankNode(node) != 0; }

// Nodes that may sit between elements: whitespace, comments and processing
// instructions.
bool isIgnorable(const xmlNode* node) {
  return node->type == XML_COMMENT_NODE || node->type == XML_PI_NODE ||
         (node->type == XML_TEXT_NODE && isBlank(node));
}

// The text of a field element; a field holds text only.
bool fieldText(const xmlNode* field, std::string& out, Fault& fault) {
  out.clear();
  for (const xmlNode* c = field->children; c != nullptr; c = c->next) {
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
      if (c->content != nullptr) out += reinterpret_cast<const char*>(c->content);
    } else if (c->type != XML_COMMENT_NODE && c->type != XML_PI_NODE) {
      fault = faultAt(c, "unexpected content inside <" + nameOf(field) + ">");
      return false;
    }
  }
  return true;
}

// Reads the uses of one group (or time-window instance) into `uses`.
class GroupReader {
 public:
  GroupReader(const xmlNode* group, std::vector<Use>& uses) : group_(group), uses_(uses) {}

  bool read(Fault& fault) {
    if (!readName(fault)) return false;
    for (const xmlNode* c = group_->children; c != nullptr; c = c->next) {
      if (isIgnorable(c)) continue;
      if (c->type != XML_ELEMENT_NODE) {
        fault = faultAt(c, "unexpected text inside <" + nameOf(group_) + ">");
        return false;
      }
      if (!readField(c, fault)) return false;
    }
    return finishUse(group_, fault);
  }

 private:
  // <instance> carries no application; <App_IFACE> is split at its last '_'.
  bool readName(Fault& fault) {
    std::string name = nameOf(group_);
    instance_ = name == "instance";
    if (instance_) {
      interface_ = kNoInterface;
      return true;
    }
    std::size_t cut = name.rfind('_');
    if (cut == std::string::npos || !isInterfaceName(name.substr(cut + 1))) {
      fault = faultAt(group_, "unexpected element <" + name + "> (not a usage report group)");
      return false;
    }
    app_ = name.substr(0, cut);
    interface_ = name.substr(cut + 1);
    return true;
  }

  bool readField(const xmlNode* field, Fault& fault) {
    std::string name = nameOf(field), text;
    if (!fieldText(field, text, fault)) return false;
    if (name == "featureCode") {
      if (!finishUse(field, fault)) return false;
      open_ = true;
      current_ = Use{app_, text, interface_, "", 0};
      return true;
    }
    if (name == "interface" && instance_ && !open_ && !sawUse_ && !sawInterface_) {
      if (!isInterfaceName(text)) {
        fault = faultAt(field, "unknown interface name '" + text + "'");
        return false;
      }
      sawInterface_ = true;
      interface_ = text;
      return true;
    }
    if (name == "action" && open_ && !hasAction_ && !hasTime_) {
      hasAction_ = true;
      current_.action = text;
      return true;
    }
    if (name == "trackTime" && open_ && !hasTime_) {
      if (!parseTimeText(text, current_.time)) {
        fault = faultAt(field, "unreadable time '" + trimmedForMessage(text) + "'");
        return false;
      }
      hasTime_ = true;
      return true;
    }
    fault = faultAt(field, "unexpected element <" + name + "> inside <" + nameOf(group_) + ">");
    return false;
  }

  // Files the open use, which must have its time.
  bool finishUse(const xmlNode* at, Fault& fault) {
    if (!open_) return true;
    if (!hasTime_) {
      fault = faultAt(at, "a use of '" + current_.feature + "' has no <trackTime>");
      return false;
    }
    uses_.push_back(current_);
    sawUse_ = true;
    open_ = hasAction_ = hasTime_ = false;
    return true;
  }

  static std::string trimmedForMessage(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s.size() > 40 ? s.substr(0, 40) + "..." : s;
  }

  const xmlNode* group_;
  std::vector<Use>& uses_;
  bool instance_ = false, sawInterface_ = false, sawUse_ = false;
  bool open_ = false, hasAction_ = false, hasTime_ = false;
  std::string app_, interface_;
  Use current_;
};

bool readDocument(const xmlDoc* doc, std::vector<Use>& uses, Fault& fault) {
  const xmlNode* root = xmlDocGetRootElement(doc);
  if (doc->intSubset != nullptr || doc->extSubset != nullptr) {
    fault = {0, "not a usage report: it declares a document type"};
    return false;
  }
  if (root == nullptr || nameOf(root) != "UsageReport") {
    std::string name = root == nullptr ? "" : nameOf(root);
    fault = {root == nullptr ? 0 : xmlGetLineNo(root),
             "not a usage report: the root element is <" + name + ">, not <UsageReport>"};
    return false;
  }
  if (root->ns != nullptr) {
    const char* uri = reinterpret_cast<const char*>(root->ns->href);
    fault = {xmlGetLineNo(root), "not a usage report: its root element is in the namespace '" +
                                     std::string(uri != nullptr ? uri : "") + "'"};
    return false;
  }
  std::vector<Use> found;
  for (const xmlNode* c = root->children; c != nullptr; c = c->next) {
    if (isIgnorable(c)) continue;
    if (c->type != XML_ELEMENT_NODE) {
      fault = faultAt(c, "unexpected text inside <UsageReport>");
      return false;
    }
    if (!GroupReader(c, found).read(fault)) return false;
  }
  uses.insert(uses.end(), found.begin(), found.end());
  return true;
}

// Keeps the first error libxml2 reports (the later ones follow from it) and
// keeps libxml2 from printing anything.
struct ParseErrors {
  bool seen = false;
  Fault first;

  static void collect(void* self, xmlErrorPtr error) {
    auto* errors = static_cast<ParseErrors*>(self);
    if (errors->seen || error == nullptr || error->level < XML_ERR_ERROR) return;
    errors->seen = true;
    std::string message = error->message != nullptr ? error->message : "parse error";
    message = message.substr(0, message.find('\n'));  // one line; the rest shows the bytes
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    errors->first = {error->line, "malformed XML: " + message};
  }
};

void ignoreGenericError(void*, const char*, ...) {}

// Reads the whole file; a missing, unreadable or special file is a problem.
bool readFile(const std::string& path, std::string& data, std::string& problem) {
  int fd = openReportForReading(path, problem);  // shared lock until closed
  if (fd < 0) return false;
  errno = 0;
  std::unique_ptr<FILE, int (*)(FILE*)> file(fdopen(fd, "rb"), &std::fclose);
  if (!file) {
    problem = path + ": cannot open: " + errorText(errno);
    close(fd);
    return false;
  }
  struct stat info;
  if (fstat(fileno(file.get()), &info) != 0) {
    problem = path + ": cannot read: " + errorText(errno);
    return false;
  }
  if (S_ISDIR(info.st_mode)) {
    problem = path + ": cannot read: " + errorText(EISDIR);
    return false;
  }
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) data.append(buffer, n);
  if (std::ferror(file.get())) {
    problem = path + ": cannot read: " + errorText(errno != 0 ? errno : EIO);
    return false;
  }
  return true;
}

std::string located(const std::string& path, const Fault& fault) {
  return fault.line > 0 ? path + ":" + std::to_string(fault.line) + ": " + fault.what
                        : path + ": " + fault.what;
}

}  // namespace

bool readUsageReport(const std::string& path, std::vector<Use>& uses, std::string& problem) {
  std::string data;
  if (!readFile(path, data, problem)) return false;
  if (data.empty()) {
    problem = path + ": not a usage report: the file is empty";
    return false;
  }
  if (data.size() > static_cast<std::size_t>(INT32_MAX)) {
    problem = path + ": cannot read: the file is too large";
    return false;
  }
  ParseErrors errors;
  xmlSetStructuredErrorFunc(&errors, &ParseErrors::collect);
  xmlSetGenericErrorFunc(nullptr, &ignoreGenericError);
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  xmlDoc* doc = xmlReadMemory(data.data(), static_cast<int>(data.size()), path.c_str(), nullptr, options);
  Fault fault;
  bool ok = doc != nullptr && !errors.seen;
  if (!ok && !errors.seen) {
    const xmlError* last = xmlGetLastError();
    ParseErrors::collect(&errors, const_cast<xmlErrorPtr>(last));
  }
  if (!ok)
    fault = errors.seen ? errors.first : Fault{0, "malformed XML"};
  else
    ok = readDocument(doc, uses, fault);
  if (doc != nullptr) xmlFreeDoc(doc);
  xmlSetStructuredErrorFunc(nullptr, nullptr);
  xmlSetGenericErrorFunc(nullptr, nullptr);
  if (!ok) problem = located(path, fault);
  return ok;
}

}  // namespace pelko_tool
