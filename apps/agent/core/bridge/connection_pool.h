// The edge's workers: one per request being served, made when every worker is busy, up
// to a cap; beyond it a request waits for a free worker. A worker idle for a while ends,
// down to a few.
//
// Thread safety: every member may be called from any thread; the lock guards the queue
// and the worker list and is never held while a job runs.
#pragma once

#include "platform/thread_annotations.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <thread>

namespace orv {

class ConnectionPool final {
 public:
  explicit ConnectionPool(std::size_t max_workers) : max_workers_(std::max<std::size_t>(max_workers, 1)) {}
  ~ConnectionPool() { shutdown(); }

  void enqueue(std::function<void()> fn) EXCLUDES(mu_);
  // Runs the jobs queued so far, then ends every worker. Jobs queued later are dropped.
  void shutdown() EXCLUDES(mu_);

 private:
  static constexpr std::size_t kKeptWorkers = 8;
  static constexpr std::chrono::seconds kIdleEnd{30};

  void work(std::list<std::thread>::iterator self) EXCLUDES(mu_);

  const std::size_t max_workers_;
  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  std::list<std::thread> workers_ GUARDED_BY(mu_);
  std::list<std::thread> ended_ GUARDED_BY(mu_);  // joined by the next enqueue
  std::size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace orv
