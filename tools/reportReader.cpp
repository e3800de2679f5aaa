// Reading usage reports as a stream with libxml2's push parser (SAX2).
//
// A report is a <UsageReport> root holding any number of bodies one after the
// other. A full-report body is a run of groups named <App_IFACE> (or
// <instance> for uses made through no interface), each holding triples of
// <featureCode>, <action> and <trackTime>. A time-window body is a run of
// <instance> elements, each with an optional <interface> and one triple. Both
// read the same way: a group's interface comes from its name or from its
// <interface> child, and every <featureCode> starts a use.
//
// The reader walks the document node by node and keeps none of it, so memory
// stays flat whatever the size of the input. Before libxml2 sees a byte, a
// small scanner refuses what no report holds and what would make the parser
// slow or unsafe: a document type declaration (so no entity is ever declared
// or expanded) and any attribute (libxml2 checks the attributes of one element
// against each other, which costs the square of their number). The parser
// touches no network.
//
// Here: the byte source that feeds the parser through the screen, and the
// parse. The screen (what no report holds, and where each use starts) is
// reportScreen.h's, opening the inputs readerInput.cpp's, the progress line
// progress.cpp's, the time texts timeReader.cpp's.
#include <libxml/parser.h>
#include <libxml/valid.h>
#include <libxml/xmlreader.h>  // its node kinds name the walk's events
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <new>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "progress.h"
#include "readerInput.h"
#include "report.h"
#include "reportScreen.h"
#include "text.h"
#include "timeReader.h"
#include "tool.h"

namespace pelko_tool {

const char* const kNoInterface = "none";

std::string inputName(const std::string& path) { return path == "-" ? "standard input" : path; }

namespace {

const char* const kInterfaceNames[] = {"GUI", "CLI", "SNMP", "WMI", ""};

bool isInterfaceName(const std::string& s) {
  for (const char* name : kInterfaceNames)
    if (s == name) return true;
  return false;
}

// The message of a fault. What it quotes from the input (names, texts, the
// parser's own words about them) is shown as the tables show names: control
// bytes as escapes, bytes that start no UTF-8 character as U+FFFD, so that no
// input can move the cursor or start an escape sequence on the terminal.
std::string located(const std::string& path, const Fault& fault) {
  std::string name = inputName(path);
  std::string what = displayText(validUtf8(fault.what));
  return fault.line > 0 ? name + ":" + std::to_string(fault.line) + ": " + what : name + ": " + what;
}

// ---- The byte source the parser reads from ----------------------------------------------

// Reads the input for libxml2 through the screen, counting bytes with 64
// bits, so inputs past 4 GiB read like any other.
struct Source {
  Source(const std::string& path, const Input& input)
      : fd(input.fd), progress(inputName(path), input.size), buffer(kReadChunkBytes) {}

  // The next bytes of the input, looked at by the screen: false at the end
  // or on a fault (then `stopped`, with `fault` set).
  bool next(std::size_t& n) {
    ssize_t got;
    do got = ::read(fd, buffer.data(), buffer.size());
    while (got < 0 && errno == EINTR);
    if (got < 0) {
      fault = {0, "cannot read: " + errorText(errno)};
      stopped = true;
      return false;
    }
    n = static_cast<std::size_t>(got);
    if (n == 0) return false;
    if (!screen.pass(buffer.data(), n, fault)) {
      stopped = true;
      return false;
    }
    total += n;
    progress.update(total);
    return true;
  }

