// Clang's thread-safety attributes (checked with -Wthread-safety, the "tsa" preset) and
// a mutex that carries them; with other compilers the attributes are empty.
#pragma once

#include <mutex>

#if defined(__clang__)
#define ORV_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define ORV_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) ORV_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY ORV_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) ORV_THREAD_ATTRIBUTE(guarded_by(x))
#define ACQUIRED_BEFORE(...) ORV_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define REQUIRES(...) ORV_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ORV_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) ORV_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ORV_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))

namespace orv {

// std::mutex as a capability the analysis can follow.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace orv
