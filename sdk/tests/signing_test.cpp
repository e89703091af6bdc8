#include "sdk/signing.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "sdk/secrets.hpp"

namespace sdk {
namespace {

namespace fs = std::filesystem;

const std::string A(64, 'a'), B(64, 'b'), C(64, 'c'), D(64, 'd'), E(64, 'e');
const std::string kUpperA(64, 'A');

class TempDir {
 public:
  TempDir() {
    static int n = 0;
    path_ = fs::temp_directory_path() /
            ("larch_keys_" + std::to_string(::getpid()) + "_" + std::to_string(++n));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(path_ / name, std::ios::binary) << content;
  }

 private:
  fs::path path_;
};

std::vector<std::string> resolve(std::map<std::string, std::string> env,
                                 std::optional<std::string> secret = std::nullopt,
                                 int* fetches = nullptr) {
  return resolve_tenant_signing_keys(common::EnvSnapshot::from(std::move(env)),
                                     [&](const std::string&) {
                                       if (fetches) ++*fetches;
                                       return secret;
                                     });
}

using Keys = std::vector<std::string>;

TEST(ResolveKeys, EnvironmentSourcesInOrder) {
  EXPECT_EQ(resolve({}), Keys{});
  EXPECT_EQ(resolve({{"LARCH_TENANT_SERVICE_SIGNING_KEY", " " + kUpperA + "\n"}}), Keys{A});
  EXPECT_EQ(resolve({{"LARCH_TENANT_SERVICE_SIGNING_KEY", A.substr(1)}}), Keys{});
  EXPECT_EQ(resolve({{"LARCH_TENANT_SERVICE_SIGNING_KEY", A + "a"}}), Keys{});
  EXPECT_EQ(resolve({{"LARCH_TENANT_SERVICE_SIGNING_KEY", A.substr(1) + "g"}}), Keys{});
  EXPECT_EQ(resolve({{"LARCH_TENANT_SERVICE_SIGNING_KEYS", " " + B + " ,, bad , " + C + ","}}),
            (Keys{B, C}));
  EXPECT_EQ(resolve({{"LARCH_TENANT_SERVICE_SIGNING_KEY", B},
                     {"LARCH_TENANT_SERVICE_SIGNING_KEYS", A + "," + B}}),
            (Keys{B, A}));
}

TEST(ResolveKeys, DirectoriesAndSshInPrecedenceOrder) {
  TempDir creds, keydir, home;
  creds.write("tenant-service-signing-key", C + "\n");
  creds.write("larch-tenant-service-signing-key", "  " + B + "  ");
  keydir.write("id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\nxyz\n");
  keydir.write("id_ed25519.pem", D);
  keydir.write("unrelated", E);
  fs::create_directories(home.path() / ".ssh");
  std::ofstream(home.path() / ".ssh" / "id_ed25519") << E;
  fs::create_directories(keydir.path() / "tenant-service-signing-key");  // not a regular file

  const std::map<std::string, std::string> env = {
      {"LARCH_TENANT_SERVICE_SIGNING_KEY", D},
      {"CREDENTIALS_DIRECTORY", creds.path()},
      {"LARCH_SIGNING_KEY_DIR", keydir.path()},
      {"HOME", home.path()},
  };
  EXPECT_EQ(resolve(env), (Keys{D, B, C}));

  auto with_ssh = env;
  with_ssh["LARCH_SIGNING_KEY_USE_SSH_DIR"] = "1";
  EXPECT_EQ(resolve(with_ssh), (Keys{D, B, C, E}));
  with_ssh["LARCH_SIGNING_KEY_USE_SSH_DIR"] = " 1";
  EXPECT_EQ(resolve(with_ssh), (Keys{D, B, C}));
  with_ssh["LARCH_SIGNING_KEY_USE_SSH_DIR"] = "1";
  with_ssh.erase("HOME");
  EXPECT_EQ(resolve(with_ssh), (Keys{D, B, C}));

  EXPECT_EQ(resolve({{"LARCH_SIGNING_KEY_DIR", (creds.path() / "missing").string()}}), Keys{});
  EXPECT_EQ(
      resolve({{"LARCH_SIGNING_KEY_DIR", (creds.path() / "tenant-service-signing-key").string()}}),
      Keys{});
}

TEST(ResolveKeys, SecretIsFetchedAfterOtherSourcesAndSkippedWhenBad) {
  int fetches = 0;
  EXPECT_EQ(resolve({{"LARCH_TENANT_SERVICE_SIGNING_KEY", A},
                     {"LARCH_TENANT_SERVICE_SIGNING_SECRET_ID", "arn:secret"}},
                    B, &fetches),
            (Keys{A, B}));
  EXPECT_EQ(fetches, 1);

  fetches = 0;
  EXPECT_EQ(resolve({{"LARCH_TENANT_SERVICE_SIGNING_SECRET_ID", "  "}}, B, &fetches), Keys{});
  EXPECT_EQ(fetches, 0);

  EXPECT_EQ(resolve({{"LARCH_TENANT_SERVICE_SIGNING_SECRET_ID", "id"}}, "CHANGEME"), Keys{});
  EXPECT_EQ(resolve({{"LARCH_TENANT_SERVICE_SIGNING_SECRET_ID", "id"}}, std::nullopt), Keys{});
  EXPECT_EQ(resolve({{"LARCH_TENANT_SERVICE_SIGNING_SECRET_ID", "id"}},
                    R"({"tenant-service-signing-key":")" + C +
                        R"(","tenant-service-signing-key-previous":")" + A + "\"}"),
            (Keys{C, A}));
}

TEST(SecretString, BareKeyOrJsonObjectOfKeys) {
  using R = std::expected<Keys, SignError>;
  const auto bad = [](SignError e) { return R(std::unexpected(e)); };
  struct Case {
    std::string text;
    R expected;
  } cases[] = {
      {"", bad(SignError::InvalidSecret)},
      {"   ", bad(SignError::InvalidSecret)},
      {"CHANGEME", bad(SignError::InvalidSecret)},
      {"REPLACE_ME with a key", bad(SignError::InvalidSecret)},
      {" " + kUpperA + " ", Keys{A}},
      {"not json", bad(SignError::InvalidHex)},
      {"[\"" + A + "\"]", bad(SignError::InvalidHex)},
      {"{}", bad(SignError::InvalidHex)},
      {R"({"other":")" + A + "\"}", bad(SignError::InvalidHex)},
      {R"({"tenant-service-signing-key":")" + kUpperA + "\"}", Keys{A}},
      {R"({"tenant-service-signing-key-previous":")" + B + R"(","tenant-service-signing-key":")" +
           A + "\"}",
       Keys{A, B}},
      {R"({"tenant-service-signing-key-z":")" + D + R"(","tenant-service-signing-key-a":")" + C +
           R"(","tenant-service-signing-keys":[")" + E +
           R"(",7,null],"tenant-service-signing-key":")" + A + "\"}",
       Keys{E, A, C, D}},
      {R"({"tenant-service-signing-keys":[")" + A + R"(","0123456789"]})",
       bad(SignError::InvalidHex)},
      {R"({"tenant-service-signing-key":"CHANGEME"})", bad(SignError::InvalidHex)},
      {R"({"tenant-service-signing-key":42,"tenant-service-signing-key-next":")" + B + "\"}",
       Keys{B}},
      {R"({"tenant-service-signing-keys":")" + A + "\"}", bad(SignError::InvalidHex)},
      {R"({"tenant-service-signing-key":")" + A + R"(","tenant-service-signing-key":")" + B + "\"}",
       Keys{B}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_signing_keys_from_secret_string(c.text), c.expected) << c.text;
  }
}

