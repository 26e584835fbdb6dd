// Runs the vault's checkpoint on a thread of its own once a set time has passed without
// a write.
//
// Thread safety: every member function may be called from any thread; `mu_` guards the
// state. The checkpoint function runs on the checkpointer's thread with `mu_` not held, so
// it may take the vault's lock; the vault may call wrote() and saved() holding its lock
// (the vault's lock before `mu_`, never the reverse).
#pragma once

#include "platform/thread_annotations.h"

#include <chrono>
#include <functional>
#include <thread>

namespace orv::vault_internal {

class IdleCheckpointer {
 public:
  // `checkpoint` returns whether it copied the whole log; after a failure the next try
  // waits kRetry, not for the next write.
  explicit IdleCheckpointer(std::function<bool()> checkpoint) : checkpoint_(std::move(checkpoint)) {}
  // Stops the thread and waits for a checkpoint under way.
  ~IdleCheckpointer();
  IdleCheckpointer(const IdleCheckpointer&) = delete;
  IdleCheckpointer& operator=(const IdleCheckpointer&) = delete;

  // From now on, a checkpoint runs once `idle` has passed after the last write. Only the
  // first call starts the thread.
  void start(std::chrono::milliseconds idle) EXCLUDES(mu_);
  // Notes a committed write: the quiet time starts again.
  void wrote() EXCLUDES(mu_);
  // Notes a whole checkpoint made elsewhere: nothing is left to copy.
  void saved() EXCLUDES(mu_);

  static constexpr std::chrono::seconds kRetry{30};

 private:
  void loop(std::chrono::milliseconds idle) EXCLUDES(mu_);

  const std::function<bool()> checkpoint_;
  Mutex mu_;
  CondVar cv_;
  // Writes since the last checkpoint, and when the last one was committed.
  bool unsaved_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point last_write_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // started under mu_, joined by the destructor
};

}  // namespace orv::vault_internal
