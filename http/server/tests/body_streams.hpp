#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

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

// A body of the given pieces: those before `waits_from` are there at once (`ready` hands them
// out), the others come through `next` after a short wait; it says it ends once all are taken.
class ReadyStream : public BodyStream {
 public:
  ReadyStream(std::vector<std::string> pieces, std::size_t waits_from)
      : pieces_(std::move(pieces)), waits_from_(waits_from) {}

  asio::awaitable<std::optional<std::string>> next() override {
    if (taken_ < pieces_.size() && taken_ >= waits_from_)
      co_await sleep_for(std::chrono::milliseconds(5));
    if (taken_ == pieces_.size()) co_return std::nullopt;
    co_return pieces_[taken_++];
  }
  std::optional<std::string> ready() override {
    if (taken_ == pieces_.size() || taken_ >= waits_from_) return std::nullopt;
    ++readied;
    return pieces_[taken_++];
  }
  bool ends_now() override { return taken_ == pieces_.size(); }

  std::atomic<int> readied{0};

 private:
  std::vector<std::string> pieces_;
  std::size_t waits_from_;
  std::size_t taken_ = 0;
};

// What a handler saw of the last request it was given.
struct Seen {
  std::atomic<bool> body_too_large{false};
  std::atomic<bool> closed_raised{false};
  std::atomic<int> requests{0};
};

}  // namespace http::testing
