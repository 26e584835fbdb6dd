// What the libraries loaded at run time (libcurl, libcrypto) share: the error
// when one cannot be used, and the once-loaded table of its functions.
#pragma once

#include "platform/platform.h"

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace orv {

// A library a feature needs is missing, or lacks a function it should export; what()
// names the library and the reason (English, for logs and tests).
struct LibraryUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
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
// next call tries again. Tables are never freed (the library is never unloaded).
template <typename Table>
class LazyLibrary {
 public:
  // Fills a table from a loaded library; returns the first missing symbol or nullptr.
  using Binder = const char* (*)(const platform::SharedLibrary&, Table&);

  LazyLibrary(std::string name, Binder bind) : name_(std::move(name)), bind_(bind) {}

  const Table& get() {
    if (const Table* t = table_.load(std::memory_order_acquire)) return *t;
    std::lock_guard lock(mu_);
    if (const Table* t = table_.load(std::memory_order_relaxed)) return *t;
    const platform::SharedLibrary library(name_);
    if (!library.loaded()) throw LibraryUnavailable(library.error());
    auto* table = new Table{};
    if (const char* missing = bind_(library, *table)) {
      delete table;
      throw LibraryUnavailable(name_ + " has no " + missing);
    }
    table_.store(table, std::memory_order_release);
    return *table;
  }

  // Looks for `name` from now on; a table handed out before stays valid.
  void rename(std::string name) {
    std::lock_guard lock(mu_);
    name_ = std::move(name);
    table_.store(nullptr, std::memory_order_release);
  }

 private:
  std::mutex mu_;
  std::string name_;
  Binder bind_;
  std::atomic<const Table*> table_{nullptr};
};

}  // namespace orv