TEST(SecretValue, StringWinsThenBinaryDecodedLossily) {
  EXPECT_EQ(parse_secret_value("s", "b"), "s");
  EXPECT_EQ(parse_secret_value("", "bin"), "bin");
  EXPECT_EQ(parse_secret_value(std::nullopt, "a\xFF"), "a\xEF\xBF\xBD");
  EXPECT_EQ(parse_secret_value(std::nullopt, ""), std::nullopt);
  EXPECT_EQ(parse_secret_value("", std::nullopt), std::nullopt);
  EXPECT_EQ(parse_secret_value(" x ", std::nullopt), " x ");
}

TEST(ModeBSigner, FirstCandidateSignsAndMissingIsReported) {
  const auto missing = ModeBSigner::from_env(common::EnvSnapshot::from({}), [](const std::string&) {
    return std::optional<std::string>(B);
  });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), SignError::Missing);
  EXPECT_EQ(message(SignError::Missing), "missing signing key");
  EXPECT_EQ(message(SignError::InvalidHex), "invalid hex");
  EXPECT_EQ(message(SignError::InvalidSecret), "invalid secret");

  const auto signer = ModeBSigner::from_env(
      common::EnvSnapshot::from({{"LARCH_TENANT_SERVICE_SIGNING_KEYS", C + "," + A}}), nullptr);
  ASSERT_TRUE(signer);
  const auto expected_key = ModeBSigner::from_key_hex(C);
  EXPECT_EQ((*signer)->key().public_key(), (*expected_key)->key().public_key());

  const auto header = (*signer)->authorize("t", "GET", "/v1/tenants/t/library", "");
  ASSERT_TRUE(header);
  EXPECT_TRUE(header->starts_with("Larch-Envelope_v1 "));
  EXPECT_NE(header->find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 18),
            header->size() + 1);
  EXPECT_EQ(header->find(C), std::string::npos);
}

