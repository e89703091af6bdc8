#pragma once

// Cancellation of one running request. The connection raises the signal (the client sent
// `notifications/cancelled`, or the transport lost the request's connection); the request's
// handler checks it before anything that would change state and stops waiting on it.

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/cancel.hpp"

namespace mcp {

namespace asio = boost::asio;

using CancelSignal = common::CancelSignal;

// Waits for `work` unless `signal` is raised first, in which case it stops waiting at once and
// answers nothing; the work then runs on to its end by itself and its result is dropped (a
// blocking call already on the pool cannot be interrupted). `keep` is held until the work ends,
// for the objects it refers to. Without a signal this simply waits. An exception of the work
// reaches the caller as it would have.
template <class T>
asio::awaitable<std::optional<T>> unless_cancelled(asio::awaitable<T> work,
                                                   std::shared_ptr<CancelSignal> signal,
                                                   std::shared_ptr<const void> keep = nullptr) {
  static_assert(std::is_default_constructible_v<T>, "the work's result must have an empty form");
  if (!signal) {
    T value = co_await std::move(work);
    co_return std::optional<T>(std::move(value));
  }
  if (signal->cancelled()) co_return std::nullopt;

  using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Race {
    explicit Race(const asio::any_io_executor& ex) : wake(ex, 1) {}
    std::mutex mutex;
    std::optional<T> value;
    std::exception_ptr error;
    Wake wake;
  };
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(ex);
  asio::co_spawn(ex, std::move(work),
                 [race, keep = std::move(keep)](std::exception_ptr error, T value) {
                   {
                     std::lock_guard lock(race->mutex);
                     if (error) {
                       race->error = error;
                     } else {
                       race->value.emplace(std::move(value));
                     }
                   }
                   race->wake.try_send(boost::system::error_code{});
                 });
  signal->on_cancel([race] { race->wake.try_send(boost::system::error_code{}); });
  auto woken = co_await race->wake.async_receive(asio::as_tuple(asio::use_awaitable));
  (void)woken;
  std::lock_guard lock(race->mutex);
  if (race->error) std::rethrow_exception(race->error);
  co_return std::move(race->value);
}

}  // namespace mcp
