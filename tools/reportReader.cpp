// Reading usage reports as a stream with libxml2's xmlTextReader.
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
#include <fcntl.h>
#include <libxml/xmlreader.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "report.h"
#include "reportInput.h"
#include "text.h"
#include "tool.h"

namespace pelko_tool {

const char* const kNoInterface = "none";

std::string inputName(const std::string& path) { return path == "-" ? "standard input" : path; }

namespace {

const char* const kInterfaceNames[] = {"GUI", "CLI", "SNMP", "WMI", ""};

// How long a FIFO given by name may wait for its first writer.
constexpr int kWriterWaitSeconds = 10;
// What one read asks the input for.
constexpr std::size_t kChunkBytes = std::size_t{256} * 1024;
// The progress line starts after this long and is redrawn this often.
constexpr double kProgressAfterSeconds = 1.0;
constexpr double kProgressEverySeconds = 0.25;

bool isInterfaceName(const std::string& s) {
  for (const char* name : kInterfaceNames)
    if (s == name) return true;
  return false;
}

// A problem found in the input, with the line it is on (0: none).
struct Fault {
  long line = 0;
  std::string what;
};

// The message of a fault. What it quotes from the input (names, texts, the
// parser's own words about them) is shown as the tables show names: control
// bytes as escapes, bytes that start no UTF-8 character as U+FFFD, so that no
// input can move the cursor or start an escape sequence on the terminal.
std::string located(const std::string& path, const Fault& fault) {
  std::string name = inputName(path);
  std::string what = displayText(validUtf8(fault.what));
  return fault.line > 0 ? name + ":" + std::to_string(fault.line) + ": " + what : name + ": " + what;
}

// ---- Opening the input ----------------------------------------------------------

// An input being read: its descriptor, and its size when known.
struct Input {
  int fd = -1;
  bool owned = false;
  std::uint64_t size = 0;  // 0: unknown (a stream) or empty
};

std::string typeName(mode_t mode) {
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Opens the named regular report file `path` for reading and returns its
// descriptor, or -1 with `problem` set: the one place a named report file is
// opened. What is read is a private copy of its last complete report, made
// under the file's lock, which is let go before reading starts
// (reportInput.cpp).
int openReportFile(const std::string& path, std::string& problem) {
  return openReportForReading(path, problem);
}

// Opens a FIFO given by name without waiting in open, then waits a bounded
// time for a writer to send data or to come and go; after that it is read
// like standard input.
int openFifo(const std::string& path, std::string& problem) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    problem = path + ": cannot open: " + errorText(errno);
    return -1;
  }
  pollfd waiting = {fd, POLLIN, 0};
  int ready;
  do ready = poll(&waiting, 1, kWriterWaitSeconds * 1000);
  while (ready < 0 && errno == EINTR);
  int flags = ready > 0 ? fcntl(fd, F_GETFL) : -1;
  if (ready == 0) {
    problem = path + ": cannot read: nothing was written to the FIFO within " +
              std::to_string(kWriterWaitSeconds) + " seconds";
  } else if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    problem = path + ": cannot read: " + errorText(errno);
  } else {
    return fd;
  }
  close(fd);
  return -1;
}

bool openInput(const std::string& path, Input& input, std::string& problem) {
  struct stat info;
  if (path == "-") {
    input.fd = STDIN_FILENO;
  } else if (stat(path.c_str(), &info) != 0) {
    problem = path + ": cannot open: " + errorText(errno);
    return false;
  } else if (S_ISDIR(info.st_mode)) {
    problem = path + ": cannot read: " + errorText(EISDIR);
    return false;
  } else if (S_ISFIFO(info.st_mode)) {
    input.fd = openFifo(path, problem);
  } else if (S_ISREG(info.st_mode)) {
    input.fd = openReportFile(path, problem);
  } else {
    problem = path + ": cannot read: " + typeName(info.st_mode) + ", not a usage report file";
    return false;
  }
  if (input.fd < 0) return false;
  input.owned = path != "-";
  if (fstat(input.fd, &info) != 0) {
    problem = inputName(path) + ": cannot read: " + errorText(errno);
    return false;
  }
  if (S_ISDIR(info.st_mode) || (input.owned && !S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode))) {
    problem = inputName(path) +
              ": cannot read: " + (S_ISDIR(info.st_mode) ? errorText(EISDIR) : typeName(info.st_mode));
    return false;
  }
  if (S_ISREG(info.st_mode)) input.size = static_cast<std::uint64_t>(info.st_size);
  return true;
}

