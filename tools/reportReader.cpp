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
// Opening the inputs is readerInput.cpp's, the progress line progress.cpp's,
// the time texts timeReader.cpp's.
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/valid.h>
#include <libxml/xmlreader.h>  // its node kinds name the walk's events
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "progress.h"
#include "readerInput.h"
#include "report.h"
#include "reportInput.h"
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

// ---- What no report holds, and where each use starts -----------------------------------

// The line ends among the bytes from `p` to `end`. std::count widens each
// byte's match to a 64-bit sum; counting blocks of up to 255 bytes into one
// byte each lets the compiler compare and add 16 or more bytes at a time,
// which makes the count several times faster on every byte a read looks at.
long lineEnds(const char* p, const char* end) {
  long lines = 0;
  while (p < end) {
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(end - p), 255);
    unsigned char block = 0;
    for (std::size_t i = 0; i < n; ++i) block = static_cast<unsigned char>(block + (p[i] == '\n'));
    lines += block;
    p += n;
  }
  return lines;
}

// A running digest of the input's bytes from its first one.
class Digest {
 public:
  Digest() : state_(XXH3_createState()) {
    if (state_ == nullptr || saved_ == nullptr || XXH3_128bits_reset(state_.get()) != XXH_OK)
      throw std::bad_alloc();
  }
  void add(const char* bytes, std::size_t n) { XXH3_128bits_update(state_.get(), bytes, n); }
  PrefixDigest now() const { return fromHash(XXH3_128bits_digest(state_.get())); }
  Digest(const Digest& other) : Digest() { assign(other); }
  Digest& operator=(const Digest& other) {
    assign(other);
    return *this;
  }
  void assign(const Digest& other) { XXH3_copyState(state_.get(), other.state_.get()); }
  // The digest as it stood when save() was called last.
  void save() { XXH3_copyState(saved_.get(), state_.get()); }
  PrefixDigest saved() const { return fromHash(XXH3_128bits_digest(saved_.get())); }

 private:
  struct Free {
    void operator()(XXH3_state_t* s) const { XXH3_freeState(s); }
  };
  static PrefixDigest fromHash(XXH128_hash_t h) { return {h.high64, h.low64}; }
  std::unique_ptr<XXH3_state_t, Free> state_, saved_{XXH3_createState()};
};

// The bytes that end an element name in a tag, as a table for the loop over
// element names.
struct NameEnds {
  bool byte[256] = {};
  constexpr NameEnds() {
    for (unsigned char c : {' ', '\t', '\n', '\r', '>', '/'}) byte[c] = true;
  }
  constexpr bool operator[](char c) const { return byte[static_cast<unsigned char>(c)]; }
};
constexpr NameEnds kEndsName;

// The bytes after '<' that start no element name: what open() takes one by
// one.
struct OpensNoName {
  bool byte[256] = {};
  constexpr OpensNoName() {
    for (unsigned char c : {' ', '\t', '\n', '\r', '>', '/', '<', '!', '?'}) byte[c] = true;
  }
  constexpr bool operator[](char c) const { return byte[static_cast<unsigned char>(c)]; }
};
constexpr OpensNoName kOpensNoName;

// The first byte `c` at or after `p` and before `end`, or null. The runs
// between tags are short, where a call to memchr costs more than the search
// itself: their first bytes are compared 16 at a time here.
const char* findByte(const char* p, const char* end, char c) {
#ifdef __SSE2__
  const __m128i wanted = _mm_set1_epi8(c);
  for (int block = 0; block < 4 && end - p >= 16; ++block, p += 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    auto found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, wanted)));
    if (found != 0) return p + __builtin_ctz(found);
  }
#endif
  return static_cast<const char*>(std::memchr(p, c, static_cast<std::size_t>(end - p)));
}

// Where one use begins in the input, and the digest of every byte before it
// up to the end of its <featureCode> start tag.
struct UseStart {
  std::uint64_t offset;
  PrefixDigest digest;
};

// Where a part of a large input may start: the '<' of a child of the root
// element, with the line it is on and the digest of the bytes before it.
struct Cut {
  std::uint64_t offset = 0;
  long line = 1;
  Digest before;
};