  int fd;
  Screen screen;
  Progress progress;
  std::vector<char> buffer;
  std::uint64_t total = 0;
  bool stopped = false;
  Fault fault;
};

// ---- The report's shape --------------------------------------------------------------

bool isBlank(std::string_view text) {
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

bool isText(int type) {
  return type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
         type == XML_READER_TYPE_WHITESPACE || type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE;
}

// Nodes that may stand anywhere and mean nothing.
bool isIgnorable(int type) {
  return type == XML_READER_TYPE_COMMENT || type == XML_READER_TYPE_PROCESSING_INSTRUCTION ||
         type == XML_READER_TYPE_XML_DECLARATION;
}

// One node as the walk sees it.
struct Node {
  int type;
  int depth;
  bool empty;  // an element written as <x/>: no end node follows
  std::string_view name;
  std::string_view value;
  long line;
};

// ---- Whose use it is -----------------------------------------------------------------

// A full report names each group after one application: that of the group's
// most recent feature (or, when it is no longer registered, of another one).
// Uses of other applications' features tracked through the same interface are
// filed in the same group, so the name is the use's application only where
// it begins the use's feature code, which is the application name followed by
// the feature name. The group's name holds the application name as an XML
// name: characters a name cannot hold, and ':', as '_', with a '_' in front
// of a first character that may continue a name but not start one. The
// feature code is compared after the same change.
class AppNames {
 public:
  // True when the application `group` names (not empty) begins `code`, and
  // no longer name of a group in `groups` (those of the file) does: the code
  // "Storage ManagerLogin" filed in a group of "Storage" is more likely one of
  // "Storage Manager", when that application is in the file too, and such a
  // use is given none. The last answer is kept: a group's uses come feature
  // by feature, and a file holds few groups and codes.
  bool owns(const std::string& group, const std::string& code, const std::set<std::string>& groups) {
    if (groups.size() != knownGroups_) answers_.clear(), knownGroups_ = groups.size();
    key_.assign(group).append(1, '\0').append(code);
    auto known = answers_.find(key_);
    if (known != answers_.end()) return known->second;
    bool answer = compare(group, code);
    for (auto other = groups.begin(); answer && other != groups.end(); ++other)
      answer = other->size() <= group.size() || !compare(*other, code);
    if (answers_.size() > 100000) answers_.clear();
    answers_.emplace(key_, answer);
    return answer;
  }

 private:
  // True when `group` (not empty) is the XML-name form of a beginning of `code`.
  bool compare(const std::string& group, const std::string& code) {
    std::size_t matched = 0;
    for (std::size_t at = 0; at < code.size() && matched < group.size();) {
      std::size_t n = characterLength(code, at);
      std::string_view c(code.data() + at, n);
      std::string_view shown = c;
      if (!isNameCharacter(c, false) || c == ":")
        shown = "_";
      else if (at == 0 && !isNameCharacter(c, true))
        matched += group.compare(matched, 1, "_") == 0 ? 1 : group.size() + 1;
      if (matched > group.size() || group.compare(matched, shown.size(), shown) != 0) return false;
      matched += shown.size();
      at += n;
    }
    return !group.empty() && matched == group.size();
  }

  // The length of the UTF-8 character at `at` (libxml2 hands out valid UTF-8).
  static std::size_t characterLength(const std::string& s, std::size_t at) {
    auto lead = static_cast<unsigned char>(s[at]);
    std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    return std::min(n, s.size() - at);
  }

  // Whether the character may start an XML name (`start`) or stand in one,
  // by libxml2's own rule for names; ASCII from a table made once.
  bool isNameCharacter(std::string_view c, bool start) {
    if (c.size() == 1 && ascii_[0].empty()) fillAscii();
    if (c.size() == 1) return ascii_[start ? 0 : 1][static_cast<unsigned char>(c[0]) & 0x7F] != 0;
    std::string name = start ? std::string(c) : "a" + std::string(c);
    return xmlValidateNameValue(reinterpret_cast<const xmlChar*>(name.c_str())) == 1;
  }

  void fillAscii() {
    for (int start = 0; start < 2; ++start) {
      ascii_[start].assign(128, 0);
      for (int b = 1; b < 128; ++b) {
        char name[3] = {start == 0 ? static_cast<char>(b) : 'a', start == 0 ? '\0' : static_cast<char>(b),
                        '\0'};
        ascii_[start][b] = xmlValidateNameValue(reinterpret_cast<const xmlChar*>(name)) == 1;
      }
    }
  }

  std::vector<char> ascii_[2];                     // [0]: may start a name, [1]: may stand in one
  std::unordered_map<std::string, bool> answers_;  // by group, '\0', code
  std::size_t knownGroups_ = 0;
  std::string key_;
};

// "<offset>-<16 hex digits>": the offset of the use's <featureCode> and a
// digest of every byte before it together with the use's own texts. Appended
// reports leave both alone; a file written anew with other reports changes
// the digest of every use from the first byte that differs.
std::string useIdentity(std::uint64_t offset, const PrefixDigest& before, const Use& u) {
  std::string bytes(reinterpret_cast<const char*>(&before), sizeof before);
  for (const std::string* s : {&u.feature, &u.action, &u.timeText}) bytes.append(*s).push_back('\0');
  std::uint64_t h = XXH3_64bits(bytes.data(), bytes.size());
  char text[48];
  char* end = std::to_chars(text, text + 24, offset).ptr;
  *end++ = '-';
  static const char kHex[] = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) *end++ = kHex[(h >> shift) & 0xF];
  return std::string(text, end);
}

// Follows the nodes of a report and hands each finished use to the sink.
class ReportWalk {
 public:
  // `groups` gathers the application names of the groups read; an earlier
  // read of the same input may have filled it.
  // `describe`: work out each use's application and identity (a read that
  // only checks the input needs neither).
  ReportWalk(const UseSink& sink, std::deque<UseStart>& starts, std::set<std::string>& groups, bool describe)
      : sink_(sink), starts_(starts), groups_(groups), describe_(describe) {}

