// The bytes of request bodies that the agent holds at once. Each admitted body takes its
// announced length before it is read and gives it back when its request is answered, so
// that a few huge requests together cannot take the machine's memory: one that does not
// fit waits a bounded time for others to finish, then is refused.
//
// Thread safety: every member may be called from any thread; the lock is held only to
// count.
#pragma once

#include "platform/thread_annotations.h"

#include <chrono>
#include <cstdint>

namespace orv {

class BodyBudget final {
 public:
  explicit BodyBudget(std::uint64_t bytes) : free_(bytes), total_(bytes) {}

  // Takes `bytes`, waiting up to `wait` while other bodies hold them. False when they did
  // not come free in time, or when `bytes` is more than the whole budget.
  bool take(std::uint64_t bytes, std::chrono::milliseconds wait) EXCLUDES(mu_);
  // Gives back bytes that take() gave.
  void give_back(std::uint64_t bytes) EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar freed_;
  std::uint64_t free_ GUARDED_BY(mu_);
  const std::uint64_t total_;
};

}  // namespace orv
