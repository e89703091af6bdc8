#include "common/digest.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <span>
#include <string>
#include <thread>
#include <vector>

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

TEST(HmacSha256, MatchesPublishedVectors) {
  struct Case {
    std::string key, data;
    const char* hex;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    const Sha256Digest d = hmac_sha256(c.key, c.data);
    EXPECT_EQ(hex_lower(std::span<const std::uint8_t>(d)), c.hex) << c.data;
  }
}

// A thread's context stays keyed between calls and starts again from the same key's pads when
// the next key is that key: runs of one key with changing texts, keys that differ only in
// length or in their last byte, and the empty key must each give what a fresh HMAC gives.
TEST(HmacSha256, RunsOfOneKeyAndNearKeysMatchAFreshComputation) {
  const auto fresh = [](std::string_view key, std::string_view data) {
    Sha256Digest out{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
    return out;
  };
  const std::string keys[] = {"k",
                              "k",
                              "k2",
                              "k",
                              "",
                              "",
                              std::string(64, 'a'),
                              std::string(65, 'a'),
                              std::string(65, 'a'),
                              std::string(1, '\0'),
                              ""};
  const std::string texts[] = {"", "one", std::string(1000, 'x'), "two"};
  for (const auto& key : keys) {
    for (const auto& text : texts) {
      EXPECT_EQ(hmac_sha256(key, text), fresh(key, text)) << key.size() << " " << text.size();
    }
  }
}

// Each thread reuses its own hashing contexts: interleaved keys and threads must not bleed
// into one another.
TEST(Digests, InterleavedUseOnManyThreadsKeepsEveryResult) {
  const std::string sha_abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string hmac_jefe = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        const Sha256Digest other = hmac_sha256(std::to_string(i), "x");
        const Sha256Digest h = hmac_sha256("Jefe", "what do ya want for nothing?");
        if (hex_lower(std::span<const std::uint8_t>(h)) != hmac_jefe) ++wrong;
        if (sha256_hex("abc") != sha_abc) ++wrong;
        if (other == h) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace common