  // False on a fault (set) or when the sink stopped (`stoppedBySink`).
  bool node(const Node& n, Fault& fault) {
    if (isIgnorable(n.type)) return true;
    if (n.type == XML_READER_TYPE_DOCUMENT_TYPE)
      return faultAt(n, "not a usage report: it declares a document type", fault);
    switch (n.depth) {
      case 0:
        return n.type == XML_READER_TYPE_ELEMENT ? root(n, fault) : true;
      case 1:
        return inRoot(n, fault);
      case 2:
        return inGroup(n, fault);
      default:
        return inField(n, fault);
    }
  }

  bool stoppedBySink = false;

 private:
  bool faultAt(const Node& n, const std::string& what, Fault& fault) {
    fault = {n.line, what};
    return false;
  }

  bool root(const Node& n, Fault& fault) {
    if (n.name != "UsageReport")
      return faultAt(
          n, "not a usage report: the root element is <" + std::string(n.name) + ">, not <UsageReport>",
          fault);
    return true;
  }

  bool inRoot(const Node& n, Fault& fault) {
    if (n.type == XML_READER_TYPE_ELEMENT) {
      if (!beginGroup(n, fault)) return false;
      return n.empty ? endGroup(n, fault) : true;
    }
    if (n.type == XML_READER_TYPE_END_ELEMENT) return endGroup(n, fault);
    if (isText(n.type) && isBlank(n.value)) return true;
    return faultAt(n, "unexpected text inside <UsageReport>", fault);
  }

  bool inGroup(const Node& n, Fault& fault) {
    if (n.type == XML_READER_TYPE_ELEMENT) {
      field_.assign(n.name);
      text_.clear();
      if (field_ == "featureCode" && !takeStart(n, fault)) return false;
      return n.empty ? endField(n, fault) : true;
    }
    if (n.type == XML_READER_TYPE_END_ELEMENT) return endField(n, fault);
    if (isText(n.type) && isBlank(n.value)) return true;
    return faultAt(n, "unexpected text inside <" + group_ + ">", fault);
  }

  bool inField(const Node& n, Fault& fault) {
    if (isText(n.type)) {
      text_ += n.value;
      return true;
    }
    return faultAt(n, "unexpected content inside <" + field_ + ">", fault);
  }

