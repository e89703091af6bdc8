#include "common/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

namespace common {
namespace {

asio::awaitable<std::thread::id> blocking_thread_id() {
  co_return co_await spawn_blocking([] { return std::this_thread::get_id(); });
}

TEST(Runtime, BlockOnRunsTasksAndSpawnBlockingLeavesTheIoThreads) {
  Runtime rt;
  const auto pool_thread = rt.block_on(blocking_thread_id());
  EXPECT_NE(pool_thread, std::this_thread::get_id());

  auto failing = []() -> asio::awaitable<int> {
    co_return co_await spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
  };
  EXPECT_THROW(rt.block_on(failing()), std::runtime_error);

  auto plain = []() -> asio::awaitable<int> { co_return 7; };
  EXPECT_EQ(rt.block_on(plain()), 7);
}

// With one I/O thread every task resumes on that thread, and blocking work waits on the pool
// without holding it: two slow blocking calls started by two tasks overlap.
TEST(Runtime, OneIoThreadRunsEveryTaskAndBlockingCallsStillOverlap) {
  RuntimeOptions options;
  options.io_threads = 1;
  Runtime rt(options);
  std::mutex mutex;
  std::condition_variable started_changed;
  int started = 0;
  std::set<std::thread::id> io_threads;
  auto note = [&] {
    std::lock_guard lock(mutex);
    io_threads.insert(std::this_thread::get_id());
  };
  // Each call waits for the other to have started: one after the other, neither would see it.
  auto slow = [&]() -> asio::awaitable<bool> {
    note();
    const bool overlapped = co_await spawn_blocking([&] {
      std::unique_lock lock(mutex);
      ++started;
      started_changed.notify_all();
      return started_changed.wait_for(lock, std::chrono::seconds(10), [&] { return started == 2; });
    });
    note();
    co_return overlapped;
  };
  auto both = [&]() -> asio::awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    auto together = slow() && slow();
    const auto [a, b] = co_await std::move(together);
    note();
    co_return (a ? 1 : 0) + (b ? 1 : 0);
  };
  EXPECT_EQ(rt.block_on(both()), 2);
  EXPECT_EQ(io_threads.size(), 1u);
  EXPECT_EQ(io_threads.count(std::this_thread::get_id()), 0u);
}

// Each I/O thread runs a context of its own: a task stays on the thread of the executor it
// was started on, through blocking calls and timers, and the two executors' threads differ.
TEST(Runtime, EachIoExecutorKeepsItsTasksOnItsOwnThread) {
  RuntimeOptions options;
  options.io_threads = 2;
  Runtime rt(options);
  const auto executors = rt.io_executors();
  ASSERT_EQ(executors.size(), 2u);
  EXPECT_TRUE(executors[0] == asio::any_io_executor(rt.io().get_executor()));

  // The threads one task ran on, over a few waits of both kinds.
  auto hop = []() -> asio::awaitable<std::set<std::thread::id>> {
    std::set<std::thread::id> seen{std::this_thread::get_id()};
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 5; ++i) {
      co_await spawn_blocking([] { return 0; });
      seen.insert(std::this_thread::get_id());
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
      seen.insert(std::this_thread::get_id());
    }
    co_return seen;
  };
  auto on_each = [&]() -> asio::awaitable<std::vector<std::set<std::thread::id>>> {
    using namespace asio::experimental::awaitable_operators;
    auto first = asio::co_spawn(executors[0], hop(), asio::use_awaitable);
    auto second = asio::co_spawn(executors[1], hop(), asio::use_awaitable);
    auto together = std::move(first) && std::move(second);
    auto [a, b] = co_await std::move(together);
    co_return std::vector<std::set<std::thread::id>>{std::move(a), std::move(b)};
  };
  const auto seen = rt.block_on(on_each());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].size(), 1u);
  EXPECT_EQ(seen[1].size(), 1u);
  EXPECT_NE(*seen[0].begin(), *seen[1].begin());
}

TEST(Runtime, SpawnBlockingKeepsTheCallersExecutorBusyUntilTheResultIsBack) {
  Runtime rt;
  // An executor with nothing else to do must not run dry while the pool works for it.
  asio::io_context io;
  std::optional<int> result;
  auto slow = []() -> asio::awaitable<int> {
    co_return co_await spawn_blocking([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return 7;
    });
  };
  asio::co_spawn(io, slow(), [&](std::exception_ptr e, int value) {
    if (!e) result = value;
  });
  io.run();
  EXPECT_EQ(result, 7);
}

