// The one place where C++ failures become C results. Every exported
// operation that can fail runs its body through guarded(): whatever the body
// throws (std::bad_alloc from the library's containers, or anything else)
// ends there as the operation's documented result, and no exception ever
// crosses into a C caller. The body leaves everything as it was when it
// throws: what it allocated is held by RAII until it is linked.
#ifndef PELKO_SRC_BOUNDARY_H
#define PELKO_SRC_BOUNDARY_H

namespace pelko {

template <typename Result, typename Body>
Result guarded(Result onFailure, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return onFailure;
  }
}

}  // namespace pelko

#endif  // PELKO_SRC_BOUNDARY_H
