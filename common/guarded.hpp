#pragma once

#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace common {

// Raised by a store whose lock was left poisoned; carries the store's fatal message.
class PoisonedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A process-wide value behind one mutex. An operation that throws while holding the lock
// poisons the value: the exception goes on to the caller, and every later operation fails
// with PoisonedError carrying the store's fatal message instead of seeing half-done state.
template <class T>
class Guarded {
 public:
  explicit Guarded(std::string poisoned_message, T value = T{})
      : message_(std::move(poisoned_message)), value_(std::move(value)) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs `fn` on the value under the lock and answers its result.
  template <class Fn>
  std::invoke_result_t<Fn, T&> with(Fn&& fn) {
    std::lock_guard lock(mutex_);
    if (poisoned_) throw PoisonedError(message_);
    try {
      return std::forward<Fn>(fn)(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

  const std::string& poisoned_message() const { return message_; }

 private:
  const std::string message_;
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace common
