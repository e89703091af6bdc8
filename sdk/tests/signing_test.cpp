#include "sdk/signing.hpp"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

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

TEST(Nonce, GeneratorFollowsTheMmixSequence) {
  const std::regex hex32("^[0-9a-f]{32}$");
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(std::regex_match(random_nonce(), hex32));

  std::uint8_t a[16], b[16], c[16];
  getrandom_fill_at(a, 1'700'000'000'123'456'789ull);
  getrandom_fill_at(b, 1'700'000'000'123'456'789ull);
  getrandom_fill_at(c, 1'700'000'000'123'456'790ull);
  EXPECT_EQ(std::memcmp(a, b, 16), 0);
  EXPECT_NE(std::memcmp(a, c, 16), 0);

  // First bytes computed by hand from the definition: state = seed ^ whitening, then
  // state = state * 6364136223846793005 + 1 (mod 2^128), byte = (state >> 33) & 0xff.
  Uint128 state = 5;
  state = (state >> 64 << 64) | (static_cast<std::uint64_t>(state) ^ 0x9E3779B97F4A7C15ull);
  std::uint8_t expect[4];
  for (auto& e : expect) {
    state = state * 6364136223846793005ull + 1;
    e = static_cast<std::uint8_t>(state >> 33);
  }
  std::uint8_t got[4];
  getrandom_fill_at(got, 5);
  EXPECT_EQ(std::memcmp(got, expect, 4), 0);
}

}  // namespace
}  // namespace sdk
