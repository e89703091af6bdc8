#pragma once

#include <memory>
#include <utility>

namespace common {

// An immutable value that several parts of a larger value hold at once, so copying it costs a
// reference count instead of a deep copy. A part of a shared value can be handed out on its own
// (`part`) and keeps the whole alive. Compares by value; an empty one reads as `T{}`.
template <class T>
class Shared {
 public:
  Shared() = default;
  Shared(T value) : p_(std::make_shared<const T>(std::move(value))) {}

  const T& operator*() const { return p_ ? *p_ : empty(); }
  const T* operator->() const { return &**this; }

  // `inside` must be a reference into this value.
  template <class U>
  Shared<U> part(const U& inside) const {
    return Shared<U>(std::shared_ptr<const U>(p_, &inside));
  }

  bool operator==(const Shared& other) const { return **this == *other; }

 private:
  template <class U>
  friend class Shared;
  explicit Shared(std::shared_ptr<const T> p) : p_(std::move(p)) {}

  static const T& empty() {
    static const T value{};
    return value;
  }

  std::shared_ptr<const T> p_;
};

}  // namespace common