// ---- What no report holds ----------------------------------------------------------

// Looks at the raw bytes before the parser does and stops at the first
// attribute or document type declaration. It knows just enough of XML to
// skip comments, processing instructions (the XML declaration among them),
// CDATA sections and end tags, where such text means nothing.
//
// It also bounds runs of comments and processing instructions. libxml2's
// reader parses ahead until the next start or end tag, and every comment,
// processing instruction and piece of text it meets on the way stays in its
// tree until the walk passes it: a run of a million comments is a million
// nodes at once. No report holds such runs (the library writes neither), so
// a run longer than kMostInRun, or with more than kMostRunBytes bytes inside
// its comments and instructions, is refused before the parser sees it.
class Screen {
 public:
  // False when the bytes hold what no report holds; `fault` says what.
  bool pass(const char* bytes, std::size_t n, Fault& fault) {
    const char* end = bytes + n;
    for (const char* p = bytes; p < end;) {
      // Text, end tags and element names make up most bytes: they are skipped
      // a run at a time.
      if (state_ == State::kText || state_ == State::kEndTag) {
        p = static_cast<const char*>(std::memchr(p, state_ == State::kText ? '<' : '>', end - p));
        if (p == nullptr) break;
        state_ = state_ == State::kText ? State::kOpen : State::kText;
        ++p;
      } else if (state_ == State::kName) {
        const char* q = p;
        while (q < end && !endsName(*q)) ++q;
        name_.append(p, std::min<std::size_t>(q - p, kNameShown - std::min(kNameShown, name_.size())));
        p = q;
        if (p < end) name(*p++);
      } else if (!step(*p++)) {
        fault = {line_ + static_cast<long>(std::count(bytes, p, '\n')), problem_};
        return false;
      }
    }
    line_ += static_cast<long>(std::count(bytes, end, '\n'));
    return true;
  }

 private:
  enum class State { kText, kOpen, kBang, kComment, kCdata, kInstruction, kEndTag, kName, kAfterName };

  // The part of an element name a message shows.
  static constexpr std::size_t kNameShown = 64;
  // The most comments and processing instructions between two tags, and the
  // most bytes inside them.
  static constexpr long kMostInRun = 1000;
  static constexpr std::size_t kMostRunBytes = std::size_t{1} << 20;

  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool endsName(char c) { return isSpace(c) || c == '>' || c == '/'; }

  // Waits for `close` after skipped text, looking at the last bytes seen.
  bool skipUntil(char c, std::string_view close) {
    if (state_ != State::kCdata && ++runBytes_ > kMostRunBytes) return tooLongARun();
    if (tail_.size() == close.size()) tail_.erase(0, 1);
    tail_ += c;
    if (tail_ == close) enter(State::kText);
    return true;
  }

  // After "<!": a comment, a CDATA section or a declaration.
  bool bang(char c) {
    static const char kComment[] = "--", kCdata[] = "[CDATA[";
    mark_ += c;
    if (mark_ == kComment) return enterRun(State::kComment);
    if (mark_ == kCdata) return enter(State::kCdata);
    if (std::strncmp(kComment, mark_.c_str(), mark_.size()) == 0 ||
        std::strncmp(kCdata, mark_.c_str(), mark_.size()) == 0)
      return true;
    if (mark_[0] != 'D') return enter(State::kText);  // malformed: the parser says so
    problem_ = "not a usage report: it declares a document type";
    return false;
  }

  bool enter(State s) {
    state_ = s;
    tail_.clear();
    return true;
  }

  // A comment or a processing instruction begins: one more in the run.
  bool enterRun(State s) { return ++inRun_ > kMostInRun ? tooLongARun() : enter(s); }

  // A start or an end tag ends the run.
  void endRun() { inRun_ = 0, runBytes_ = 0; }

  bool tooLongARun() {
    problem_ = "not a usage report: more than " + std::to_string(kMostInRun) +
               " comments and processing instructions, or more than " + std::to_string(kMostRunBytes >> 20) +
               " MiB of them, without a tag between them";
    return false;
  }

