#pragma once

// Scratch memory kept per thread, freed when its thread ends.
//
// Not a thread_local object: MinGW's runtime frees a thread's thread_local storage before
// it runs the destructors of the objects stored there, so a thread_local vector's
// destructor reads its pointer from freed heap and frees whatever it finds (under load,
// another request's text). Here the thread holds only a key's slot, a pointer, and the
// key's own destructor frees the object.

#include <pthread.h>

#include <new>

namespace orv {

template <class T>
class ThreadScratch {
 public:
  ThreadScratch() {
    if (pthread_key_create(&key_, &destroy) != 0) throw std::bad_alloc();
  }
  // The key is never deleted: threads may still end while statics are destroyed.
  ~ThreadScratch() = default;
  ThreadScratch(const ThreadScratch&) = delete;
  ThreadScratch& operator=(const ThreadScratch&) = delete;

  // This thread's object, made on its first use.
  T& get() {
    if (void* p = pthread_getspecific(key_)) return *static_cast<T*>(p);
    auto* made = new T();
    if (pthread_setspecific(key_, made) != 0) {
      delete made;
      throw std::bad_alloc();
    }
    return *made;
  }

 private:
  static void destroy(void* p) { delete static_cast<T*>(p); }

  pthread_key_t key_{};
};

}  // namespace orv