// Looks at the raw bytes before the parser does and stops at the first
// attribute or document type declaration. It knows just enough of XML to
// skip comments, processing instructions (the XML declaration among them),
// CDATA sections and end tags, where such text means nothing. On the way it
// notes where each <featureCode> starts and where the root element's end tag
// stands, with the digest of the bytes before each (Digest): what a use's
// identity and an export cursor are made of.
class Screen {
 public:
  // False when the bytes hold what no report holds; `fault` says what. The
  // bytes follow those of the call before.
  bool pass(const char* bytes, std::size_t n, Fault& fault) {
    piece_ = bytes;
    pieceStart_ = position_;
    const char* end = bytes + n;
    for (const char* p = bytes; p < end;) {
      // Text, end tags and element names make up most bytes: they are skipped
      // a run at a time, and a tag that starts a name goes straight to it.
      if (state_ == State::kText || state_ == State::kEndTag) {
        const char* q = findByte(p, end, state_ == State::kText ? '<' : '>');
        if (q == nullptr) break;
        at(bytes, q);
        if (state_ == State::kText) tagOpened();
        state_ = state_ == State::kText ? State::kOpen : State::kText;
        p = q + 1;
        if (state_ == State::kOpen && p < end && (*p == '/' || !kOpensNoName[*p])) {
          at(bytes, p);
          if (*p == '/') {
            open(*p++);  // an end tag: its name is skipped with the run up to '>'
          } else {
            openName();
          }
        }
      } else if (state_ == State::kName) {
        const char* q = p;
        while (q < end && !kEndsName[*q]) ++q;
        addToName(p, static_cast<std::size_t>(q - p));
        p = q;
        if (p < end) {
          at(bytes, p);
          name(*p++);
        }
      } else {
        at(bytes, p);
        if (!step(*p++)) {
          fault = {line_ + lineEnds(bytes, p), problem_};
          return false;
        }
      }
    }
    position_ = pieceStart_ + n;
    // A tag of the root's children whose kind the next bytes tell: the digest
    // before it is kept, since these bytes go now.
    if (topTagPending_) hashTo(tagStart_), digest_.save(), savedTop_ = true;
    hashTo(position_);
    line_ += lineEnds(bytes, end);
    return true;
  }

  // Where the uses seen so far but not yet taken begin, oldest first.
  std::deque<UseStart> starts;

  // The offset of the root element's end tag and the digest of every byte
  // before it; set once the end tag is seen.
  bool sawRootEnd = false;
  std::uint64_t rootEnd = 0;
  PrefixDigest rootEndDigest;

  // Asks for the digest of the bytes before `offset` (checkDigest), taken
  // when the input gets there; `checked` tells that it has.
  void digestAt(std::uint64_t offset) {
    checkOffset_ = offset;
    checking_ = true;
  }
  bool checked = false;
  PrefixDigest checkDigest;

  // With `cuts` (which holds the cut at the input's start), the screen notes
  // where parts of the input may start, at least `cutEvery` bytes apart, and
  // nothing of the uses.
  std::vector<Cut>* cuts = nullptr;
  std::uint64_t cutEvery = 0;

  // False when no digest is wanted (a read that only checks a part of the
  // input): the bytes are not fed to it, and every digest noted is zero.
  bool digesting = true;

  // Starts a part of the input at `cut`, inside the root element.
  void startAt(const Cut& cut) {
    position_ = hashed_ = cut.offset;
    digest_.assign(cut.before);
    line_ = cut.line;
    depth_ = 1;
    sawRootOpen = true;
  }

  // Where the root element's start tag ends; set once it is seen.
  bool sawRootOpen = false;
  std::uint64_t rootOpen = 0;

  // Goes on at `offset` as if every byte before it had been seen: `before`
  // is the digest of them, `lines` the number of their line ends. Only for a
  // jump from the end of the root's start tag to the start of a child of it.
  void jump(std::uint64_t offset, const Digest& before, long lines) {
    position_ = hashed_ = offset;
    digest_.assign(before);
    line_ += lines;
  }

 private:
  enum class State { kText, kOpen, kBang, kComment, kCdata, kInstruction, kEndTag, kName, kAfterName };

