#include "ner/kernels/work_pool.h"

#include "platform/thread_annotations.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

namespace orv::ner {
namespace {

constexpr int kSpins = 4000;  // a few tens of microseconds

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

struct Loop {
  const std::function<void(std::size_t, std::size_t)>* body;
  std::size_t n;
  std::size_t chunk;
  std::size_t chunks;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  Mutex mu;
  CondVar finished;  // signalled with mu held when done == chunks

  // Runs chunks until none is left; true when this call finished the last one.
  void work() {
    for (std::size_t c = next.fetch_add(1); c < chunks; c = next.fetch_add(1)) {
      const std::size_t begin = c * chunk;
      (*body)(begin, std::min(n, begin + chunk));
      if (done.fetch_add(1) + 1 == chunks) {
        MutexLock lock(mu);
        finished.notify_all();
      }
    }
  }
};

class Pool {
 public:
  explicit Pool(std::size_t workers) {
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { serve(); });
  }
  std::size_t workers() const { return threads_.size(); }

  void post(const std::shared_ptr<Loop>& loop, std::size_t helpers) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      for (std::size_t i = 0; i < helpers; ++i) queue_.push_back(loop);
      queued_.store(queue_.size(), std::memory_order_release);
    }
    if (helpers == 1) {
      wake_.notify_one();
    } else {
      wake_.notify_all();
    }
  }

 private:
  void serve() EXCLUDES(mu_) {
    for (;;) {
      // The encoder posts a loop every few hundred microseconds while it runs: a short
      // spin catches the next one without a sleep and wake-up in between.
      for (int i = 0; i < kSpins && queued_.load(std::memory_order_acquire) == 0; ++i) cpu_relax();
      std::shared_ptr<Loop> loop;
      {
        MutexLock lock(mu_);
        wake_.wait(mu_, [this] {
          mu_.assert_held();
          return !queue_.empty();
        });
        loop = std::move(queue_.front());
        queue_.pop_front();
        queued_.store(queue_.size(), std::memory_order_release);
      }
      loop->work();
    }
  }

  Mutex mu_;
  CondVar wake_;
  std::deque<std::shared_ptr<Loop>> queue_ GUARDED_BY(mu_);
  std::atomic<std::size_t> queued_{0};        // queue_.size(), read without mu_ while spinning
  std::vector<std::thread> threads_;
};

// Read once, when the pool starts.
std::atomic<int> thread_setting{0};

// The innermost SerialLoops living on this thread, or nullptr. A pointer: nothing to
// destroy when the thread ends.
thread_local SerialLoops* serial_here = nullptr;

Pool& pool() {
  // Lives until the process ends: its threads only ever wait for work, so nothing has
  // to be torn down at exit.
  static Pool* p = [] {
    const int wanted = thread_setting.load();
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads = std::min<std::size_t>(wanted > 0 ? static_cast<std::size_t>(wanted) : hw, hw);
    return new Pool(threads > 1 ? threads - 1 : 0);
  }();
  return *p;
}

struct TurnQueue {
  Mutex mu;
  CondVar next;
  std::uint64_t issued GUARDED_BY(mu) = 0;
  std::uint64_t serving GUARDED_BY(mu) = 0;
};

TurnQueue& turns() {
  static TurnQueue* q = new TurnQueue;
  return *q;
}

}  // namespace

void set_pool_threads(int threads) { thread_setting.store(std::max(threads, 0)); }

std::size_t parallel_width() { return pool().workers() + 1; }

ComputeTurn::ComputeTurn() {
  TurnQueue& q = turns();
  MutexLock lock(q.mu);
  const std::uint64_t mine = q.issued++;
  q.next.wait(q.mu, [&] {
    q.mu.assert_held();
    return q.serving == mine;
  });
}

ComputeTurn::~ComputeTurn() {
  TurnQueue& q = turns();
  {
    MutexLock lock(q.mu);
    ++q.serving;
  }
  q.next.notify_all();
}

SerialLoops::SerialLoops() : outer_(serial_here) { serial_here = this; }

SerialLoops::~SerialLoops() { serial_here = outer_; }

void parallel_for(std::size_t n, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body) {
  if (n == 0) return;
  if (serial_here != nullptr) {
    body(0, n);
    return;
  }
  Pool& p = pool();
  grain = std::max<std::size_t>(grain, 1);
  // About four chunks per thread evens out uneven progress without much overhead.
  const std::size_t threads = p.workers() + 1;
  const std::size_t chunk = std::max(grain, (n + 4 * threads - 1) / (4 * threads));
  const std::size_t chunks = (n + chunk - 1) / chunk;
  if (chunks <= 1 || p.workers() == 0) {
    body(0, n);
    return;
  }
  auto loop = std::make_shared<Loop>();
  loop->body = &body;
  loop->n = n;
  loop->chunk = chunk;
  loop->chunks = chunks;
  p.post(loop, std::min(p.workers(), chunks - 1));
  loop->work();
  for (int i = 0; i < kSpins && loop->done.load() != loop->chunks; ++i) cpu_relax();
  MutexLock lock(loop->mu);
  loop->finished.wait(loop->mu, [&] { return loop->done.load() == loop->chunks; });
}

}  // namespace orv::ner