// A runtime that ends while an older one still runs gives the older one back its place, so
// blocking work keeps a pool to run on.
TEST(Runtime, AnOlderRuntimeIsCurrentAgainWhenAYoungerOneEnds) {
  Runtime outer;
  {
    Runtime inner;
    EXPECT_EQ(&current_runtime(), &inner);
  }
  EXPECT_EQ(&current_runtime(), &outer);
  EXPECT_NE(outer.block_on(blocking_thread_id()), std::this_thread::get_id());
}

// A count that threads raise and others wait on, with a deadline so that a pool that cannot
// run enough tasks at once fails the test instead of hanging it.
class Gauge {
 public:
  void add(int n = 1) {
    std::lock_guard l(m_);
    value_ += n;
    peak_ = std::max(peak_, value_);
    cv_.notify_all();
  }
  bool wait_for_at_least(int n, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limit, [&] { return value_ >= n; });
  }
  bool wait_for_exactly(int n, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limit, [&] { return value_ == n; });
  }
  int peak() {
    std::lock_guard l(m_);
    return peak_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int value_ = 0;
  int peak_ = 0;
};

std::size_t os_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Polls the thread count of the process until it is `n` or the limit passes.
bool os_threads_become(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (os_threads() != n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

asio::awaitable<void> wait_for_all(Gauge& started, std::atomic<int>& all_met, std::latch& done) {
  auto wait = [&started] {
    started.add();
    return started.wait_for_at_least(200);
  };
  const bool met = co_await spawn_blocking(std::move(wait));
  if (met) ++all_met;
  done.count_down();
}

TEST(BlockingPool, TwoHundredSlowCallsAreAllInFlightAtOnce) {
  Runtime rt;
  // Each call waits until all 200 have started: behind a fixed number of threads, the first
  // ones would wait for calls that cannot start.
  Gauge started;
  std::atomic<int> all_met{0};
  std::latch done(200);
  for (int i = 0; i < 200; ++i)
    asio::co_spawn(rt.io(), wait_for_all(started, all_met, done), asio::detached);
  done.wait();
  EXPECT_EQ(all_met.load(), 200);
  EXPECT_GE(rt.blocking_pool().threads(), 200u);
}

TEST(BlockingPool, NeverRunsMoreThreadsThanItsCap) {
  BlockingPool pool(4, std::chrono::seconds(10));
  Gauge running;
  Gauge finished;
  std::latch gate(1);
  for (int i = 0; i < 8; ++i) {
    pool.post([&] {
      running.add();
      gate.wait();
      running.add(-1);
      finished.add();
    });
  }
  ASSERT_TRUE(running.wait_for_at_least(4));
  EXPECT_EQ(pool.threads(), 4u);
  gate.count_down();
  ASSERT_TRUE(finished.wait_for_at_least(8));
  EXPECT_EQ(running.peak(), 4);
}

TEST(BlockingPool, IdleThreadsEndAndTheLastIdleOneTakesTheNextTask) {
  const std::size_t baseline = os_threads();
  {
    BlockingPool pool(512, std::chrono::milliseconds(100));
    Gauge started;
    std::latch release(1);
    for (int i = 0; i < 16; ++i) {
      pool.post([&] {
        started.add();
        release.wait();
      });
    }
    ASSERT_TRUE(started.wait_for_at_least(16));
    EXPECT_EQ(os_threads(), baseline + 16);
    release.count_down();
    // Each thread ends once it has been idle for the timeout; the process is back to where
    // it was without the pool being destroyed.
    EXPECT_TRUE(os_threads_become(baseline))
        << os_threads() << " threads, " << baseline << " before";
    EXPECT_EQ(pool.threads(), 0u);

    // Work after the pool shrank to nothing makes a thread again.
    std::promise<std::thread::id> ran;
    pool.post([&] { ran.set_value(std::this_thread::get_id()); });
    EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
  }
  EXPECT_TRUE(os_threads_become(baseline));

  // With two idle threads, work that comes one task at a time keeps going to the same one.
  BlockingPool pool(512, std::chrono::seconds(30));
  std::latch both(2);
  for (int i = 0; i < 2; ++i) pool.post([&] { both.arrive_and_wait(); });
  std::set<std::thread::id> used;
  for (int i = 0; i < 20; ++i) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pool.idle_threads() != 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ASSERT_EQ(pool.idle_threads(), 2u);
    std::promise<std::thread::id> ran;
    pool.post([&] { ran.set_value(std::this_thread::get_id()); });
    used.insert(ran.get_future().get());
  }
  EXPECT_EQ(used.size(), 1u);
  EXPECT_EQ(pool.threads(), 2u);
}

}  // namespace
}  // namespace common
