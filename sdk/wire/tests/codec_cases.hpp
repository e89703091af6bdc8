#pragma once

#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/json/codec.hpp"

namespace sdk::wire::testing {

// One decode case: the input, and either the compact text it encodes back to or the decode
// error's message.
struct CodecCase {
  CodecCase(std::string_view in, std::string_view enc, std::string_view err = {})
      : input(in), encoded(enc), error(err) {}
  std::string input;
  std::string encoded;
  std::string error;
};

// Decodes every case; a success must encode to the expected text and read back to the same
// value, a failure must carry the expected message.
template <class T>
void check_cases(std::span<const CodecCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 160));
    const auto decoded = common::json::decode<T>(c.input);
    if (!c.error.empty()) {
      ASSERT_FALSE(decoded) << common::json::encode(*decoded);
      EXPECT_EQ(decoded.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(decoded) << decoded.error().message();
    const std::string encoded = common::json::encode(*decoded);
    EXPECT_EQ(encoded, c.encoded);
    const auto again = common::json::decode<T>(encoded);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(*again == *decoded) << "round trip changed the value";
  }
}

}  // namespace sdk::wire::testing
