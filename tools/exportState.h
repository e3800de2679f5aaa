// The cursor file of `pelko export --state`: how far each source's file has
// been exported.
#ifndef PELKO_TOOL_EXPORT_STATE_H
#define PELKO_TOOL_EXPORT_STATE_H

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "report.h"

namespace pelko_tool {

// How far a file was exported: the offset of its root element's end tag at
// the time (where later reports go) and the digest of every byte before it,
// with where the root's start tag ended and the application names of the
// groups before the offset (what a later read needs of the part it leaves out).
struct Cursor {
  std::uint64_t offset = 0;
  PrefixDigest digest;
  std::uint64_t open = 0;
  std::set<std::string> groups;
};

// STATE, locked for the time of a run. Cursors are kept per source label:
// the name of a file's history in the exported rows. A file is known by what
// it holds, not by its inode: a cursor applies only while the file's bytes
// before it are the ones it was taken of, so a copy (which rsync makes anew
// each time) carries on, and a file rotated or written anew under the same
// label is exported from its start.
class ExportState {
 public:
  ExportState() = default;
  ExportState(const ExportState&) = delete;
  ExportState& operator=(const ExportState&) = delete;
  ~ExportState();

  // Takes the lock (STATE.lock beside STATE; refused while another run holds
  // it) and reads STATE, which may be missing (no cursor yet). On failure
  // returns false with `problem` set.
  bool open(const std::string& path, std::string& problem);

  // The cursor of `label`, or nullptr.
  const Cursor* find(const std::string& label) const;
  void advance(const std::string& label, const Cursor& cursor);

  // Removes a STATE.next left by an earlier run, which the coming output
  // no longer matches.
  bool dropPending(std::string& problem);

  // Writes every cursor to STATE.next, durably.
  bool writePending(std::string& problem);

  // Makes STATE.next the cursor file: renamed over STATE, durably. Returns
  // the exit code, having reported any problem.
  int commit();

 private:
  std::string path_;
  int lock_ = -1;
  std::map<std::string, Cursor> cursors_;
};

}  // namespace pelko_tool

#endif  // PELKO_TOOL_EXPORT_STATE_H