  // <instance> carries no application; <App_IFACE> is split at its last '_'.
  bool beginGroup(const Node& n, Fault& fault) {
    group_.assign(n.name);
    instance_ = group_ == "instance";
    sawInterface_ = sawUse_ = open_ = hasAction_ = hasTime_ = false;
    app_.clear();
    if (instance_) {
      interface_ = kNoInterface;
      return true;
    }
    std::size_t cut = group_.rfind('_');
    if (cut == std::string::npos || !isInterfaceName(group_.substr(cut + 1)))
      return faultAt(n, "unexpected element <" + group_ + "> (not a usage report group)", fault);
    app_ = group_.substr(0, cut);
    interface_ = group_.substr(cut + 1);
    if (!app_.empty()) groups_.insert(app_);
    return true;
  }

  bool endGroup(const Node& n, Fault& fault) { return finishUse(n, fault); }

  bool endField(const Node& n, Fault& fault) {
    if (field_ == "featureCode") {
      if (!finishUse(n, fault)) return false;
      open_ = true;
      use_.app = app_;
      use_.hasApp = !instance_ && describe_ && names_.owns(app_, text_, groups_);
      use_.feature = text_;
      use_.interface = interface_;
      use_.action.clear();
      return true;
    }
    if (field_ == "interface" && instance_ && !open_ && !sawUse_ && !sawInterface_) {
      if (!isInterfaceName(text_)) return faultAt(n, "unknown interface name '" + text_ + "'", fault);
      sawInterface_ = true;
      interface_ = text_;
      return true;
    }
    if (field_ == "action" && open_ && !hasAction_ && !hasTime_) {
      hasAction_ = true;
      use_.action = text_;
      return true;
    }
    if (field_ == "trackTime" && open_ && !hasTime_) {
      if (!times_.read(text_, use_.time))
        return faultAt(n, "unreadable time '" + trimmedForMessage(text_) + "'", fault);
      use_.timeText.assign(text_, 0, text_.size() - (!text_.empty() && text_.back() == '\n' ? 1 : 0));
      hasTime_ = true;
      return true;
    }
    return faultAt(n, "unexpected element <" + field_ + "> inside <" + group_ + ">", fault);
  }

  // Every <featureCode> the parser reports is the next one the screen saw.
  bool takeStart(const Node& n, Fault& fault) {
    if (starts_.empty()) return faultAt(n, "cannot tell where a use starts", fault);
    start_ = starts_.front();
    starts_.pop_front();
    return true;
  }

  // Files the open use, which must have its time.
  bool finishUse(const Node& n, Fault& fault) {
    if (!open_) return true;
    if (!hasTime_) return faultAt(n, "a use of '" + use_.feature + "' has no <trackTime>", fault);
    open_ = hasAction_ = hasTime_ = false;
    sawUse_ = true;
    use_.offset = start_.offset;
    if (describe_) use_.id = useIdentity(start_.offset, start_.digest, use_);
    if (sink_(use_)) return true;
    stoppedBySink = true;
    return false;
  }

  static std::string trimmedForMessage(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s.size() > 40 ? s.substr(0, 40) + "..." : s;
  }

