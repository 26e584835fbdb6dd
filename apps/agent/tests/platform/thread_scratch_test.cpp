#include "platform/thread_scratch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace orv {
namespace {

std::atomic<int> made{0}, freed_intact{0}, freed_broken{0};

// Checks at its destruction that its own bytes are still its own: a thread_local object
// built with MinGW fails this (its storage is freed before its destructor runs).
struct Probe {
  static constexpr std::uint64_t kMark = 0x5a17c0de5a17c0deull;
  std::uint64_t head = kMark;
  std::vector<char> payload = std::vector<char>(256, 'p');
  std::uint64_t tail = kMark;
  Probe() { ++made; }
  ~Probe() {
    const bool intact = head == kMark && tail == kMark && payload.size() == 256 && payload.front() == 'p';
    ++(intact ? freed_intact : freed_broken);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
};

TEST(ThreadScratch, OneObjectPerThreadFreedIntactWhenTheThreadEnds) {
  static ThreadScratch<Probe> scratch;
  std::atomic<int> same_twice{0};
  constexpr int kRounds = 100, kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        Probe& first = scratch.get();
        if (&scratch.get() == &first) ++same_twice;
        // Other allocations of the thread's life, which a freed block would be handed to.
        std::vector<std::vector<char>> churn(32, std::vector<char>(256, 'c'));
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(same_twice.load(), kRounds * kThreads);
  EXPECT_EQ(made.load(), kRounds * kThreads);
  EXPECT_EQ(freed_intact.load(), kRounds * kThreads);
  EXPECT_EQ(freed_broken.load(), 0);
}

}  // namespace
}  // namespace orv