// The nonce as it travels: inside the base64url envelope of the Authorization header.
std::string nonce_of(const std::string& header) {
  const auto json = common::base64url_decode(header.substr(header.find(' ') + 1));
  if (!json) return {};
  const std::string key = R"("nonce":")";
  const auto at = json->find(key);
  if (at == std::string::npos) return {};
  const auto from = at + key.size();
  return json->substr(from, json->find('"', from) - from);
}

// Runs `make` on several threads at once, `per_thread` times each, and returns every result.
template <class Make>
std::vector<std::string> from_threads(int threads, int per_thread, Make make) {
  std::vector<std::vector<std::string>> got(static_cast<std::size_t>(threads));
  {
    std::vector<std::jthread> running;
    for (int t = 0; t < threads; ++t) {
      running.emplace_back([&, t] {
        auto& mine = got[static_cast<std::size_t>(t)];
        mine.reserve(static_cast<std::size_t>(per_thread));
        for (int i = 0; i < per_thread; ++i) mine.push_back(make());
      });
    }
  }
  std::vector<std::string> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  return all;
}

void expect_distinct_nonces(const std::vector<std::string>& nonces) {
  std::unordered_set<std::string> seen;
  std::size_t repeats = 0;
  for (const auto& n : nonces) {
    ASSERT_TRUE(n.size() == 32 && n.find_first_not_of("0123456789abcdef") == std::string::npos)
        << n;
    if (!seen.insert(n).second) ++repeats;
  }
  EXPECT_EQ(repeats, 0u) << "of " << nonces.size() << " nonces";
}

TEST(Nonce, ConcurrentSigningsNeverRepeatANonce) {
  const auto signer = ModeBSigner::from_key_hex(A);
  ASSERT_TRUE(signer);
  expect_distinct_nonces(from_threads(8, 250, [&] {
    const auto header = (*signer)->authorize("t", "GET", "/v1/tenants/t/library", "");
    return header ? nonce_of(*header) : std::string("unsigned");
  }));
  // Bare nonces come fast enough that threads on different cores take many in the same clock
  // tick, where a clock-seeded generator gives them all the same value.
  expect_distinct_nonces(from_threads(4, 100'000, [] { return random_nonce().value_or(""); }));
}

// Small asks come from a block drawn ahead: a child process must not hand out the bytes its
// parent still holds, and asks of every size around the block's end must stay distinct.
TEST(Nonce, PooledBytesAreNeverHandedOutTwice) {
  std::uint8_t first[16];
  ASSERT_TRUE(random_fill(first));  // the pool is now part used
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::uint8_t mine[16] = {};
    const bool ok = random_fill(mine);
    const ssize_t wrote = ::write(pipe_fds[1], mine, sizeof mine);
    ::_exit(ok && wrote == static_cast<ssize_t>(sizeof mine) ? 0 : 1);
  }
  std::uint8_t parents[16], childs[16] = {};
  ASSERT_TRUE(random_fill(parents));
  ASSERT_EQ(::read(pipe_fds[0], childs, sizeof childs), static_cast<ssize_t>(sizeof childs));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(std::memcmp(parents, childs, sizeof parents), 0);

  std::set<std::string> seen;
  for (int round = 0; round < 200; ++round) {
    for (const std::size_t size : {1, 7, 16, 33, 64, 65, 200}) {
      std::vector<std::uint8_t> bytes(size);
      ASSERT_TRUE(random_fill(bytes));
      if (size >= 7) {
        EXPECT_TRUE(seen.insert(std::string(bytes.begin(), bytes.end())).second);
      }
    }
  }
}

TEST(Nonce, RandomFillUsesTheWholeBuffer) {
  // 64 bytes left at zero by a fill that does nothing would all stay zero; random bytes do not.
  std::uint8_t a[64] = {}, b[64] = {};
  ASSERT_TRUE(random_fill(a));
  ASSERT_TRUE(random_fill(b));
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  EXPECT_NE(std::count(std::begin(a), std::end(a), std::uint8_t{0}), 64);
  EXPECT_EQ(message(SignError::NoRandomness), "no random bytes for the nonce");
}

}  // namespace
}  // namespace sdk