  bool step(char c) {
    switch (state_) {
      case State::kText:  // both taken a run at a time by pass()
      case State::kEndTag:
        return true;
      case State::kOpen:
        name_.clear();
        mark_.clear();
        if (c == '!') return enter(State::kBang);
        if (c == '?') return enterRun(State::kInstruction);
        if (endsName(c) || c == '<') return enter(c == '<' ? State::kOpen : State::kText);  // malformed
        endRun();
        if (c == '/') return enter(State::kEndTag);
        state_ = State::kName;
        return name(c);
      case State::kBang:
        return bang(c);
      case State::kComment:
        return skipUntil(c, "-->");
      case State::kCdata:
        return skipUntil(c, "]]>");
      case State::kInstruction:
        return skipUntil(c, "?>");
      case State::kName:
        return name(c);
      case State::kAfterName:
        return afterName(c);
    }
    return true;
  }

  bool name(char c) {
    if (!endsName(c)) {
      if (name_.size() < kNameShown) name_ += c;
    } else {
      state_ = c == '>' ? State::kText : State::kAfterName;
    }
    return true;
  }

  bool afterName(char c) {
    if (c == '>') state_ = State::kText;
    if (isSpace(c) || c == '>' || c == '/') return true;
    problem_ = "not a usage report: element <" + name_ + "> has an attribute";
    return false;
  }

  State state_ = State::kText;
  std::string name_, mark_, tail_, problem_;
  long line_ = 1;
  long inRun_ = 0;
  std::size_t runBytes_ = 0;
};

// ---- Progress ---------------------------------------------------------------------

double secondsNow() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A line on stderr, redrawn in place, while a large input is read; only when
// stderr is a terminal, and wiped when the reading ends.
class Progress {
 public:
  Progress(const std::string& name, std::uint64_t size)
      : name_(name), size_(size), shown_(isatty(STDERR_FILENO) != 0), start_(shown_ ? secondsNow() : 0) {}

  ~Progress() {
    if (drawn_) std::fputs("\r\033[K", stderr);
  }

  void update(std::uint64_t bytes) {
    if (!shown_) return;
    double now = secondsNow();
    if (now - start_ < kProgressAfterSeconds || now - last_ < kProgressEverySeconds) return;
    last_ = now;
    drawn_ = true;
    const double mib = 1024.0 * 1024.0;
    if (size_ > 0)
      std::fprintf(stderr, "\r\033[Kpelko: reading %s: %.0f of %.0f MiB (%.0f%%)", name_.c_str(), bytes / mib,
                   size_ / mib, 100.0 * static_cast<double>(bytes) / static_cast<double>(size_));
    else
      std::fprintf(stderr, "\r\033[Kpelko: reading %s: %.0f MiB", name_.c_str(), bytes / mib);
    std::fflush(stderr);
  }

 private:
  std::string name_;
  std::uint64_t size_;
  bool shown_, drawn_ = false;
  double start_, last_ = 0;
};

// ---- The byte source the parser reads from ----------------------------------------------

// Reads the input for libxml2 through the screen, counting bytes with 64
// bits, so inputs past 4 GiB read like any other.
struct Source {
  Source(const std::string& path, const Input& input)
      : fd(input.fd), progress(inputName(path), input.size), buffer(kChunkBytes) {}

  // The xmlInputReadCallback: bytes copied into `out`, 0 at the end, -1 on a
  // fault (kept in `fault`).
  static int read(void* self, char* out, int length) {
    auto* source = static_cast<Source*>(self);
    try {  // nothing may unwind through libxml2
      return source->next(out, static_cast<std::size_t>(length));
    } catch (const std::bad_alloc&) {
      source->fault = {0, "cannot read: out of memory"};
      source->stopped = true;
      return -1;
    }
  }

  int next(char* out, std::size_t length) {
    if (stopped) return -1;
    if (begin == end && !refill()) return stopped ? -1 : 0;
    std::size_t n = std::min(length, end - begin);
    if (!screen.pass(buffer.data() + begin, n, fault)) {
      stopped = true;
      return -1;
    }
    std::memcpy(out, buffer.data() + begin, n);
    begin += n;
    total += n;
    progress.update(total);
    return static_cast<int>(n);
  }

