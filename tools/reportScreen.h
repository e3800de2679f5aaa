// The screen of a report reader: what it looks at in the raw bytes before
// the parser does, to refuse what no report holds and to note where each use
// starts (with the digest of the bytes before it).
#ifndef PELKO_TOOL_REPORT_SCREEN_H
#define PELKO_TOOL_REPORT_SCREEN_H

#include <xxhash.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "report.h"

namespace pelko_tool {

// A problem found in the input, with the line it is on (0: none).
struct Fault {
  long line = 0;
  std::string what;
};

// A running digest of the input's bytes from its first one.
class Digest {
 public:
  Digest() : state_(XXH3_createState()) {
    if (state_ == nullptr || XXH3_128bits_reset(state_.get()) != XXH_OK) throw std::bad_alloc();
  }
  void add(const char* bytes, std::size_t n) { XXH3_128bits_update(state_.get(), bytes, n); }
  PrefixDigest now() const { return fromHash(XXH3_128bits_digest(state_.get())); }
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

// Where one use begins in the input, and the digest of every byte before it
// up to the end of its <featureCode> start tag.
struct UseStart {
  std::uint64_t offset;
  PrefixDigest digest;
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
      // a run at a time.
      if (state_ == State::kText || state_ == State::kEndTag) {
        const char* q = static_cast<const char*>(std::memchr(p, state_ == State::kText ? '<' : '>', end - p));
        if (q == nullptr) break;
        at(bytes, q);
        if (state_ == State::kText) tagOpened();
        state_ = state_ == State::kText ? State::kOpen : State::kText;
        p = q + 1;
      } else if (state_ == State::kName) {
        const char* q = p;
        while (q < end && !kEndsName[*q]) ++q;
        name_.append(p, std::min<std::size_t>(q - p, kNameShown - std::min(kNameShown, name_.size())));
        p = q;
        if (p < end) {
          at(bytes, p);
          name(*p++);
        }
      } else {
        at(bytes, p);
        if (!step(*p++)) {
          fault = {line_ + static_cast<long>(std::count(bytes, p, '\n')), problem_};
          return false;
        }
      }
    }
    position_ = pieceStart_ + n;
    // A tag of the root's children whose kind the next bytes tell: the digest
    // before it is kept, since these bytes go now.
    if (topTagPending_) digest_.save(), savedTop_ = true;
    hashTo(position_);
    line_ += static_cast<long>(std::count(bytes, end, '\n'));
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

  std::uint64_t bytesSeen() const { return position_; }

 private:
  enum class State { kText, kOpen, kBang, kComment, kCdata, kInstruction, kEndTag, kName, kAfterName };

  // The part of an element name a message shows.
  static constexpr std::size_t kNameShown = 64;
  static constexpr const char kFeatureCode[] = "featureCode";

  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool endsName(char c) { return isSpace(c) || c == '>' || c == '/'; }

  // The offset of the byte p of the current piece.
  void at(const char* bytes, const char* p) { here_ = pieceStart_ + static_cast<std::uint64_t>(p - bytes); }

  // Feeds the digest the bytes of the current piece up to `offset`, taking
  // the digest asked for by digestAt on the way.
  void hashTo(std::uint64_t offset) {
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

  // A '<' at here_.
  void tagOpened() {
    tagStart_ = here_;
    if (depth_ != 1) return;
    hashTo(here_);
    topTagPending_ = true;
    savedTop_ = false;
  }

  // The kind of the tag that opened at tagStart_ is known.
  void tagKnown(bool endTag) {
    if (endTag && depth_ == 1 && topTagPending_) {
      sawRootEnd = true;
      rootEnd = tagStart_;
      rootEndDigest = savedTop_ ? digest_.saved() : digest_.now();
    }
    topTagPending_ = false;
    if (endTag && depth_ > 0) --depth_;
  }

  // A start tag ends at here_ ('>'); `empty` when it was written <x/>.
  void startTagEnded(bool empty) {
    if (!empty) ++depth_;
    if (name_ == kFeatureCode) {
      hashTo(here_ + 1);
      starts.push_back({tagStart_, digest_.now()});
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
    name_.clear();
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

  bool name(char c) {
    if (!endsName(c)) {
      if (name_.size() < kNameShown) name_ += c;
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
    problem_ = "not a usage report: element <" + name_ + "> has an attribute";
    return false;
  }

  State state_ = State::kText;
  std::string name_, mark_, tail_, problem_;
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

}  // namespace pelko_tool

#endif  // PELKO_TOOL_REPORT_SCREEN_H
