// Splits a loop over [0, n) across a process-wide pool of worker threads and the
// calling thread, for the encoder's element-wise phases between matrix products.
// The pool starts at first use with as many threads as set_pool_threads asked (at most
// the cores; every core when it was not called), less one (the caller works too); its
// workers sleep on a condition variable when idle. Several callers may run loops at the
// same time; each waits only for its own chunks.
#pragma once

#include <cstddef>
#include <functional>

namespace orv::ner {

// The pool's size, the caller included: `threads` positive asks for that many (at most
// the cores), 0 for every core. Ignored once the pool has started.
void set_pool_threads(int threads);

// Threads that a parallel_for can run on at once: the pool's workers and the caller.
std::size_t parallel_width();

// One window of the recognizer computes at a time in the process, in the order the
// windows asked: each uses the whole pool, so concurrent texts never oversubscribe the
// cores, and a long text's windows take turns with other texts' windows instead of
// holding the pool for the whole text. Scratch memory kept for the window's computation
// may be shared by everyone who holds a turn.
class ComputeTurn {
 public:
  ComputeTurn();
  ~ComputeTurn();
  ComputeTurn(const ComputeTurn&) = delete;
  ComputeTurn& operator=(const ComputeTurn&) = delete;
};

// Calls body(begin, end) on disjoint chunks of at least `grain` indices covering
// [0, n), and returns when all have finished. `body` must not throw. Inside a
// SerialLoops on the calling thread, the whole loop is one chunk run by the caller.
void parallel_for(std::size_t n, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body);

// While one lives, the parallel_for calls of its thread run on that thread alone: for
// work so small that waking the pool costs more than it (a small model's window, whose
// loops would each wake the workers for a few microseconds of arithmetic). Nests; not
// to be moved to another thread.
class SerialLoops {
 public:
  SerialLoops();
  ~SerialLoops();
  SerialLoops(const SerialLoops&) = delete;
  SerialLoops& operator=(const SerialLoops&) = delete;

 private:
  SerialLoops* outer_;
};

}  // namespace orv::ner
