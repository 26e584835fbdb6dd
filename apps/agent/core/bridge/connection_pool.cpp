/*
 * Runs queued jobs on threads that enqueue() starts on demand; a worker that stays idle retires
 * itself to ended_, where a later enqueue() or shutdown() joins it.
 */
#include "bridge/connection_pool.h"

#include <algorithm>

namespace orv {

void ConnectionPool::enqueue(std::function<void()> fn) {
  std::list<std::thread> ended;
  {
    MutexLock lock(mu_);
    ended.splice(ended.end(), ended_);
    jobs_.push_back(std::move(fn));
    // idle_ still counts workers that were notified but are not yet awake, so it is compared with
    // the whole queue: one idle worker and two jobs start another.
    if (idle_ < jobs_.size() && workers_.size() < max_workers_) {
      workers_.emplace_back();
      const auto self = std::prev(workers_.end());
      *self = std::thread([this, self] { work(self); });
    }
  }
  cv_.notify_one();
  for (auto& t : ended) t.join();
}

void ConnectionPool::shutdown() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (;;) {
    std::list<std::thread> all;
    {
      MutexLock lock(mu_);
      all.splice(all.end(), ended_);
      all.splice(all.end(), workers_);
    }
    if (all.empty()) break;
    // Must run without mu_: the workers need it to finish the queue and leave.
    for (auto& t : all) t.join();
  }
  MutexLock lock(mu_);
  jobs_.clear();
}

void ConnectionPool::work(std::list<std::thread>::iterator self) {
  mu_.lock();
  for (;;) {
    ++idle_;
    const bool woke = cv_.wait_for(mu_, kIdleEnd, [&] {
      mu_.assert_held();
      return stopping_ || !jobs_.empty();
    });
    --idle_;
    if (jobs_.empty()) {
      // Tested before retiring, since shutdown() may already have moved this worker's node out of
      // workers_.
      if (stopping_) break;  // shutdown() joins it from workers_
      if (!woke && workers_.size() > kKeptWorkers) {
        ended_.splice(ended_.end(), workers_, self);
        break;
      }
      continue;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    mu_.unlock();
    job();
    mu_.lock();
  }
  mu_.unlock();
}

}  // namespace orv
