/*
 * Runs the secret lookup against a local Node peer that answers in place of AWS Secrets Manager,
 * then follows the result into ModeBSigner. The suite starts one peer, and each test points the
 * environment at it and installs fetch_signing_secret as the reader that from_env calls. The tests
 * cover the lookup's outcomes, a fetch from inside a coroutine, and which key source wins. Because
 * the peer is shared, its request counts carry over between tests and are compared as differences.
 */
#include "host/process/signing_secret.hpp"

#include <boost/asio/co_spawn.hpp>

#include <gtest/gtest.h>

#include "common/runtime.hpp"
#include "common/text.hpp"
#include "http/client/curl_client.hpp"
#include "sdk/signing.hpp"
#include "tests/support/node_peer.hpp"
#include "tests/support/scoped_env.hpp"

namespace host {
namespace {

using sdk::ModeBSigner;
using sdk::SignError;

std::string repeat(const char* pair, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += pair;
  return out;
}

// Thirty-two pairs make 64 hex digits, a 32-byte key in the form from_key_hex accepts.
const std::string kStringKey = repeat("1f", 32);  // held by larch/signing-string
const std::string kBinaryKey = repeat("2e", 32);  // held by larch/signing-binary

class SecretsManager : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = new test_support::NodePeer("tests/support/aws_standin.mjs");
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  // The installed fetcher is not part of the fixture object, so it would outlast the test if it
  // were not removed.
  void TearDown() override { sdk::install_secret_fetcher(nullptr); }
  void SetUp() override {
    env_.set("AWS_ENDPOINT_URL_SECRETS_MANAGER", peer_->url());
    env_.set("AWS_ENDPOINT_URL", std::nullopt);
    env_.set("AWS_REGION", "us-east-1");
    env_.set("AWS_ACCESS_KEY_ID", "AKIDLARCHTEST");
    env_.set("AWS_SECRET_ACCESS_KEY", "larch-test-secret-key");
    env_.set("AWS_SESSION_TOKEN", std::nullopt);
    env_.set("AWS_PROFILE", std::nullopt);
    // Missing files, a cleared profile and disabled metadata keep the machine's own AWS settings
    // from supplying a region or credentials.
    env_.set("AWS_CONFIG_FILE", "/nonexistent/aws-config");
    env_.set("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/aws-credentials");
    env_.set("AWS_EC2_METADATA_DISABLED", "true");
    sdk::install_secret_fetcher(fetch_signing_secret);
    // These could supply a key by another route and hide whether the secret was used.
    for (const char* name :
         {"LARCH_TENANT_SERVICE_SIGNING_KEY", "LARCH_TENANT_SERVICE_SIGNING_KEYS",
          "CREDENTIALS_DIRECTORY", "LARCH_SIGNING_KEY_DIR", "LARCH_SIGNING_KEY_USE_SSH_DIR"})
      env_.set(name, std::nullopt);
  }

  // The nested type keeps three outcomes apart: a value, an empty optional for a secret that does
  // not exist, and an error for a lookup that failed.
  static std::expected<std::optional<std::string>, SecretError> get(const std::string& id) {
    return get_secret_string(id);
  }

  // Reads the peer's request count for one secret. The number follows the first colon, and stoi
  // stops at the first character that is not a digit.
  static int hits(const std::string& key) {
    http::ClientRequest req;
    req.method = "GET";
    req.url = peer_->url() + "/__hits?key=" + key;
    const auto resp = http::perform(req);
    const auto at = resp->body.find(':');
    return std::stoi(resp->body.substr(at + 1));
  }

