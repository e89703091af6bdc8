#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "http/server/message.hpp"
#include "http/server/tests/test_server.hpp"

namespace http::testing {

// A body of `pieces` pieces (endless when negative), one every `gap`, that records how it is used.
class TickStream : public BodyStream {
 public:
  TickStream(std::size_t piece_size, int pieces, std::chrono::milliseconds gap)
      : piece_size_(piece_size), pieces_(pieces), gap_(gap) {}

  asio::awaitable<std::optional<std::string>> next() override {
    ++calls;
    if (abandoned.load()) co_return std::nullopt;
    if (gap_.count() > 0) co_await sleep_for(gap_);
    if (abandoned.load()) co_return std::nullopt;
    if (pieces_ >= 0 && produced_ == pieces_) co_return std::nullopt;
    ++produced_;
    co_return std::string(piece_size_, static_cast<char>('a' + produced_ % 26));
  }
  void abandon() override {
    ++abandons;
    abandoned.store(true);
  }

  std::atomic<int> calls{0};
  std::atomic<int> abandons{0};
  std::atomic<bool> abandoned{false};

 private:
  std::size_t piece_size_;
  int pieces_;
  std::chrono::milliseconds gap_;
  int produced_ = 0;
};

// What a handler saw of the last request it was given.
struct Seen {
  std::atomic<bool> body_too_large{false};
  std::atomic<bool> closed_raised{false};
  std::atomic<int> requests{0};
};

}  // namespace http::testing