  bool refill() {
    ssize_t n;
    do n = ::read(fd, buffer.data(), buffer.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      fault = {0, "cannot read: " + errorText(errno)};
      stopped = true;
      return false;
    }
    begin = 0;
    end = static_cast<std::size_t>(n);
    return n > 0;
  }

  int fd;
  Screen screen;
  Progress progress;
  std::vector<char> buffer;
  std::size_t begin = 0, end = 0;
  std::uint64_t total = 0;
  bool stopped = false;
  Fault fault;
};

// ---- Time texts ---------------------------------------------------------------------

// Reads time texts with a cache per local hour: mktime costs far more than
// the rest of a use, and a report holds many uses per hour. An hour is cached
// only when it is plain (no clock change inside it, not repeated, not
// skipped); other times go to mktime one by one, as parseTimeText does.
class TimeReader {
 public:
  bool read(const std::string& text, std::int64_t& out) {
    std::int64_t minuteSeconds = 0;
    if (!ctimeShape(text, minuteSeconds)) return parseTimeText(text, out);
    hour_.assign(text, 0, 14).append("00:00").append(text, 19, 5);
    auto found = hours_.find(hour_);
    if (found == hours_.end()) {
      if (hours_.size() > 100000) hours_.clear();
      std::int64_t base = 0;
      bool plain = parseTimeText(hour_, base) && plainHour(base, hourOf(text));
      found = hours_.emplace(hour_, plain ? base : kNotPlain).first;
    }
    if (found->second == kNotPlain) return parseTimeText(text, out);
    out = found->second + minuteSeconds;
    return true;
  }

 private:
  static constexpr std::int64_t kNotPlain = INT64_MIN;

  static bool digit(char c) { return c >= '0' && c <= '9'; }
  static int two(const std::string& s, std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }
  static int hourOf(const std::string& text) { return two(text, 11); }

  // "Www Mmm dd hh:mm:ss yyyy" (a final newline allowed), as the library
  // writes it; `minuteSeconds` gets mm * 60 + ss.
  static bool ctimeShape(const std::string& text, std::int64_t& minuteSeconds) {
    std::size_t n = text.size();
    if (n == 25 && text[24] == '\n') n = 24;
    if (n != 24 || text[3] != ' ' || text[7] != ' ' || (text[8] != ' ' && !digit(text[8])) ||
        !digit(text[9]) || text[10] != ' ' || text[13] != ':' || text[16] != ':' || text[19] != ' ')
      return false;
    for (std::size_t at : {11, 12, 14, 15, 17, 18, 20, 21, 22, 23})
      if (!digit(text[at])) return false;
    int minute = two(text, 14), second = two(text, 17);
    if (minute > 59 || second > 60 || hourOf(text) > 23) return false;
    minuteSeconds = minute * 60 + second;
    return true;
  }

  static bool localHour(std::int64_t t, struct tm& fields) {
    time_t value = static_cast<time_t>(t);
    return localtime_r(&value, &fields) != nullptr;
  }

  // True when local time runs through `hour` exactly once and evenly from
  // `base`: the second before belongs to another hour, as does the second
  // an hour later, and the last second of the hour reads hh:59:59.
  static bool plainHour(std::int64_t base, int hour) {
    struct tm start, last, before, after;
    return localHour(base, start) && localHour(base + 3599, last) && localHour(base - 1, before) &&
           localHour(base + 3600, after) && start.tm_hour == hour && start.tm_min == 0 && start.tm_sec == 0 &&
           last.tm_hour == hour && last.tm_min == 59 && last.tm_sec == 59 && before.tm_hour != hour &&
           after.tm_hour != hour;
  }

  std::unordered_map<std::string, std::int64_t> hours_;
  std::string hour_;  // the text of the hour being looked up
};

// ---- The report's shape --------------------------------------------------------------

bool isBlank(const char* text) {
  for (; text != nullptr && *text != '\0'; ++text)
    if (std::strchr(" \t\n\r", *text) == nullptr) return false;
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
  const char* value;
  long line;
};

