#include "common/runtime.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace common