  // The part of an element name a message shows.
  static constexpr std::size_t kNameShown = 64;
  std::string shownName() const { return std::string(name_, nameSize_); }
  void addToName(const char* p, std::size_t n) {
    n = std::min(n, kNameShown - nameSize_);
    std::memcpy(name_ + nameSize_, p, n);
    nameSize_ += n;
  }
  bool isFeatureCode() const {
    return nameSize_ == sizeof kFeatureCode - 1 && std::memcmp(name_, kFeatureCode, nameSize_) == 0;
  }
  static constexpr const char kFeatureCode[] = "featureCode";

  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool endsName(char c) { return isSpace(c) || c == '>' || c == '/'; }

  // The offset of the byte p of the current piece.
  void at(const char* bytes, const char* p) { here_ = pieceStart_ + static_cast<std::uint64_t>(p - bytes); }

  // Feeds the digest the bytes of the current piece up to `offset`, taking
  // the digest asked for by digestAt on the way.
  void hashTo(std::uint64_t offset) {
    if (!digesting) return;
    if (checking_ && checkOffset_ >= hashed_ && checkOffset_ <= offset) {
      digest_.add(piece_ + (hashed_ - pieceStart_), checkOffset_ - hashed_);
      hashed_ = checkOffset_;
      checkDigest = digest_.now();
      checked = true;
      checking_ = false;
    }
    digest_.add(piece_ + (hashed_ - pieceStart_), offset - hashed_);
    hashed_ = offset;
  }

  // A '<' at here_. The digest before a tag of the root's children is taken
  // only when it is wanted (a cut, the root's end tag, the end of a piece):
  // most are the start tags of groups and uses, and feeding the digest a few
  // hundred bytes at a time costs more than the bytes themselves.
  void tagOpened() {
    tagStart_ = here_;
    if (depth_ != 1) return;
    topTagPending_ = true;
    savedTop_ = false;
    if (cuts != nullptr && here_ >= cuts->back().offset + cutEvery) {
      hashTo(here_);
      long line = line_ + lineEnds(piece_, piece_ + (here_ - pieceStart_));
      cuts->push_back({here_, line, digest_});
    }
  }

  // The kind of the tag that opened at tagStart_ is known.
  void tagKnown(bool endTag) {
    if (endTag && depth_ == 1 && topTagPending_) {
      sawRootEnd = true;
      rootEnd = tagStart_;
      if (!savedTop_) hashTo(tagStart_);
      rootEndDigest = !digesting ? PrefixDigest{} : savedTop_ ? digest_.saved() : digest_.now();
    }
    topTagPending_ = false;
    if (endTag && depth_ > 0) --depth_;
  }

  // A start tag ends at here_ ('>'); `empty` when it was written <x/>.
  void startTagEnded(bool empty) {
    if (!empty && depth_ == 0 && !sawRootOpen) sawRootOpen = true, rootOpen = here_ + 1;
    if (!empty) ++depth_;
    if (cuts == nullptr && isFeatureCode()) {
      hashTo(here_ + 1);
      starts.push_back({tagStart_, digesting ? digest_.now() : PrefixDigest{}});
    }
  }

  // Waits for `close` after skipped text, looking at the last bytes seen.
  bool skipUntil(char c, std::string_view close) {
    if (tail_.size() == close.size()) tail_.erase(0, 1);
    tail_ += c;
    if (tail_ == close) enter(State::kText);
    return true;
  }

