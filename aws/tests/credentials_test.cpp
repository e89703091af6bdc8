/*
 * Checks where credentials come from and how long they are kept. The chain tests turn a map into a
 * configuration, resolve it, and read `source` or the key id to see which source answered; web
 * identity, container and instance metadata requests go to a Node peer that runs for the whole
 * suite. Tokens and profiles sit in temporary files, which must outlive the resolve call that
 * reads them. The cache tests need no peer: they pass in a loader and a clock of their own, so
 * expiry is reached by setting a number instead of waiting.
 */
#include "aws/credentials.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/time.hpp"
#include "tests/support/node_peer.hpp"

namespace aws {
namespace {

namespace fs = std::filesystem;

class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    static int n = 0;
    // Process id plus counter keep the names apart, both between parallel runs and between several
    // files in one test.
    path_ = (fs::temp_directory_path() /
             ("larch_awscred_" + std::to_string(::getpid()) + "_" + std::to_string(++n)))
                .string();
    std::ofstream(path_) << content;
  }
  ~TempFile() { fs::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class Chain : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = new test_support::NodePeer("tests/support/aws_standin.mjs");
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  // A configuration that can reach nothing but the stand-in: no files, no instance metadata.
  static Config config(std::map<std::string, std::string> env) {
    env.try_emplace("AWS_CONFIG_FILE", "/nonexistent/config");
    env.try_emplace("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials");
    env.try_emplace("AWS_EC2_METADATA_DISABLED", "true");
    env.try_emplace("AWS_REGION", "us-east-1");
    return Config::load(common::EnvSnapshot::from(std::move(env)));
  }

  static inline test_support::NodePeer* peer_ = nullptr;
};

TEST_F(Chain, EnvironmentComesFirst) {
  // The file offers a complete pair too, so `AKIDENV` below shows precedence and not a lack of
  // choice.
  TempFile creds("[default]\naws_access_key_id = FROMFILE\naws_secret_access_key = s\n");
  const auto c = resolve_credentials_chain(config({{"AWS_ACCESS_KEY_ID", "AKIDENV"},
                                                   {"AWS_SECRET_ACCESS_KEY", "envsecret"},
                                                   {"AWS_SESSION_TOKEN", "tok"},
                                                   {"AWS_SHARED_CREDENTIALS_FILE", creds.path()}}),
                                           {});
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->access_key_id, "AKIDENV");
  EXPECT_EQ(c->secret_access_key, "envsecret");
  EXPECT_EQ(c->session_token, "tok");
  EXPECT_FALSE(c->expires_at);
  EXPECT_EQ(c->source, "environment");

  // A key id without its secret is not a source: the shared file answers instead.
  const auto f = resolve_credentials_chain(
      config({{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SHARED_CREDENTIALS_FILE", creds.path()}}),
      {});
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->access_key_id, "FROMFILE");
  EXPECT_EQ(f->source, "profile");
}

TEST_F(Chain, SharedFilesOfTheActiveProfile) {
  TempFile cfg(
      "[profile dev]\naws_access_key_id = CFGKEY\naws_secret_access_key = cfgsecret\n"
      "aws_session_token = cfgtoken\n");
  TempFile creds("[default]\naws_access_key_id = DEFAULTKEY\naws_secret_access_key = d\n");
  // The credentials file knows `[default]` only, so the keys of `dev` have to come from the config
  // file.
  const auto dev =
      resolve_credentials_chain(config({{"AWS_PROFILE", "dev"},
                                        {"AWS_CONFIG_FILE", cfg.path()},
                                        {"AWS_SHARED_CREDENTIALS_FILE", creds.path()}}),
                                {});
  ASSERT_TRUE(dev) << dev.error();
  EXPECT_EQ(dev->access_key_id, "CFGKEY");
  EXPECT_EQ(dev->session_token, "cfgtoken");
  const auto def = resolve_credentials_chain(
      config({{"AWS_CONFIG_FILE", cfg.path()}, {"AWS_SHARED_CREDENTIALS_FILE", creds.path()}}), {});
  ASSERT_TRUE(def);
  EXPECT_EQ(def->access_key_id, "DEFAULTKEY");

  // A profile that asks for a source this client lacks stops the chain with a clear error.
  TempFile process("[default]\ncredential_process = /bin/creds\n");
  const auto bad = resolve_credentials_chain(config({{"AWS_CONFIG_FILE", process.path()}}), {});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("not support"), std::string::npos);
}

TEST_F(Chain, WebIdentityThroughSts) {
  // Ends in a newline, as token files often do; the exchange has to succeed all the same.
  TempFile token("web-identity-jwt\n");
  const auto c =
      resolve_credentials_chain(config({{"AWS_WEB_IDENTITY_TOKEN_FILE", token.path()},
                                        {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/larch"},
                                        {"AWS_ROLE_SESSION_NAME", "larch-session"},
                                        {"AWS_ENDPOINT_URL_STS", peer_->url() + "/sts/"}}),
                                {});
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->access_key_id, "ASIALARCHTEMP");
  EXPECT_EQ(c->session_token, "larch-session-token");
  ASSERT_TRUE(c->expires_at);
  EXPECT_GT(*c->expires_at, common::unix_now());
  EXPECT_EQ(c->source, "web identity");

  // The profile form of the same source.
  TempFile cfg(
      "[default]\nrole_arn = arn:aws:iam::123456789012:role/larch\n"
      "web_identity_token_file = " +
      token.path() + "\n");
  // No role session name is set in this case, so the client has to manage without one.
  const auto p = resolve_credentials_chain(
      config({{"AWS_CONFIG_FILE", cfg.path()}, {"AWS_ENDPOINT_URL_STS", peer_->url() + "/sts/"}}),
      {});
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->access_key_id, "ASIALARCHTEMP");

