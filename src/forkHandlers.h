// The fork handlers (forkHandlers.cpp), at the top of the layers.
#ifndef PELKO_SRC_FORK_HANDLERS_H
#define PELKO_SRC_FORK_HANDLERS_H

namespace pelko {

// True when the fork handlers are in place: they take every lock of the
// library before a fork and release it on both sides, so that a child forked
// while another thread is inside the library can call it.
bool forkHandlersInstalled();

}  // namespace pelko

#endif  // PELKO_SRC_FORK_HANDLERS_H
