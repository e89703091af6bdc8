#include "common/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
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

}  // namespace
}  // namespace common