  // After "<!": a comment, a CDATA section or a declaration.
  bool bang(char c) {
    static const char kComment[] = "--", kCdata[] = "[CDATA[";
    mark_ += c;
    if (mark_ == kComment) return enter(State::kComment);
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

  bool step(char c) {
    switch (state_) {
      case State::kText:  // both taken a run at a time by pass()
      case State::kEndTag:
        return true;
      case State::kOpen:
        return open(c);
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

  // The byte after '<'.
  bool open(char c) {
    nameSize_ = 0;
    mark_.clear();
    empty_ = false;
    tagKnown(c == '/');
    if (c == '!') return enter(State::kBang);
    if (c == '?') return enter(State::kInstruction);
    if (c == '/') return enter(State::kEndTag);
    if (endsName(c) || c == '<') {  // malformed: the parser says so
      if (c == '<') tagOpened();
      return enter(c == '<' ? State::kOpen : State::kText);
    }
    state_ = State::kName;
    return name(c);
  }

  // What open() does for a byte that starts a name (one kOpensNoName does
  // not hold), at here_: the name's bytes are taken by pass().
  void openName() {
    nameSize_ = 0;
    mark_.clear();
    empty_ = false;
    tagKnown(false);
    state_ = State::kName;
  }

  bool name(char c) {
    if (!endsName(c)) {
      if (nameSize_ < kNameShown) name_[nameSize_++] = c;
    } else if (c == '>') {
      state_ = State::kText;
      startTagEnded(false);
    } else {
      state_ = State::kAfterName;
      empty_ = c == '/';
    }
    return true;
  }

  bool afterName(char c) {
    if (c == '>') {
      state_ = State::kText;
      startTagEnded(empty_);
      return true;
    }
    empty_ = c == '/';
    if (isSpace(c) || c == '/') return true;
    problem_ = "not a usage report: element <" + shownName() + "> has an attribute";
    return false;
  }

  State state_ = State::kText;
  char name_[kNameShown] = {};
  std::size_t nameSize_ = 0;
  std::string mark_, tail_, problem_;
  long line_ = 1;
  bool empty_ = false;
  std::uint64_t position_ = 0, pieceStart_ = 0, here_ = 0, tagStart_ = 0, hashed_ = 0;
  const char* piece_ = nullptr;
  int depth_ = 0;
  bool topTagPending_ = false, savedTop_ = false;
  bool checking_ = false;
  std::uint64_t checkOffset_ = 0;
  Digest digest_;
};

// ---- The byte source the parser reads from ----------------------------------------------

// The part of an input that a read leaves out: from the end of the root's
// start tag up to a cursor whose bytes before it are those a whole read
// already found to be a report. `base` is where the input starts in its file.
struct Skip {
  std::uint64_t from = 0, to = 0;
  off_t base = 0;
  Digest before;  // of the bytes before `to`
  long lines = 0;
};

// One part of a large input read by itself: from a cut to the next one (or
// the end), in an input that starts at `base` in its file.
struct Part {
  const Cut* from = nullptr;
  std::uint64_t to = UINT64_MAX;
  off_t base = 0;
  bool first = false, last = false;
};

// Reads the input for libxml2 through the screen, counting bytes with 64
// bits, so inputs past 4 GiB read like any other.
struct Source {
  Source(const std::string& path, const Input& input, const Part* p = nullptr)
      : fd(input.fd), progress(inputName(path), input.size, p == nullptr), buffer(kReadChunkBytes) {
    if (p != nullptr) readPart(*p);
  }

  // The next bytes of the input, looked at by the screen: false at the end
  // or on a fault (then `stopped`, with `fault` set).
  bool next(std::size_t& n) {
    if (skip != nullptr && total == skip->from && !jumped && !jump()) return false;
    std::uint64_t want = std::min<std::uint64_t>(buffer.size(), limit - total);
    if (skip != nullptr && !jumped) want = std::min<std::uint64_t>(want, skip->from - total);
    ssize_t got = 0;
    do
      got = part != nullptr ? pread(fd, buffer.data(), want, part->base + static_cast<off_t>(total))
                            : ::read(fd, buffer.data(), want);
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

  // From the end of the root's start tag to the cursor, which the bytes
  // before the cursor have been checked to match.
  bool jump() {
    jumped = true;
    off_t to = skip->base + static_cast<off_t>(skip->to);
    if (lseek(fd, to, SEEK_SET) != to) {
      fault = {0, "cannot read: " + errorText(errno)};
      stopped = true;
      return false;
    }
    screen.jump(skip->to, skip->before, skip->lines);
    total = skip->to;
    return true;
  }

  // The lines libxml2 did not see, for its line numbers.
  long skippedLines() const {
    return (jumped ? skip->lines : 0) + (part != nullptr ? part->from->line - 1 : 0);
  }

  // Reads one part of the input (at `from`, up to `limit`), in a document of
  // its own: the parser gets `prefix` before the part's bytes and `suffix`
  // after them, the root element's tags where the part lacks them.
  void readPart(const Part& p) {
    part = &p;
    if (!p.first) screen.startAt(*p.from);
    total = p.from->offset;
    limit = p.to;
  }

  int fd;
  const Skip* skip = nullptr;
  const Part* part = nullptr;
  std::uint64_t limit = UINT64_MAX;
  bool jumped = false;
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
  // only checks the input needs neither). `times` reads the time texts; its
  // cache of hours may outlive the walk, so that the parts of a large input
  // read on one thread share it.
  ReportWalk(const UseSink& sink, std::deque<UseStart>& starts, std::set<std::string>& groups, bool describe,
             TimeReader& times)
      : sink_(sink), starts_(starts), groups_(groups), describe_(describe), times_(times) {}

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
  TimeReader& times_;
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

  long line() const {
    long seen = context != nullptr && context->input != nullptr ? context->input->line : 0;
    return seen + source.skippedLines();
  }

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

  static void error(void* self, xmlErrorPtr e) {
    Parse& p = of(self);
    bool first = p.parser.what.empty();
    keepFirstError(&p.parser, e);
    if (first && !p.parser.what.empty() && p.parser.line > 0) p.parser.line += p.source.skippedLines();
  }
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
  static const char kRootOpen[] = "<UsageReport>", kRootClose[] = "</UsageReport>";
  const Part* part = source.part;
  if (part != nullptr && !part->first) xmlParseChunk(context.get(), kRootOpen, sizeof kRootOpen - 1, 0);
  std::size_t n = 0;
  bool more = true;
  while (more && !parse.stopped && parse.parser.what.empty()) {
    more = source.next(n);
    if (source.stopped) break;
    if (!more && part != nullptr && !part->last)
      xmlParseChunk(context.get(), kRootClose, sizeof kRootClose - 1, 0);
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
              const Skip* skip, std::set<std::string>& groups, std::string& problem) {
  static const UseSink kNoSink = [](const Use&) { return true; };
  Source source(path, input);
  source.skip = skip;
  if (marks != nullptr && marks->hasCursor && skip == nullptr) source.screen.digestAt(marks->cursor);
  TimeReader times;
  ReportWalk report(sink != nullptr ? *sink : kNoSink, source.screen.starts, groups, sink != nullptr, times);
  Fault fault;
  if (!walk(source, report, fault)) {
    if (!report.stoppedBySink) problem = located(path, fault);
    return false;
  }
  if (marks != nullptr) {
    const Screen& screen = source.screen;
    marks->cursorHolds =
        skip != nullptr || (marks->hasCursor && screen.checked && screen.checkDigest == marks->cursorDigest);
    marks->end = screen.rootEnd;
    marks->endDigest = screen.rootEndDigest;
    marks->open = screen.rootOpen;
  }
  return true;
}

// True when the bytes of the input before the cursor of `marks` are those it
// was taken of, so that a read may leave out the part between the end of the
// root's start tag and the cursor (filled into `skip`). Hashing those bytes
// costs far less than parsing them twice.
bool coveredPart(int fd, off_t base, const InputMarks& marks, Skip& skip) {
  if (!marks.hasCursor || marks.cursorOpen == 0 || marks.cursorOpen >= marks.cursor) return false;
  std::vector<char> buffer(kReadChunkBytes);
  std::uint64_t at = 0;
  skip.lines = 0;
  while (at < marks.cursor) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), marks.cursor - at));
    ssize_t n = pread(fd, buffer.data(), want, base + static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // shorter than the cursor: not the file it was taken of
    skip.before.add(buffer.data(), static_cast<std::size_t>(n));
    if (at + static_cast<std::uint64_t>(n) > marks.cursorOpen) {
      std::size_t from = at >= marks.cursorOpen ? 0 : static_cast<std::size_t>(marks.cursorOpen - at);
      skip.lines += lineEnds(buffer.data() + from, buffer.data() + n);
    }
    at += static_cast<std::uint64_t>(n);
  }
  skip.from = marks.cursorOpen;
  skip.to = marks.cursor;
  skip.base = base;
  return skip.before.now() == marks.cursorDigest;
}

}  // namespace

bool readUsageReport(const std::string& path, const UseSink& sink, std::string& problem) {
  problem.clear();
  OpenInput opened;
  std::set<std::string> groups;
  return openInput(path, opened.input, problem) &&
         readOnce(path, opened.input, &sink, nullptr, nullptr, groups, problem);
}

namespace {

// ---- A large file in parts, side by side -----------------------------------------------

// A file that begins with the library's own header (so its encoding is
// UTF-8) is read in parts from this size on: parts of about kPartBytes,
// each a document of its own. The parts are checked by up to kCheckThreads
// threads, at most kChecksAhead parts ahead of the oldest unchecked one: no
// row goes out before the last part is checked, so the check is what the
// first row waits for, and a check keeps nothing of a part but its
// application names. Their rows are made by up to kPartThreads threads, at
// most kPartsAhead parts ahead of the one whose rows go out, which holds the
// rows waiting to go out to a few megabytes; a reader of the rows takes
// them more slowly than four threads make them.
constexpr std::uint64_t kPartsFrom = std::uint64_t{8} << 20;
constexpr std::uint64_t kPartBytes = std::uint64_t{1} << 20;
constexpr unsigned kCheckThreads = 8;
constexpr std::size_t kChecksAhead = 16;
constexpr unsigned kPartThreads = 4;
constexpr std::size_t kPartsAhead = 8;
// The local hours a part thread keeps read (TimeReader), half a year of
// them in about 0.4 MiB, and those all part threads share (HourBook), as
// many as one read keeps.
constexpr std::size_t kPartThreadHours = 4096;
constexpr std::size_t kHoursRead = 100000;

bool libraryHeader(int fd, off_t base) {
  static const char kStart[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?><UsageReport>";
  char head[sizeof kStart - 1];
  return pread(fd, head, sizeof head, base) == static_cast<ssize_t>(sizeof head) &&
         std::memcmp(head, kStart, sizeof head) == 0;
}

// The cuts of an input as the scan finds them: parts can be read while the
// scan goes on.
class CutBoard {
 public:
  void add(const std::vector<Cut>& found) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (std::size_t i = cuts_.size(); i < found.size(); ++i) cuts_.push_back(found[i]);
    }
    changed_.notify_all();
  }

