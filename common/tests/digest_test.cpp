#include "common/digest.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "common/text.hpp"

namespace common {
namespace {

TEST(Sha256, MatchesPublishedVectors) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string("\0\xff", 2),
       "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.hex) << c.input.size();
    const Sha256Digest d = sha256(c.input);
    EXPECT_EQ(hex_lower(std::span<const std::uint8_t>(d)), c.hex);
  }
}

}  // namespace
}  // namespace common
