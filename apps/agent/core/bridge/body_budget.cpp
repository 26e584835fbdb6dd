#include "bridge/body_budget.h"

namespace orv {

bool BodyBudget::take(std::uint64_t bytes, std::chrono::milliseconds wait) {
  if (bytes > total_) return false;
  MutexLock hold(mu_);
  const bool fits = freed_.wait_for(mu_, wait, [&] {
    mu_.assert_held();
    return free_ >= bytes;
  });
  if (!fits) return false;
  free_ -= bytes;
  return true;
}

void BodyBudget::give_back(std::uint64_t bytes) {
  {
    MutexLock hold(mu_);
    free_ += bytes;
  }
  // Waiters want different amounts: each looks for itself.
  freed_.notify_all();
}

}  // namespace orv