  void finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
  }

  // Waits until part `i` is known and fills `part` in; false when there is
  // no such part. A cut stays where it is once added (a deque).
  bool part(std::size_t i, off_t base, Part& part) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return done_ || cuts_.size() > i + 1; });
    if (i >= cuts_.size()) return false;
    bool last = i + 1 == cuts_.size();
    part = {&cuts_[i], last ? UINT64_MAX : cuts_[i + 1].offset, base, i == 0, last};
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Cut> cuts_;
  bool done_ = false;
};

// Runs the screen over the whole input, noting on `board` where parts may
// start, and what `marks` asks. False with `fault` set for what the screen
// refuses or a failed read.
bool scanParts(int fd, off_t base, InputMarks& marks, CutBoard& board, Fault& fault) {
  Screen screen;
  std::vector<Cut> cuts(1);
  screen.cuts = &cuts;
  screen.cutEvery = kPartBytes;
  if (marks.hasCursor) screen.digestAt(marks.cursor);
  std::vector<char> buffer(kReadChunkBytes);
  for (std::uint64_t at = 0;;) {
    ssize_t n = pread(fd, buffer.data(), buffer.size(), base + static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fault = {0, "cannot read: " + errorText(errno)}, false;
    if (n == 0) break;
    if (!screen.pass(buffer.data(), static_cast<std::size_t>(n), fault)) return false;
    board.add(cuts);
    at += static_cast<std::uint64_t>(n);
  }
  board.add(cuts);
  marks.cursorHolds = marks.hasCursor && screen.checked && screen.checkDigest == marks.cursorDigest;
  marks.end = screen.rootEnd;
  marks.endDigest = screen.rootEndDigest;
  marks.open = screen.rootOpen;
  return true;
}

// What reading one part gave.
struct PartResult {
  bool ok = false, outOfMemory = false;
  Fault fault;
  std::set<std::string> groups;  // those of the part (checking), or of the file (rows)
  std::string rows;
};

// Runs job(i) for every part i there is (`exists` may wait to tell) on up to
// `threads` threads, and hands each part to done(i) on this thread, in
// order, at most `ahead` parts behind the newest; done returns false to
// stop.
void inOrder(unsigned threads, std::size_t ahead, const std::function<bool(std::size_t)>& exists,
             const std::function<void(std::size_t)>& job, const std::function<bool(std::size_t)>& done) {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::size_t> finished;
  std::size_t next = 0, handed = 0, end = SIZE_MAX;
  bool stop = false;
  auto worker = [&] {
    for (;;) {
      std::size_t i = 0;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return stop || next >= end || next < handed + ahead; });
        if (stop || next >= end) return;
        i = next++;
      }
      bool there = exists(i);
      if (there) job(i);
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (there) finished.insert(i);
        if (!there) end = std::min(end, i);
      }
      changed.notify_all();
    }
  };
  auto stopAll = [&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    changed.notify_all();
  };
  std::vector<std::thread> pool;
  struct Joiner {
    std::vector<std::thread>& threads;
    std::function<void()> stop;
    ~Joiner() {
      stop();
      for (std::thread& t : threads) t.join();
    }
  } joiner{pool, stopAll};
  unsigned wanted = std::min(threads, std::max(1U, std::thread::hardware_concurrency()));
  for (unsigned t = 0; t < wanted; ++t) pool.emplace_back(worker);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return finished.count(handed) != 0 || handed >= end; });
      if (finished.count(handed) == 0) return;  // every part handed
    }
    bool going = done(handed);
    {
      std::lock_guard<std::mutex> lock(mutex);
      finished.erase(handed);
      ++handed;
      stop = stop || !going;
    }
    changed.notify_all();
    if (!going) return;
  }
}

