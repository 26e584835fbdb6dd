// What the libraries loaded at run time (libcrypto, libcurl) share: the
// error when one cannot be used, and the once-loaded table of its functions.
//
// A table is a struct of the library's function pointers that also names its library:
//   static constexpr const char* kLibraryName;   the file, searched the system's way
//   static constexpr const char* kUnavailable;   the Turkish reason a user sees without it
//   static const char* bind(const platform::SharedLibrary&, Table&);
//                                                fills the table; the first missing symbol or nullptr
// and its library is reached through LibraryTable<Table>::get().
#pragma once

#include "platform/platform.h"
#include "platform/thread_annotations.h"

#include <atomic>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>

namespace orv {

// A library a feature needs is missing, or lacks a function it should export; what()
// names the library and the reason (English, for tests), `reason` says it to the user.
struct LibraryUnavailable : std::runtime_error {
  LibraryUnavailable(const std::string& what, const char* user_reason)
      : std::runtime_error(what), reason(user_reason) {}
  const char* reason;
};

// Sets `function` to the library's `symbol`; the symbol's name when it is missing.
template <typename Function>
const char* bind_symbol(const platform::SharedLibrary& library, const char* symbol, Function& function) {
  return library.bind(symbol, function) ? nullptr : symbol;
}

// The first missing symbol among bind_symbol results, or nullptr.
inline const char* first_missing(std::initializer_list<const char*> results) {
  for (const char* r : results) {
    if (r != nullptr) return r;
  }
  return nullptr;
}

// One library's function table, loaded on the first get() and published through an
// atomic pointer, so that every later call costs one load. A failure is not kept: the
// next call tries again. Tables are never freed (the library is never unloaded): each
// one made stays linked from here, so a table handed out before a rename stays valid and
// is still reachable for the leak checker.
template <typename Table>
class LazyLibrary {
 public:
  explicit LazyLibrary(std::string name) : name_(std::move(name)) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  const Table& get() EXCLUDES(mu_) {
    if (const Loaded* t = current_.load(std::memory_order_acquire)) return t->table;
    MutexLock hold(mu_);
    if (const Loaded* t = current_.load(std::memory_order_relaxed)) return t->table;
    const platform::SharedLibrary library(name_);
    if (!library.loaded()) throw LibraryUnavailable(library.error(), Table::kUnavailable);
    auto* loaded = new Loaded{Table{}, made_};
    if (const char* missing = Table::bind(library, loaded->table)) {
      delete loaded;
      throw LibraryUnavailable(name_ + " has no " + missing, Table::kUnavailable);
    }
    made_ = loaded;
    current_.store(loaded, std::memory_order_release);
    return loaded->table;
  }

  // Looks for `name` from now on; a table handed out before stays valid.
  void rename(std::string name) EXCLUDES(mu_) {
    MutexLock hold(mu_);
    name_ = std::move(name);
    current_.store(nullptr, std::memory_order_release);
  }

 private:
  struct Loaded {
    Table table;
    const Loaded* earlier;
  };

  Mutex mu_;
  std::string name_ GUARDED_BY(mu_);
  const Loaded* made_ GUARDED_BY(mu_) = nullptr;  // every table made, newest first
  std::atomic<const Loaded*> current_{nullptr};
};

// The one loader of `Table`'s library for the process. Never destroyed: threads that run
// while the process exits may still call through it.
template <typename Table>
class LibraryTable {
 public:
  // The library, loaded on the first call (thread-safe) and kept for the process's life.
  // Throws LibraryUnavailable when it cannot be loaded or lacks a function; the next call
  // tries again.
  static const Table& get() { return loader().get(); }

  static LazyLibrary<Table>& loader() {
    static LazyLibrary<Table>& l = *new LazyLibrary<Table>(Table::kLibraryName);
    return l;
  }
};

namespace testing {
// While it lives, the library of `Table` is looked for under `name` instead of its own,
// and what was loaded before is forgotten (it stays loaded). Not for concurrent use with
// the library's callers.
template <typename Table>
class ScopedLibraryName {
 public:
  explicit ScopedLibraryName(std::string name) { LibraryTable<Table>::loader().rename(std::move(name)); }
  ~ScopedLibraryName() { LibraryTable<Table>::loader().rename(Table::kLibraryName); }
  ScopedLibraryName(const ScopedLibraryName&) = delete;
  ScopedLibraryName& operator=(const ScopedLibraryName&) = delete;
};
}  // namespace testing

}  // namespace orv
