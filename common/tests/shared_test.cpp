#include "common/shared.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace common {
namespace {

struct Whole {
  std::string name;
  std::vector<int> items;
  bool operator==(const Whole&) const = default;
};

TEST(Shared, CopiesShareOneValueAndCompareByValue) {
  const Shared<Whole> a(Whole{"a", {1, 2}});
  const Shared<Whole> b = a;
  EXPECT_EQ(&*a, &*b);
  EXPECT_EQ(a, Shared<Whole>(Whole{"a", {1, 2}}));
  EXPECT_NE(a, Shared<Whole>(Whole{"b", {1, 2}}));
  // An empty one reads as the default value and equals a shared default.
  const Shared<Whole> empty;
  EXPECT_EQ(empty->name, "");
  EXPECT_EQ(empty, Shared<Whole>(Whole{}));
}

TEST(Shared, PartKeepsTheWholeAlive) {
  Shared<std::vector<int>> items;
  {
    const Shared<Whole> whole(Whole{"w", {7, 8, 9}});
    items = whole.part(whole->items);
    EXPECT_EQ(&*items, &whole->items);
  }
  // The whole went out of scope here; the part still reads it (ASan would catch a dangling one).
  EXPECT_EQ(*items, (std::vector<int>{7, 8, 9}));
}

}  // namespace
}  // namespace common