// The hours the calling part thread keeps read for the parts of the file
// whose hours `book` holds. A part holds uses of about as many hours as a
// whole report: the thread keeps those it has read for every part of the
// file it reads after, up to kPartThreadHours of them (eight threads may
// keep theirs at once), and finds those it lacks in the book of the hours
// every thread read. A part of another file (another book, read in its own
// time zone) starts afresh.
TimeReader& partTimes(HourBook& book) {
  thread_local std::uint64_t bookRead = 0;
  thread_local TimeReader times;
  if (bookRead != book.serial()) {
    times = TimeReader(kPartThreadHours, &book);
    bookRead = book.serial();
  }
  return times;
}

// Reads `part` (checking it, or with `format` making its rows) into
// `result`, with the hours of its file's `book`; never throws.
void readPart(const std::string& path, const Input& input, const Part& part, const RowFormat* format,
              HourBook& book, PartResult& result) {
  try {
    Source source(path, input, &part);
    source.screen.digesting = format != nullptr;
    auto take = [&](const Use& u) {
      (*format)(u, result.rows);
      return true;
    };
    static const UseSink kNoSink = [](const Use&) { return true; };
    UseSink sink = format != nullptr ? UseSink(take) : kNoSink;
    ReportWalk report(sink, source.screen.starts, result.groups, format != nullptr, partTimes(book));
    result.ok = walk(source, report, result.fault);
  } catch (const std::bad_alloc&) {
    result.outOfMemory = true;
  }
}