// Follows the nodes of a report and hands each finished use to the sink.
class ReportWalk {
 public:
  explicit ReportWalk(const UseSink& sink) : sink_(sink) {}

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
      return n.empty ? endField(n, fault) : true;
    }
    if (n.type == XML_READER_TYPE_END_ELEMENT) return endField(n, fault);
    if (isText(n.type) && isBlank(n.value)) return true;
    return faultAt(n, "unexpected text inside <" + group_ + ">", fault);
  }

  bool inField(const Node& n, Fault& fault) {
    if (isText(n.type)) {
      if (n.value != nullptr) text_ += n.value;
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
    return true;
  }

  bool endGroup(const Node& n, Fault& fault) { return finishUse(n, fault); }

  bool endField(const Node& n, Fault& fault) {
    if (field_ == "featureCode") {
      if (!finishUse(n, fault)) return false;
      open_ = true;
      use_.app = app_;
      use_.hasApp = !instance_;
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

  // Files the open use, which must have its time.
  bool finishUse(const Node& n, Fault& fault) {
    if (!open_) return true;
    if (!hasTime_) return faultAt(n, "a use of '" + use_.feature + "' has no <trackTime>", fault);
    open_ = hasAction_ = hasTime_ = false;
    sawUse_ = true;
    if (sink_(use_)) return true;
    stoppedBySink = true;
    return false;
  }

  static std::string trimmedForMessage(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s.size() > 40 ? s.substr(0, 40) + "..." : s;
  }

  const UseSink& sink_;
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

struct ReaderFree {
  void operator()(xmlTextReader* r) const { xmlFreeTextReader(r); }
};

Node nodeOf(xmlTextReaderPtr reader) {
  const xmlChar* name = xmlTextReaderConstName(reader);  // with any prefix
  xmlNodePtr current = xmlTextReaderCurrentNode(reader);
  return {xmlTextReaderNodeType(reader),
          xmlTextReaderDepth(reader),
          xmlTextReaderIsEmptyElement(reader) == 1,
          name != nullptr ? reinterpret_cast<const char*>(name) : "",
          reinterpret_cast<const char*>(xmlTextReaderConstValue(reader)),
          current != nullptr ? xmlGetLineNo(current) : 0};
}

// The first fault of the walk: the source's (what the screen refused, a read
// error), the parser's, or the walk's own, whichever came first.
bool walk(xmlTextReaderPtr reader, Source& source, ReportWalk& report, Fault& fault) {
  Fault parser;
  xmlTextReaderSetStructuredErrorHandler(reader, &keepFirstError, &parser);
  bool sawRoot = false;
  for (;;) {
    int step = xmlTextReaderRead(reader);
    if (step < 0 || !parser.what.empty() || source.stopped) break;
    if (step == 0) return sawRoot || (fault = {0, "not a usage report: no root element"}, false);
    Node n = nodeOf(reader);
    if (n.depth == 0 && n.type == XML_READER_TYPE_ELEMENT) {
      if (xmlTextReaderConstNamespaceUri(reader) != nullptr) {
        fault = {n.line,
                 "not a usage report: its root element is in the namespace '" +
                     std::string(reinterpret_cast<const char*>(xmlTextReaderConstNamespaceUri(reader))) +
                     "'"};
        return false;
      }
      sawRoot = true;
    }
    if (!report.node(n, fault)) return false;
  }
  if (source.stopped && !source.fault.what.empty())
    fault = source.fault;
  else if (source.total == 0)
    fault = {0, "not a usage report: the file is empty"};
  else
    fault = parser.what.empty() ? Fault{0, "malformed XML"} : parser;
  return false;
}

}  // namespace

bool readUsageReport(const std::string& path, const UseSink& sink, std::string& problem) {
  problem.clear();
  Input input;
  bool opened = openInput(path, input, problem);
  struct Closer {
    Input& input;
    ~Closer() {
      if (input.owned && input.fd >= 0) close(input.fd);
    }
  } closer{input};
  if (!opened) return false;

  Source source(path, input);
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  std::unique_ptr<xmlTextReader, ReaderFree> reader(
      xmlReaderForIO(&Source::read, nullptr, &source, nullptr, nullptr, options));
  if (!reader) {
    problem = inputName(path) + ": cannot read: out of memory";
    return false;
  }
  ReportWalk report(sink);
  Fault fault;
  if (walk(reader.get(), source, report, fault)) return true;
  if (!report.stoppedBySink) problem = located(path, fault);
  return false;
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