  TempFile wrong("another-token");
  const auto refused =
      resolve_credentials_chain(config({{"AWS_WEB_IDENTITY_TOKEN_FILE", wrong.path()},
                                        {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/larch"},
                                        {"AWS_ENDPOINT_URL_STS", peer_->url() + "/sts/"}}),
                                {});
  ASSERT_FALSE(refused);
  // The peer's code and message must reach the caller. The `&` has to appear plain, so an escaped
  // form left from the reply would fail this check.
  EXPECT_NE(refused.error().find("InvalidIdentityToken: Token & role refused"), std::string::npos)
      << refused.error();
}

TEST_F(Chain, ContainerEndpointWithTokenOrTokenFile) {
  const std::string full = peer_->url() + "/container/creds";
  const auto with_token = resolve_credentials_chain(
      config({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", full},
              {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-auth-token"}}),
      {});
  ASSERT_TRUE(with_token) << with_token.error();
  EXPECT_EQ(with_token->access_key_id, "ASIALARCHTEMP");
  EXPECT_EQ(with_token->source, "container");
  ASSERT_TRUE(with_token->expires_at);

  TempFile token_file("container-auth-token\n");
  // The variable holds a token the peer refuses, as the 401 below shows, so success means that the
  // token file took precedence.
  const auto with_file = resolve_credentials_chain(
      config({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", full},
              {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "wrong"},
              {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", token_file.path()}}),
      {});
  ASSERT_TRUE(with_file) << with_file.error();

  const auto refused =
      resolve_credentials_chain(config({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", full},
                                        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "wrong"}}),
                                {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("HTTP 401"), std::string::npos);

  // The token is sent in a header, where CR LF would end the line and start another one; such a
  // token has to give an error.
  const auto injected =
      resolve_credentials_chain(config({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", full},
                                        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "a\r\nX-Evil: 1"}}),
                                {});
  ASSERT_FALSE(injected);
}

TEST_F(Chain, ContainerUrlRules) {
  const auto url = [](std::map<std::string, std::string> env) {
    return container_credentials_url(config(std::move(env)));
  };
  // The result has two layers. The outer one is empty when neither variable is set; the inner one
  // holds the URL or an error, hence the double `**`.
  EXPECT_FALSE(url({}));
  // The path is appended to a fixed host, and a missing leading slash is added, as `v2/x` shows.
  EXPECT_EQ(**url({{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/abc"}}),
            "http://169.254.170.2/v2/credentials/abc");
  // The relative form wins over the full one.
  EXPECT_EQ(**url({{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "v2/x"},
                   {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1/x"}}),
            "http://169.254.170.2/v2/x");
  // Plain http is accepted for loopback hosts and the two fixed addresses listed; the https URL
  // may name another host.
  for (const char* ok : {"http://127.0.0.1:9/x", "http://127.1.2.3/x", "http://localhost/x",
                         "http://[::1]/x", "http://169.254.170.23/v1/credentials",
                         "http://[fd00:ec2::23]/v1", "https://creds.example.com/x"}) {
    const auto u = url({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", ok}});
    ASSERT_TRUE(u);
    EXPECT_TRUE(*u) << ok;
  }
  // The host has to be read as a whole address: `127.0.0.1.evil` starts like loopback but is a
  // name, and `1270.0.0.1` is no loopback address at all. Each of them gives an error in the inner
  // layer, not an empty outer one.
  for (const char* bad : {"http://10.0.0.1/x", "http://example.com/x", "http://127.0.0.1.evil/x",
                          "http://1270.0.0.1/", "not a url"}) {
    const auto u = url({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", bad}});
    ASSERT_TRUE(u);
    EXPECT_FALSE(*u) << bad;
  }
}

TEST_F(Chain, InstanceMetadataVersion2) {
  // The default switch is overridden here, and the endpoint leads to the peer instead of the
  // instance address.
  const auto c =
      resolve_credentials_chain(config({{"AWS_EC2_METADATA_DISABLED", "false"},
                                        {"AWS_EC2_METADATA_SERVICE_ENDPOINT", peer_->url() + "/"}}),
                                {});
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->access_key_id, "ASIALARCHTEMP");
  EXPECT_EQ(c->source, "instance metadata");
  ASSERT_TRUE(c->expires_at);

  const auto none = resolve_credentials_chain(config({}), {});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("no AWS credentials"), std::string::npos);
}

TEST(Iso8601, ReadsUtcAndOffsets) {
  EXPECT_EQ(parse_iso8601("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(parse_iso8601("2026-12-14T01:00:00Z"), 1797210000);
  EXPECT_EQ(parse_iso8601("2026-12-14T01:00:00.123456Z"), 1797210000);
  // 03:00 at two hours ahead of UTC is 01:00 UTC, hence the same number; the fraction above is
  // dropped.
  EXPECT_EQ(parse_iso8601("2026-12-14T03:00:00+02:00"), 1797210000);
  EXPECT_EQ(parse_iso8601("2000-02-29T00:00:00Z"), 951782400);
  // Covers a lone date, month 13, a wrong zone letter, a space for `T` and the compact form used
  // in request signing.
  for (const char* bad : {"", "2026-12-14", "2026-13-01T00:00:00Z", "2026-12-14T01:00:00X",
                          "2026-12-14 01:00:00Z", "20261214T010000Z"}) {
    EXPECT_FALSE(parse_iso8601(bad)) << bad;
  }
}

TEST(CredentialsCache, RefreshesBeforeExpiryAndSharesOneRefresh) {
  std::atomic<std::int64_t> now{1000};
  std::atomic<int> loads{0};
  CredentialsCache cache(
      [&]() -> CredentialsResult {
        ++loads;
        // The load number goes into the key id, so a key shows which load it came from.
        Credentials c{"AKID" + std::to_string(loads.load()), "s", "", now.load() + 3600, "test"};
        return c;
      },
      [&] { return now.load(); });
  EXPECT_EQ(cache.get()->access_key_id, "AKID1");
  // The first keys expire at 4600. One second before the margin starts they are still served; at
  // its first second they are replaced.
  now = 1000 + 3600 - CredentialsCache::kRefreshMarginSecs - 1;
  EXPECT_EQ(cache.get()->access_key_id, "AKID1");
  now = 1000 + 3600 - CredentialsCache::kRefreshMarginSecs;
  EXPECT_EQ(cache.get()->access_key_id, "AKID2");

  // The keys were just renewed and have 3600 seconds left, so eight threads at once cause no
  // further load and the count stays 2.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { EXPECT_TRUE(cache.get()); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(loads.load(), 2);
}

TEST(CredentialsCache, FailedRefreshKeepsStillValidKeysAndRetriesLater) {
  std::int64_t now = 0;
  int calls = 0;
  bool fail = false;
  CredentialsCache cache(
      [&]() -> CredentialsResult {
        ++calls;
        if (fail) return std::unexpected("down");
        return Credentials{"AKID", "s", "", 1000, "test"};
      },
      [&] { return now; });
  ASSERT_TRUE(cache.get());
  fail = true;
  now = 900;  // inside the refresh margin, not yet expired
  EXPECT_TRUE(cache.get());
  now = 1000;  // expired: the failure shows
  EXPECT_FALSE(cache.get());
  fail = false;
  EXPECT_TRUE(cache.get());
  // Load 1 runs at 0; load 2 fails at 900, and the old keys with 100 seconds left are returned;
  // load 3 fails at 1000 and the error comes out; load 4 succeeds at once, so a failure is not
  // remembered.
  EXPECT_EQ(calls, 4);
}

}  // namespace
}  // namespace aws