// Reads a large regular file in parts: every part checked first, side by
// side and while the scan for the cuts goes on, then every part's rows,
// handed to `out` in order.
bool readInParts(const std::string& path, const Input& input, off_t base, const RowFormat& format,
                 const RowOut& out, InputMarks& marks, std::string& problem) {
  HourBook hoursRead(kHoursRead);  // in the zone this file is read in
  CutBoard board;
  Fault scanFault;
  bool scanned = false;
  std::thread scanner([&] {
    try {
      scanned = scanParts(input.fd, base, marks, board, scanFault);
    } catch (const std::bad_alloc&) {
      scanFault = {0, "cannot read: out of memory"};
    }
    board.finish();
  });
  std::map<std::size_t, PartResult> results;
  std::mutex resultsMutex;
  auto slot = [&](std::size_t i) -> PartResult& {
    std::lock_guard<std::mutex> lock(resultsMutex);
    return results[i];  // a map's elements stay where they are
  };
  std::map<std::size_t, Part> parts;
  std::mutex partsMutex;
  auto exists = [&](std::size_t i) {
    Part p;
    if (!board.part(i, base, p)) return false;
    std::lock_guard<std::mutex> lock(partsMutex);
    parts[i] = p;
    return true;
  };
  auto partAt = [&](std::size_t i) {
    std::lock_guard<std::mutex> lock(partsMutex);
    return parts.at(i);
  };
  bool outOfMemory = false;
  auto handed = [&](std::size_t i) {
    PartResult& r = slot(i);
    outOfMemory = outOfMemory || r.outOfMemory;
    if (!r.ok && !r.outOfMemory) problem = located(path, r.fault);
    return r.ok;
  };
  inOrder(
      kCheckThreads, kChecksAhead, exists,
      [&](std::size_t i) { readPart(path, input, partAt(i), nullptr, hoursRead, slot(i)); },
      [&](std::size_t i) {
        if (!handed(i)) return false;
        marks.groups.insert(slot(i).groups.begin(), slot(i).groups.end());
        std::lock_guard<std::mutex> lock(resultsMutex);
        results.erase(i);
        return true;
      });
  scanner.join();
  if (outOfMemory) throw std::bad_alloc();
  if (problem.empty() && !scanned) problem = located(path, scanFault);
  if (!problem.empty()) return false;
  Progress progress(inputName(path), input.size);
  bool written = true;
  inOrder(
      kPartThreads, kPartsAhead, exists,
      [&](std::size_t i) {
        PartResult& r = slot(i);
        r.groups = marks.groups;
        readPart(path, input, partAt(i), &format, hoursRead, r);
      },
      [&](std::size_t i) {
        written = handed(i) && out(slot(i).rows);
        progress.update(std::min<std::uint64_t>(partAt(i).to, input.size));
        std::lock_guard<std::mutex> lock(resultsMutex);
        results.erase(i);
        return written;
      });
  if (outOfMemory) throw std::bad_alloc();
  return written;
}

}  // namespace