  const UseSink& sink_;
  std::deque<UseStart>& starts_;
  std::set<std::string>& groups_;
  bool describe_;
  UseStart start_{};
  AppNames names_;
  TimeReader times_;
  std::string group_, field_, text_, app_, interface_;
  bool instance_ = false, sawInterface_ = false, sawUse_ = false;
  bool open_ = false, hasAction_ = false, hasTime_ = false;
  Use use_;
};

// Keeps the first error libxml2 reports (the later ones follow from it).
void keepFirstError(void* self, xmlErrorPtr error) {
  auto* first = static_cast<Fault*>(self);
  if (!first->what.empty() || error == nullptr || error->level < XML_ERR_ERROR) return;
  try {  // nothing may unwind through libxml2
    std::string message = error->message != nullptr ? error->message : "parse error";
    message = message.substr(0, message.find('\n'));  // one line; the rest shows the bytes
    while (!message.empty() && message.back() == ' ') message.pop_back();
    *first = {error->line, "malformed XML: " + message};
  } catch (const std::bad_alloc&) {
    *first = {error->line, "malformed XML"};
  }
}

// The push parser's side of a read: libxml2 calls these with the Parse as its
// user data, and they turn its events into the nodes the walk follows.
struct Parse {
  Parse(Source& s, ReportWalk& r) : source(s), report(r) {}

  Source& source;
  ReportWalk& report;
  xmlParserCtxtPtr context = nullptr;
  Fault fault, parser;
  bool stopped = false, sawRoot = false, outOfMemory = false;
  int depth = 0;
  std::string name;

  long line() const { return context != nullptr && context->input != nullptr ? context->input->line : 0; }

  // Hands a node to the walk; a fault (or the sink's stop) stops the parser.
  // Nothing goes on after the parser's first error, which it may report just
  // before the event it belongs to.
  void node(int type, std::string_view name, std::string_view value) {
    if (stopped) return;
    if (!parser.what.empty()) return stop();
    bool going = false;
    try {  // nothing may unwind through libxml2: it is thrown again once the parser is out of the way
      going = report.node({type, depth, false, name, value, line()}, fault);
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
    }
    if (!going) stop();
  }

  void stop() {
    stopped = true;
    xmlStopParser(context);
  }

  static Parse& of(void* self) { return *static_cast<Parse*>(self); }

  static void start(void* self, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri, int,
                    const xmlChar**, int, int, const xmlChar**) {
    Parse& p = of(self);
    if (p.stopped || !p.parser.what.empty()) return p.stop();
    const char* localName = reinterpret_cast<const char*>(local);
    std::string_view name = localName;
    if (prefix != nullptr) {  // the name with its prefix, as the file has it
      p.name.assign(reinterpret_cast<const char*>(prefix)).append(":").append(localName);
      name = p.name;
    }
    if (p.depth == 0) {
      if (uri != nullptr) {
        p.fault = {p.line(), "not a usage report: its root element is in the namespace '" +
                                 std::string(reinterpret_cast<const char*>(uri)) + "'"};
        return p.stop();
      }
      p.sawRoot = true;
    }
    p.node(XML_READER_TYPE_ELEMENT, name, {});
    ++p.depth;
  }

  static void end(void* self, const xmlChar*, const xmlChar*, const xmlChar*) {
    Parse& p = of(self);
    --p.depth;
    p.node(XML_READER_TYPE_END_ELEMENT, {}, {});
  }

  static void text(void* self, const xmlChar* bytes, int n) {
    of(self).node(XML_READER_TYPE_TEXT, {},
                  {reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n)});
  }

  static void subset(void* self, const xmlChar*, const xmlChar*, const xmlChar*) {
    Parse& p = of(self);
    p.fault = {p.line(), "not a usage report: it declares a document type"};
    p.stop();
  }

