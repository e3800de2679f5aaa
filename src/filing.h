// The filing of one use into the library's own table (filing.cpp), for the
// fold of staged uses and for uses filed at once.
#ifndef PELKO_SRC_FILING_H
#define PELKO_SRC_FILING_H

#include <cstdint>
#include <ctime>

#include "codeIndex.h"
#include "instanceChunks.h"
#include "libraryLock.h"

namespace pelko {

// Files uses into the library's own table within one hold of the library
// lock, as many as the caller likes; the table's held count grows by the uses
// filed when the filing ends. The index is made ready (rebuilt from the lists
// when a host may have changed them) before the first use: nothing that
// holds the lock can mark it stale meanwhile.
class Filing {
 public:
  Filing() = default;
  Filing(const Filing&) = delete;
  Filing& operator=(const Filing&) = delete;
  ~Filing() PELKO_REQUIRES(gLibraryMutex);

  // Files one use in front of the feature node of its key, made when
  // missing. `share` is what the caller knows of the uses of the key it is
  // about to file, this one included, for the size of the key's next chunk.
  // False when memory runs out; nothing is linked then.
  bool file(CodeEntry::Tail& code, int interfaceCode, int opCode, time_t time, FoldShare share = FoldShare{})
      PELKO_REQUIRES(gLibraryMutex);

 private:
  unsigned long long filed_ = 0;
  bool indexReady_ = false;
};

// Starts loading what filing a use of this key will touch, in two steps some
// uses apart, the second needing what the first loaded: the entry's node and
// cursor fields, then the feature node and the next slot. `key` is a
// commonKey().
constexpr int kPrefetchTail = 40;
constexpr int kPrefetchTargets = 20;
void prefetchUse(const CodeEntry::Tail& tail, std::uint32_t key, int distance) PELKO_REQUIRES(gLibraryMutex);

}  // namespace pelko

#endif  // PELKO_SRC_FILING_H
