/*
 * Drives the JSON client over HTTP against a Node peer and checks its results, error kinds and
 * retry counts. The fixture starts one peer for the whole suite, builds clients whose
 * configuration points at it, and asks it how many requests it has counted under a key. A typical
 * test sends a request, inspects the value or error, then compares that count with the attempts
 * expected. The counts live in the peer and outlast a test, so repeating the same keys needs a
 * reset first. The last test resolves endpoints from configuration and sends nothing.
 */
#include "aws/client.hpp"

#include <gtest/gtest.h>

#include "aws/dynamodb.hpp"
#include "aws/secrets_manager.hpp"
#include "common/json/reader.hpp"
#include "common/runtime.hpp"
#include "tests/support/node_peer.hpp"

namespace aws {
namespace {

class StandIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = new test_support::NodePeer("tests/support/aws_standin.mjs");
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  // `try_emplace` leaves a key the caller has set, so a test replaces a default by passing its own
  // value. The file paths and the metadata switch keep the machine's own AWS setup out of the
  // result. `peer_` is dereferenced here, so this works only between suite set-up and tear-down.
  static Config config(std::map<std::string, std::string> env) {
    env.try_emplace("AWS_CONFIG_FILE", "/nonexistent/config");
    env.try_emplace("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials");
    env.try_emplace("AWS_EC2_METADATA_DISABLED", "true");
    env.try_emplace("AWS_REGION", "us-east-1");
    env.try_emplace("AWS_ACCESS_KEY_ID", "AKIDLARCHTEST");
    env.try_emplace("AWS_SECRET_ACCESS_KEY", "larch-test-secret-key");
    env.try_emplace("AWS_ENDPOINT_URL", peer_->url());
    return Config::load(common::EnvSnapshot::from(std::move(env)));
  }

  static std::shared_ptr<JsonClient> client(ServiceSpec spec,
                                            std::map<std::string, std::string> env = {},
                                            ClientOptions options = {}) {
    Config c = config(std::move(env));
    // The loader holds its own copy of the configuration, because `c` is moved into the client two
    // statements later.
    auto cache = std::make_shared<CredentialsCache>(
        [c] { return resolve_credentials_chain(c, ChainOptions{}); });
    // Replaces any base delay the caller passed, so that tests running into three attempts stay
    // short; the other options go through unchanged.
    options.retry.base_delay = std::chrono::milliseconds(5);
    return std::make_shared<JsonClient>(spec, std::move(c), std::move(cache), std::move(options));
  }

  // The key is a secret id or a table name in these tests. It goes into the URL unencoded, so it
  // must not contain characters with a meaning in a query, such as `&` or `#`.
  static int hits(const std::string& key) {
    http::ClientRequest req;
    req.method = "GET";
    req.url = peer_->url() + "/__hits?key=" + key;
    const auto resp = http::perform(req);
    EXPECT_TRUE(resp);
    auto doc = common::json::Document::parse(resp->body);
    return static_cast<int>(doc->root()["hits"].get_int64().value());
  }

  // `ASSERT_TRUE` needs a function returning void, which is why `hits` uses `EXPECT_TRUE` instead.
  // It leaves this helper only: after a failed reset the calling test is marked failed but runs
  // on.
  static void reset_hits() {
    http::ClientRequest req;
    req.method = "GET";
    req.url = peer_->url() + "/__reset";
    ASSERT_TRUE(http::perform(req));
  }

  // `call` on this thread, or `async_call` awaited on a runtime of its own.
  static std::expected<std::string, Error> send(const JsonClient& c, bool async,
                                                std::string operation, std::string body) {
    if (!async) return c.call(operation, body);
    common::Runtime runtime;
    return runtime.block_on(c.async_call(std::move(operation), std::move(body)));
  }

  static inline test_support::NodePeer* peer_ = nullptr;
};

TEST_F(StandIn, GetSecretValueStringBinaryAndErrors) {
  const auto sm = client(kSecretsManager);
  const auto s = secrets_manager::get_secret_value(*sm, "larch/signing-string");
  ASSERT_TRUE(s) << s.error().display();
  std::string key;
  for (int i = 0; i < 32; ++i) key += "1f";
  EXPECT_EQ(s->secret_string, R"({"tenant-service-signing-key":")" + key + "\"}");
  EXPECT_FALSE(s->secret_binary);

  const auto b = secrets_manager::get_secret_value(*sm, "larch/signing-binary");
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_FALSE(b->secret_string);
  std::string expected_binary;
  for (int i = 0; i < 32; ++i) expected_binary += "2e";
  // Compared as 64 characters of text, `2e` 32 times, not as 32 raw bytes.
  EXPECT_EQ(b->secret_binary, expected_binary);

  const auto arn = secrets_manager::get_secret_value(
      *sm, "arn:aws:secretsmanager:us-east-1:123456789012:secret:larch/arn-AbCdEf");
  ASSERT_TRUE(arn);
  EXPECT_EQ(arn->secret_string, "by-arn");

  const auto missing = secrets_manager::get_secret_value(*sm, "larch/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_service("ResourceNotFoundException"));
  EXPECT_EQ(missing.error().status, 400);

  const auto denied = secrets_manager::get_secret_value(*sm, "larch/denied");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().display(),
            "AccessDeniedException: User is not authorized to perform "
            "secretsmanager:GetSecretValue");
  EXPECT_EQ(hits("larch/denied"), 1);  // a refusal is not retried
}