  test_support::ScopedEnv env_;
  static inline test_support::NodePeer* peer_ = nullptr;
};

TEST_F(SecretsManager, GetSecretStringForEachShapeOfAnswer) {
  EXPECT_EQ(*get("larch/signing-string"),
            "{\"tenant-service-signing-key\":\"" + kStringKey + "\"}");
  EXPECT_EQ(*get("larch/signing-binary"), kBinaryKey);
  // Each invalid byte becomes U+FFFD. The literal is split because the b would otherwise be read
  // as part of the hex escape.
  EXPECT_EQ(*get("larch/binary-invalid-utf8"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  // An empty string counts as absent and the binary value is used; a filled string wins over the
  // binary one.
  EXPECT_EQ(*get("larch/empty-string-with-binary"), "from-binary");
  EXPECT_EQ(*get("larch/both"), "from-string");
  EXPECT_EQ(*get("larch/does-not-exist"), std::nullopt);
  const auto denied = get("larch/denied");
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().text.find("AccessDeniedException"), std::string::npos);

  env_.set("AWS_REGION", std::nullopt);
  env_.set("AWS_DEFAULT_REGION", std::nullopt);
  const auto no_region = get("larch/both");
  ASSERT_FALSE(no_region);
  EXPECT_EQ(no_region.error().text, "AWS configuration error: no region configured");
}

TEST_F(SecretsManager, FetchIsAPlainCallThatTasksRunOnTheBlockingPool) {
  EXPECT_EQ(fetch_signing_secret("larch/both"), "from-string");
  // Here a refused lookup and a missing secret both come back as nullopt, so the caller cannot
  // tell them apart.
  EXPECT_EQ(fetch_signing_secret("larch/denied"), std::nullopt);
  EXPECT_EQ(fetch_signing_secret("larch/does-not-exist"), std::nullopt);

  common::Runtime rt;
  auto inside = []() -> boost::asio::awaitable<std::optional<std::string>> {
    auto fetch = [] { return fetch_signing_secret("larch/signing-binary"); };
    // The fetch blocks its thread, so it goes to the blocking pool and the coroutine waits without
    // holding up the runtime.
    co_return co_await common::spawn_blocking(std::move(fetch));
  };
  EXPECT_EQ(rt.block_on(inside()), kBinaryKey);
}

TEST_F(SecretsManager, TheSigningKeyCanComeFromASecret) {
  env_.set("LARCH_TENANT_SERVICE_SIGNING_SECRET_ID", "larch/signing-string");
  const auto from_secret = ModeBSigner::from_env();
  ASSERT_TRUE(from_secret);
  const auto expected = ModeBSigner::from_key_hex(kStringKey);
  EXPECT_EQ((*from_secret)->key().public_key(), (*expected)->key().public_key());

  // A key in the environment still signs; the secret is fetched all the same.
  const int before = hits("larch/signing-binary");
  env_.set("LARCH_TENANT_SERVICE_SIGNING_SECRET_ID", "larch/signing-binary");
  // This key differs from both stored ones, so the public key shows which source was used.
  env_.set("LARCH_TENANT_SERVICE_SIGNING_KEY", repeat("3c", 32));
  const auto from_env = ModeBSigner::from_env();
  ASSERT_TRUE(from_env);
  EXPECT_EQ((*from_env)->key().public_key(),
            (*ModeBSigner::from_key_hex(repeat("3c", 32)))->key().public_key());
  EXPECT_EQ(hits("larch/signing-binary"), before + 1);

  // Without an installed reader no secret is looked up at all.
  sdk::install_secret_fetcher(nullptr);
  const int unread = hits("larch/signing-binary");
  env_.set("LARCH_TENANT_SERVICE_SIGNING_KEY", std::nullopt);
  EXPECT_EQ(ModeBSigner::from_env().error(), SignError::Missing);
  EXPECT_EQ(hits("larch/signing-binary"), unread);
  // The reader has to be back in place, or the last case would give Missing without asking for the
  // denied secret.
  sdk::install_secret_fetcher(fetch_signing_secret);

  // A refused secret is no key at all, not a failure of its own.
  env_.set("LARCH_TENANT_SERVICE_SIGNING_KEY", std::nullopt);
  env_.set("LARCH_TENANT_SERVICE_SIGNING_SECRET_ID", "larch/denied");
  const auto missing = ModeBSigner::from_env();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), SignError::Missing);
}

}  // namespace
}  // namespace host
