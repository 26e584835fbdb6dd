/*
 * Runs a checkpoint function on its own thread after a quiet spell. wrote() stamps the time and
 * wakes the thread, saved() withdraws the pending work, and the destructor raises the stop flag,
 * wakes the thread and joins it. The thread keeps the mutex except while it waits or copies.
 */
#include "vault/idle_checkpointer_internal.h"

namespace orv::vault_internal {

IdleCheckpointer::~IdleCheckpointer() {
  {
    MutexLock hold(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void IdleCheckpointer::start(std::chrono::milliseconds idle) {
  MutexLock hold(mu_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this, idle] { loop(idle); });
}

void IdleCheckpointer::wrote() {
  {
    MutexLock hold(mu_);
    unsaved_ = true;
    last_write_ = std::chrono::steady_clock::now();
  }
  cv_.notify_one();
}

void IdleCheckpointer::saved() {
  MutexLock hold(mu_);
  unsaved_ = false;
}

void IdleCheckpointer::loop(std::chrono::milliseconds idle) {
  std::chrono::steady_clock::time_point retry_at = std::chrono::steady_clock::time_point::max();
  mu_.lock();
  while (!stopping_) {
    if (!unsaved_) {
      if (retry_at == std::chrono::steady_clock::time_point::max()) {
        cv_.wait(mu_);
      } else if (!cv_.wait_until(mu_, retry_at)) {
        unsaved_ = true;
        // Backdated by `idle`, so the retry is due at once instead of after another quiet spell.
        last_write_ = std::chrono::steady_clock::now() - idle;
      }
      continue;
    }
    // Quiet for `idle` since the last write: each new write moves the end of the wait.
    const auto due = last_write_ + idle;
    if (std::chrono::steady_clock::now() < due) {
      cv_.wait_until(mu_, due);
      continue;
    }
    // Cleared before the unlock: a write that lands during the copy sets it again and gets its own
    // checkpoint.
    unsaved_ = false;
    mu_.unlock();
    const bool whole = checkpoint_();
    mu_.lock();
    retry_at = whole ? std::chrono::steady_clock::time_point::max() : std::chrono::steady_clock::now() + kRetry;
  }
  mu_.unlock();
}

}  // namespace orv::vault_internal