TEST_F(StandIn, TemporaryCredentialsAreSignedWithTheirSessionToken) {
  const auto sm = client(kSecretsManager, {{"AWS_ACCESS_KEY_ID", "ASIALARCHTEMP"},
                                           {"AWS_SECRET_ACCESS_KEY", "larch-temporary-secret"},
                                           {"AWS_SESSION_TOKEN", "larch-session-token"}});
  EXPECT_TRUE(secrets_manager::get_secret_value(*sm, "larch/both"));

  // Just the secret differs from the defaults; the key id stays the usual one, so the refusal must
  // come from the signature.
  const auto wrong = client(kSecretsManager, {{"AWS_SECRET_ACCESS_KEY", "not-the-secret"}});
  const auto r = secrets_manager::get_secret_value(*wrong, "larch/both");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_service("InvalidSignatureException"));
}

TEST_F(StandIn, RetriesServerFaultsAndThrottlingUpToThreeAttempts) {
  const auto sm = client(kSecretsManager);
  // The third attempt is the last. `larch/flaky-2` succeeds on it, hence `ok after 3`, while
  // `larch/flaky-3` still fails and its 500 is returned after 3 hits. No other test here uses
  // these keys, so their counts start at zero.
  const auto two = secrets_manager::get_secret_value(*sm, "larch/flaky-2");
  ASSERT_TRUE(two) << two.error().display();
  EXPECT_EQ(two->secret_string, "ok after 3");
  const auto three = secrets_manager::get_secret_value(*sm, "larch/flaky-3");
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().status, 500);
  EXPECT_EQ(hits("larch/flaky-3"), 3);
  const auto throttled = secrets_manager::get_secret_value(*sm, "larch/throttled-2");
  ASSERT_TRUE(throttled);
  EXPECT_EQ(hits("larch/throttled-2"), 3);
}

TEST_F(StandIn, DynamoErrorShapesAndRetryDecisions) {
  for (const bool async : {false, true}) {
    SCOPED_TRACE(async ? "async_call" : "call");
    // Without the reset the second pass would add to the first: `condition` would show 2 hits
    // where 1 is expected.
    reset_hits();
    const auto ddb = client(kDynamoDb);
    const auto put = [&](const std::string& table) {
      return send(*ddb, async, "PutItem", R"({"TableName":")" + table + R"(","Item":{}})");
    };
    const auto condition = put("condition");
    ASSERT_FALSE(condition);
    EXPECT_TRUE(condition.error().is_service("ConditionalCheckFailedException"));
    EXPECT_EQ(condition.error().message, "The conditional request failed");
    EXPECT_EQ(hits("condition"), 1);  // never retried

    const auto fault = put("fault-500");
    ASSERT_FALSE(fault);
    EXPECT_TRUE(fault.error().is_service("InternalServerError"));
    EXPECT_EQ(hits("fault-500"), 3);

    EXPECT_TRUE(put("throttle-2"));
    EXPECT_EQ(hits("throttle-2"), 3);

    const auto header = put("header-only");
    ASSERT_FALSE(header);
    EXPECT_TRUE(header.error().is_service("ValidationException"));

    const auto echo = put("echo");
    ASSERT_TRUE(echo) << echo.error().display();
    EXPECT_EQ(*echo, "{}");
  }
}

TEST_F(StandIn, TimeOutsAreRetriedThenReported) {
  for (const bool async : {false, true}) {
    SCOPED_TRACE(async ? "async_call" : "call");
    reset_hits();
    ClientOptions options;
    options.timeout = std::chrono::milliseconds(200);
    const auto ddb = client(kDynamoDb, {}, options);
    const auto r = send(*ddb, async, "GetItem", R"({"TableName":"silent","Key":{}})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::Transport);
    // Three hits show that the 200 ms limit applies to each attempt; one limit over the whole call
    // would leave no time for a retry.
    EXPECT_EQ(hits("silent"), 3);
  }
}

TEST_F(StandIn, MissingRegionOrCredentialsFailTheRequestNotTheClient) {
  const auto no_region = client(kDynamoDb, {{"AWS_REGION", ""}});
  const auto r = no_region->call("GetItem", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Config);
  EXPECT_EQ(r.error().display(), "AWS configuration error: no region configured");

  // Both variables are passed so that `config` does not fill in its default keys; the client is
  // still built and the error appears when a request is sent.
  const auto no_creds =
      client(kDynamoDb, {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}});
  for (const bool async : {false, true}) {
    SCOPED_TRACE(async ? "async_call" : "call");
    const auto c = send(*no_creds, async, "GetItem", "{}");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, Error::Kind::Credentials);
    EXPECT_EQ(c.error().display().find("larch-test-secret-key"), std::string::npos);
  }
}

TEST_F(StandIn, RegionalEndpointsWithoutOverride) {
  // Loads directly instead of through `config`, which would add the peer's URL as an endpoint
  // override.
  const Config c = Config::load(common::EnvSnapshot::from(
      {{"AWS_CONFIG_FILE", "/nonexistent"}, {"AWS_REGION", "eu-west-1"}}));
  EXPECT_EQ(resolve_endpoint(kDynamoDb, c)->to_string(),
            "https://dynamodb.eu-west-1.amazonaws.com/");
  EXPECT_EQ(resolve_endpoint(kSecretsManager, c)->to_string(),
            "https://secretsmanager.eu-west-1.amazonaws.com/");
  const Config cn = Config::load(common::EnvSnapshot::from(
      {{"AWS_CONFIG_FILE", "/nonexistent"}, {"AWS_REGION", "cn-north-1"}}));
  // China regions have their own domain suffix, `amazonaws.com.cn`.
  EXPECT_EQ(resolve_endpoint(kDynamoDb, cn)->to_string(),
            "https://dynamodb.cn-north-1.amazonaws.com.cn/");
}

}  // namespace
}  // namespace aws
