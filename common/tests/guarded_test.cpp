/*
 * Checks that a guarded value loses no update under contention and refuses access once an
 * operation on it has thrown.
 */
#include "common/guarded.hpp"

#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Guarded, SerialisesUpdatesFromManyThreads) {
  Guarded<std::map<int, int>> g("map poisoned");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) g.with([](auto& m) { ++m[0]; });
    });
  }
  for (auto& t : threads) t.join();
  // Eight threads adding 1 a thousand times make 8000; a lost update would leave less.
  EXPECT_EQ(g.with([](auto& m) { return m[0]; }), 8000);
}

TEST(Guarded, AFailureInsidePoisonsEveryLaterOperation) {
  Guarded<int> g("counter store poisoned", 1);
  EXPECT_FALSE(g.poisoned());
  EXPECT_THROW(g.with([](int& v) -> int {
    // The value changes before the throw, so the failure leaves a half-finished update behind.
    v = 2;
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_TRUE(g.poisoned());
  try {
    g.with([](int& v) { return v; });
    FAIL() << "a poisoned store must not answer";
  } catch (const PoisonedError& e) {
    EXPECT_STREQ(e.what(), "counter store poisoned");
  }
}

}  // namespace
}  // namespace common
