// The library's mutex type and the annotations that let clang's
// -Wthread-safety check, at compile time, that every piece of shared state is
// touched only with its lock held. Other compilers see plain code.
#ifndef PELKO_SRC_MUTEX_H
#define PELKO_SRC_MUTEX_H

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define PELKO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PELKO_THREAD_ANNOTATION(x)
#endif

#define PELKO_CAPABILITY(x) PELKO_THREAD_ANNOTATION(capability(x))
#define PELKO_SCOPED_CAPABILITY PELKO_THREAD_ANNOTATION(scoped_lockable)
#define PELKO_GUARDED_BY(x) PELKO_THREAD_ANNOTATION(guarded_by(x))
#define PELKO_PT_GUARDED_BY(x) PELKO_THREAD_ANNOTATION(pt_guarded_by(x))
#define PELKO_ACQUIRED_BEFORE(...) PELKO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define PELKO_ACQUIRED_AFTER(...) PELKO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define PELKO_REQUIRES(...) PELKO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define PELKO_EXCLUDES(...) PELKO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define PELKO_ACQUIRE(...) PELKO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define PELKO_RELEASE(...) PELKO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define PELKO_TRY_ACQUIRE(...) PELKO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define PELKO_ASSERT_CAPABILITY(x) PELKO_THREAD_ANNOTATION(assert_capability(x))
#define PELKO_RETURN_CAPABILITY(x) PELKO_THREAD_ANNOTATION(lock_returned(x))
// For the few places the analysis cannot follow (the fork handlers, which
// take every lock in one thread and release them in another process).
#define PELKO_NO_THREAD_SAFETY_ANALYSIS PELKO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace pelko {

class PELKO_CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() PELKO_ACQUIRE() { mutex_.lock(); }
  void unlock() PELKO_RELEASE() { mutex_.unlock(); }
  bool tryLock() PELKO_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope; wait() releases it while it waits, as a
// condition variable does.
class PELKO_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) PELKO_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() PELKO_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  template <typename Predicate>
  void wait(std::condition_variable& condition, Predicate done) {
    condition.wait(lock_, done);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace pelko

#endif  // PELKO_SRC_MUTEX_H
