// Splits a loop over [0, n) across a process-wide pool of worker threads and the
// calling thread, for the encoder's element-wise phases between matrix products.
// The pool starts at first use with as many threads as OpenBLAS uses, less one (the
// caller works too); its workers sleep on a condition variable when idle. Several
// callers may run loops at the same time; each waits only for its own chunks.
#pragma once

#include <cstddef>
#include <functional>

namespace orv::ner {

// Calls body(begin, end) on disjoint chunks of at least `grain` indices covering
// [0, n), and returns when all have finished. `body` must not throw.
void parallel_for(std::size_t n, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body);

}  // namespace orv::ner