  static void error(void* self, xmlErrorPtr e) { keepFirstError(&of(self).parser, e); }
};

xmlSAXHandler handlers() {
  xmlSAXHandler h{};
  h.initialized = XML_SAX2_MAGIC;
  h.startElementNs = &Parse::start;
  h.endElementNs = &Parse::end;
  h.characters = &Parse::text;
  h.cdataBlock = &Parse::text;
  h.ignorableWhitespace = &Parse::text;
  h.internalSubset = &Parse::subset;
  h.serror = &Parse::error;
  return h;
}

struct ContextFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

// Feeds the input to libxml2's push parser, as the screen lets it through.
// The first fault of the read: the walk's, the source's (what the screen
// refused, a read error) or the parser's, whichever came first.
bool walk(Source& source, ReportWalk& report, Fault& fault) {
  Parse parse(source, report);
  xmlSAXHandler h = handlers();
  std::unique_ptr<xmlParserCtxt, ContextFree> context(
      xmlCreatePushParserCtxt(&h, &parse, nullptr, 0, nullptr));
  if (!context) throw std::bad_alloc();
  parse.context = context.get();
  xmlCtxtUseOptions(context.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  std::size_t n = 0;
  bool more = true;
  while (more && !parse.stopped && parse.parser.what.empty()) {
    more = source.next(n);
    if (source.stopped) break;
    xmlParseChunk(context.get(), source.buffer.data(), more ? static_cast<int>(n) : 0, more ? 0 : 1);
  }
  if (parse.outOfMemory) throw std::bad_alloc();
  if (!parse.fault.what.empty())
    fault = parse.fault;
  else if (report.stoppedBySink)
    fault = {};
  else if (source.stopped)
    fault = source.fault;
  else if (source.total == 0)
    fault = {0, "not a usage report: the file is empty"};
  else if (!parse.parser.what.empty())
    fault = parse.parser;
  else if (!parse.sawRoot)
    fault = {0, "not a usage report: no root element"};
  else if (context->wellFormed == 0)
    fault = {0, "malformed XML"};
  else
    return true;
  return false;
}

}  // namespace

namespace {

// One read of an open input from its first byte; `marks` (when given) asks
// for the digest at its cursor and learns where the root element ends.
bool readOnce(const std::string& path, const Input& input, const UseSink* sink, InputMarks* marks,
              std::set<std::string>& groups, std::string& problem) {
  static const UseSink kNoSink = [](const Use&) { return true; };
  Source source(path, input);
  if (marks != nullptr && marks->hasCursor) source.screen.digestAt(marks->cursor);
  ReportWalk report(sink != nullptr ? *sink : kNoSink, source.screen.starts, groups, sink != nullptr);
  Fault fault;
  if (!walk(source, report, fault)) {
    if (!report.stoppedBySink) problem = located(path, fault);
    return false;
  }
  if (marks != nullptr) {
    const Screen& screen = source.screen;
    marks->cursorHolds = marks->hasCursor && screen.checked && screen.checkDigest == marks->cursorDigest;
    marks->end = screen.rootEnd;
    marks->endDigest = screen.rootEndDigest;
  }
  return true;
}

}  // namespace

bool readUsageReport(const std::string& path, const UseSink& sink, std::string& problem) {
  problem.clear();
  OpenInput opened;
  std::set<std::string> groups;
  return openInput(path, opened.input, problem) &&
         readOnce(path, opened.input, &sink, nullptr, groups, problem);
}

bool readWholeUsageReport(const std::string& path, const UseSink& sink, InputMarks& marks,
                          std::string& problem) {
  problem.clear();
  OpenInput opened;
  if (!openInput(path, opened.input, problem)) return false;
  struct stat info;
  bool regular = fstat(opened.input.fd, &info) == 0 && S_ISREG(info.st_mode);
  if (!regular && !keepStream(path, opened.input, problem)) return false;
  std::set<std::string> groups;
  if (!readOnce(path, opened.input, nullptr, &marks, groups, problem)) return false;
  if (lseek(opened.input.fd, 0, SEEK_SET) != 0) {
    problem = inputName(path) + ": cannot read it again: " + errorText(errno);
    return false;
  }
  return readOnce(path, opened.input, &sink, nullptr, groups, problem);
}

bool readUsageReport(const std::string& path, std::vector<Use>& uses, std::string& problem) {
  std::vector<Use> found;
  if (!readUsageReport(
          path,
          [&found](const Use& u) {
            found.push_back(u);
            return true;
          },
          problem))
    return false;
  uses.insert(uses.end(), found.begin(), found.end());
  return true;
}

}  // namespace pelko_tool
