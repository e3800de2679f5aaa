// A static that is built on first use and never destroyed: hosts may call
// into the library from exit handlers and other static destructors, after the
// library's own statics would otherwise be gone.
#ifndef PELKO_SRC_NO_DESTRUCTOR_H
#define PELKO_SRC_NO_DESTRUCTOR_H

#include <new>
#include <utility>

namespace pelko {

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace pelko

#endif  // PELKO_SRC_NO_DESTRUCTOR_H