bool readWholeUsageReport(const std::string& path, const RowFormat& format, const RowOut& out,
                          InputMarks& marks, std::string& problem) {
  problem.clear();
  OpenInput opened;
  if (!openInput(path, opened.input, problem)) return false;
  // A regular file is read again from where the first read began (standard
  // input may stand anywhere in one); anything else is copied first.
  struct stat info;
  off_t start =
      fstat(opened.input.fd, &info) == 0 && S_ISREG(info.st_mode) ? lseek(opened.input.fd, 0, SEEK_CUR) : -1;
  if (start < 0 && !keepStream(path, opened.input, problem)) return false;
  start = std::max<off_t>(start, 0);
  if (fstat(opened.input.fd, &info) == 0)
    opened.input.size = static_cast<std::uint64_t>(info.st_size - start);
  Skip skip;
  bool skipping = coveredPart(opened.input.fd, start, marks, skip);
  if (!skipping && opened.input.size >= kPartsFrom && libraryHeader(opened.input.fd, start))
    return readInParts(path, opened.input, start, format, out, marks, problem);
  std::set<std::string> groups = skipping ? marks.cursorGroups : std::set<std::string>();
  if (lseek(opened.input.fd, start, SEEK_SET) != start) {
    problem = inputName(path) + ": cannot read: " + errorText(errno);
    return false;
  }
  if (!readOnce(path, opened.input, nullptr, &marks, skipping ? &skip : nullptr, groups, problem))
    return false;
  marks.groups = groups;
  if (lseek(opened.input.fd, start, SEEK_SET) != start) {
    problem = inputName(path) + ": cannot read it again: " + errorText(errno);
    return false;
  }
  std::string rows;
  UseSink sink = [&](const Use& u) {
    format(u, rows);
    if (rows.size() < kReadChunkBytes) return true;
    bool taken = out(rows);
    rows.clear();
    return taken;
  };
  return readOnce(path, opened.input, &sink, nullptr, skipping ? &skip : nullptr, groups, problem) &&
         out(rows);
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
