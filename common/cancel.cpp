/*
 * Keeps a one-way flag and its waiting callbacks under one mutex, so a registration either joins
 * the list or runs at once.
 */
#include "common/cancel.hpp"

namespace common {

void CancelSignal::cancel() {
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    waiting.swap(waiting_);
  }
  // Runs unlocked, so a callback may use this signal without deadlock.
  for (auto& wake : waiting) wake();
}

bool CancelSignal::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void CancelSignal::on_cancel(std::function<void()> wake) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) {
      waiting_.push_back(std::move(wake));
      return;
    }
  }
  wake();
}

}  // namespace common
