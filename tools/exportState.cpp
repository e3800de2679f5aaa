// The cursor file of `pelko export --state`, read strictly: it is input like
// any other, and a file of another user or of another kind is refused.
//
//   pelko export state 1
//   <offset> <open> <digest: 32 hex digits> x<label: hex> g<group names: hex, '\n' between>
//
// one line per source, sorted by label.
#include "exportState.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "tool.h"

namespace pelko_tool {
namespace {

// The first line of every state file. writePending writes it and parseState compares it byte for
// byte, newline included, so any change here makes existing cursor files unreadable. The "- 1" in
// parseState leaves out the terminating NUL.
const char kMagic[] = "pelko export state 1\n";
const char kNextSuffix[] = ".next";
const char kLockSuffix[] = ".lock";
// Far beyond the cursors of any fleet's machine, and still small to read.
constexpr off_t kLargestState = off_t{64} << 20;

const char kHex[] = "0123456789abcdef";

// Two lowercase digits per byte, so a label or group name holding a space or newline cannot break
// the line format: "a b" becomes 612062.
void appendHex(std::string& out, const std::string& bytes) {
  for (unsigned char c : bytes) out.append({kHex[c >> 4], kHex[c & 0xF]});
}

// Keeps leading zeros, since parseHex64 takes nothing but 16 digits: 10 becomes 000000000000000a.
void appendHex64(std::string& out, std::uint64_t v) {
  for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Takes lowercase digits alone, the form appendHex writes; an uppercase one gives -1 and the whole
// file is refused.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Empty text is valid and gives an empty string, which an empty label and an empty group list rely
// on.
bool parseHex(const std::string& text, std::string& out) {
  out.clear();
  if (text.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

bool parseHex64(const std::string& text, std::uint64_t& out) {
  out = 0;
  for (char c : text) {
    int v = hexValue(c);
    if (v < 0) return false;
    out = out << 4 | static_cast<std::uint64_t>(v);
  }
  // Checked last: longer text has shifted its first digits out of `out` by now, so the value means
  // nothing unless this returns true.
  return text.size() == 16;
}

// A decimal number without sign or leading zero.
bool parseNumber(const std::string& text, std::uint64_t& out) {
  // from_chars stops at the first character that is no digit and reports overflow in ec, so both
  // ec and the end pointer are tested: "12x" fails by its end, "07" by its leading zero, while "0"
  // passes.
  auto parsed = std::from_chars(text.data(), text.data() + text.size(), out);
  return parsed.ec == std::errc() && parsed.ptr == text.data() + text.size() && !text.empty() &&
         (text.size() == 1 || text[0] != '0');
}

// Splits at each single space and keeps empty fields, so a doubled or trailing space raises the
// count and parseLine refuses the line.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  for (std::size_t at = 0;;) {
    std::size_t space = line.find(' ', at);
    out.push_back(line.substr(at, space - at));
    if (space == std::string::npos) return out;
    at = space + 1;
  }
}

bool parseGroups(const std::string& text, std::set<std::string>& groups) {
  std::string names;
  if (text.empty() || text[0] != 'g' || !parseHex(text.substr(1), names)) return false;
  // `<=` gives a trailing newline one more turn, where the empty name is refused. "a\nb" yields a
  // and b and ends with at = 4 past size 3; "a\n" comes back with at = 2 = size and fails. A bare
  // "g" skips the loop and means no groups.
  for (std::size_t at = 0; !names.empty() && at <= names.size();) {
    std::size_t end = std::min(names.find('\n', at), names.size());
    if (end == at || !groups.insert(names.substr(at, end - at)).second) return false;
    at = end + 1;
  }
  return true;
}

// One cursor line without its newline.
bool parseLine(const std::string& line, std::string& label, Cursor& cursor) {
  std::vector<std::string> f = fields(line);
  // The order matters: the field count guards every index, and the length of 32 guards the two
  // digest halves. Requiring open < offset also rules out an offset of 0.
  return f.size() == 5 && parseNumber(f[0], cursor.offset) && parseNumber(f[1], cursor.open) &&
         cursor.open < cursor.offset && f[2].size() == 32 &&
         parseHex64(f[2].substr(0, 16), cursor.digest.high) &&
         parseHex64(f[2].substr(16), cursor.digest.low) && f[3].size() >= 1 && f[3][0] == 'x' &&
         parseHex(f[3].substr(1), label) && parseGroups(f[4], cursor.groups);
}

bool parseState(const std::string& text, std::map<std::string, Cursor>& cursors) {
  // The comparison comes first because it fails on empty text, for which back() is undefined. The
  // final newline guarantees that the find below succeeds for each line. The first line alone is a
  // valid file without cursors.
  if (text.compare(0, sizeof kMagic - 1, kMagic) != 0 || text.back() != '\n') return false;
  for (std::size_t at = sizeof kMagic - 1; at < text.size();) {
    std::size_t end = text.find('\n', at);
    std::string label;
    Cursor cursor;
    if (!parseLine(text.substr(at, end - at), label, cursor) || !cursors.emplace(label, cursor).second)
      return false;
    at = end + 1;
  }
  return true;
}

// A file this user alone wrote: regular, one link, owned by this user and
// writable by no one else.
std::string distrust(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  if (info.st_uid != geteuid()) return "owned by another user";
  if (info.st_nlink != 1) return "it has other links";
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by others";
  return "";
}

// Reads the cursor file at `path` (never through a symbolic link);
// `missing` when there is none.
bool readCursorFile(const std::string& path, std::map<std::string, Cursor>& cursors, bool& missing,
                    std::string& problem) {
  missing = false;
  // O_NONBLOCK keeps the open from waiting on a FIFO, which distrust then refuses.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    if (!missing) problem = path + ": cannot open: " + errorText(errno);
    // A missing file counts as success with no cursors; callers that need one must look at
    // `missing`.
    return missing;
  }
  struct stat info;
  // Examines the open descriptor rather than the path, so the checks hold for the very file that
  // is read below, even if the name is replaced meanwhile.
  std::string why = fstat(fd, &info) != 0 ? errorText(errno) : distrust(info);
  if (why.empty() && info.st_size > kLargestState) why = "larger than any cursor file";
  std::string text;
  if (why.empty()) {
    text.resize(static_cast<std::size_t>(info.st_size));
    ssize_t n = pread(fd, &text[0], text.size(), 0);
    if (n != static_cast<ssize_t>(text.size())) why = n < 0 ? errorText(errno) : "it changed while read";
  }
  close(fd);
  if (why.empty() && !parseState(text, cursors)) why = "not a cursor file of pelko export";
  if (!why.empty()) problem = path + ": " + why;
  return why.empty();
}

// The folder part of a path: "a/b" gives "a", "/b" gives "/", and "b" gives ".".
std::string folderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A rename survives a crash for certain only once the folder holding the name is synced too, so
// both renames below are followed by this.
bool syncFolder(const std::string& path) {
  int fd = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool synced = fsync(fd) == 0;
  close(fd);
  return synced;
}

bool writeAll(int fd, const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

ExportState::~ExportState() {
  if (lock_ >= 0) close(lock_);  // releases the lock
}

bool ExportState::open(const std::string& path, std::string& problem) {
  path_ = path;
  std::string lockPath = path + kLockSuffix;
  // The lock sits on a file of its own because commit renames another file over STATE: a lock on
  // STATE would stay with the replaced file and no longer keep out a run that opens the new one.
  lock_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  struct stat info;
  std::string why = lock_ < 0 || fstat(lock_, &info) != 0 ? errorText(errno) : distrust(info);
  if (why.empty() && flock(lock_, LOCK_EX | LOCK_NB) != 0)
    why = errno == EWOULDBLOCK ? "in use by another run of pelko export" : errorText(errno);
  if (!why.empty()) {
    problem = lockPath + ": " + why;
    return false;
  }
  bool missing = false;
  return readCursorFile(path, cursors_, missing, problem);
}

// The pointer refers into cursors_, so a later advance of the same label changes what it points
// to.
const Cursor* ExportState::find(const std::string& label) const {
  auto found = cursors_.find(label);
  return found == cursors_.end() ? nullptr : &found->second;
}

// Changes memory only, until writePending. Labels not advanced in a run keep their old cursors and
// are written out with the rest.
void ExportState::advance(const std::string& label, const Cursor& cursor) { cursors_[label] = cursor; }

bool ExportState::dropPending(std::string& problem) {
  std::string next = path_ + kNextSuffix;
  if (unlink(next.c_str()) == 0 || errno == ENOENT) return true;
  problem = next + ": cannot remove the cursor an earlier run left: " + errorText(errno);
  return false;
}

bool ExportState::writePending(std::string& problem) {
  std::string text = kMagic;
  for (const auto& entry : cursors_) {
    text += std::to_string(entry.second.offset) + ' ' + std::to_string(entry.second.open) + ' ';
    appendHex64(text, entry.second.digest.high);
    appendHex64(text, entry.second.digest.low);
    text += " x";
    appendHex(text, entry.first);
    std::string names;
    // The newline goes between names, never after the last, as parseGroups refuses an empty name.
    for (const std::string& g : entry.second.groups) names += (names.empty() ? "" : "\n") + g;
    text += " g";
    appendHex(text, names);
    text += '\n';
  }
  std::string next = path_ + kNextSuffix, temporary = next + ".XXXXXX";
  int fd = mkostemp(&temporary[0], O_CLOEXEC);  // a new name, never a planted link
  // The data is synced before the rename, so that STATE.next cannot name a partly written file
  // after a crash.
  bool written = fd >= 0 && writeAll(fd, text) && fsync(fd) == 0;
  // Saved here because close may overwrite errno.
  int error = errno;
  if (fd >= 0) close(fd);
  if (written && rename(temporary.c_str(), next.c_str()) == 0 && syncFolder(next)) return true;
  error = written ? errno : error;
  if (fd >= 0) unlink(temporary.c_str());
  problem = next + ": cannot write the cursor: " + errorText(error);
  return false;
}

int ExportState::commit() {
  std::string next = path_ + kNextSuffix;
  std::map<std::string, Cursor> pending;
  bool missing = false;
  std::string problem;
  // Parses the whole pending file, though its cursors are not used further, so that a damaged one
  // never replaces STATE. Needs an earlier open(), which sets path_ and holds the lock.
  if (!readCursorFile(next, pending, missing, problem)) return fail(problem);
  if (missing)
    return fail("nothing to commit: " + next +
                " does not exist (no export ran since the last commit, or it "
                "did not finish)");
  int fd = ::open(next.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  bool synced = fd >= 0 && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  // The rename replaces STATE in one step, leaving either the old cursors or the new ones. It also
  // uses up STATE.next, so a second commit finds nothing to do and fails.
  if (!synced || rename(next.c_str(), path_.c_str()) != 0 || !syncFolder(path_))
    return fail(path_ + ": cannot commit " + next + ": " + errorText(errno));
  return kExitOk;
}

}  // namespace pelko_tool
