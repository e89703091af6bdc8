/*
 * Checks where DocumentClient takes its settings from and how its awaited calls report failure.
 * Settings come from arguments or from environment variables, and the environment belongs to the
 * whole process, so the fixture sets a known state before each of its tests and removes variables
 * afterwards. Each test sets its variables first and builds the client after, because construction
 * is where they take effect.
 */
#include "sdk/document.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace sdk {
namespace {

// Surrounding whitespace goes first, then trailing slashes; a path inside the URL stays. " //// "
// becomes "////" and then nothing, and a value with nothing left gives the same placeholder as an
// unset variable.
TEST(GranaryUrl, TrimmedWithPlaceholder) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string url;
  } cases[] = {
      {nullptr, "http://granary.invalid"},
      {"", "http://granary.invalid"},
      {" //// ", "http://granary.invalid"},
      {"  http://g:8/base// \n", "http://g:8/base"},
      {"http://g", "http://g"},
  };
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("GRANARY_API_URL", c.value, 1);
    } else {
      ::unsetenv("GRANARY_API_URL");
    }
    // A null pointer must not be streamed as a C string, so the unset case is named in words.
    EXPECT_EQ(granary_api_url(), c.url) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("GRANARY_API_URL");
}

class DocumentClientEnv : public ::testing::Test {
 protected:
  // The other key sources are cleared so that the key set here, 64 hex digits for a 32-byte seed,
  // is the one in use whatever the developer's shell exports.
  void SetUp() override {
    for (const char* name : {"LARCH_TENANT_SERVICE_SIGNING_KEYS", "CREDENTIALS_DIRECTORY",
                             "LARCH_SIGNING_KEY_DIR", "LARCH_SIGNING_KEY_USE_SSH_DIR",
                             "LARCH_TENANT_SERVICE_SIGNING_SECRET_ID", "GRANARY_API_URL"})
      ::unsetenv(name);
    ::setenv("LARCH_TENANT_SERVICE_SIGNING_KEY", std::string(64, '2').c_str(), 1);
    ::setenv("TENANT_ID", "from-env", 1);
    ::setenv("LARCH_API_URL", "http://env-larch", 1);
  }
  void TearDown() override {
    for (const char* name :
         {"LARCH_TENANT_SERVICE_SIGNING_KEY", "TENANT_ID", "LARCH_API_URL", "GRANARY_API_URL"})
      ::unsetenv(name);
  }
};

TEST_F(DocumentClientEnv, SettingsAndTheirSources) {
  // Explicit arguments win over the TENANT_ID and LARCH_API_URL set by the fixture. The given base
  // URL keeps its trailing slash, unlike the Granary URL below.
  auto given = DocumentClient::for_mcp_http_base("http://given/", "given-tenant");
  ASSERT_TRUE(given) << given.error().display();
  EXPECT_EQ(given->tenant_id(), "given-tenant");
  EXPECT_EQ(given->larch()->base_url(), "http://given/");
  EXPECT_EQ(given->granary()->tenant_id(), "given-tenant");
  EXPECT_EQ(given->granary()->base_url(), "http://granary.invalid");

  ::setenv("GRANARY_API_URL", " http://granary/ ", 1);
  // Here the argument is only a fallback, so TENANT_ID wins over it.
  auto env = DocumentClient::for_mcp("fallback");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->tenant_id(), "from-env");
  EXPECT_EQ(env->larch()->base_url(), "http://env-larch");
  EXPECT_EQ(env->granary()->base_url(), "http://granary");

  ::setenv("TENANT_ID", "", 1);
  ::unsetenv("LARCH_API_URL");
  // An empty TENANT_ID counts as unset, and both inner clients must agree on the resulting tenant.
  env = DocumentClient::for_mcp("fallback");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->tenant_id(), "fallback");
  EXPECT_EQ(env->granary()->tenant_id(), "fallback");
  EXPECT_EQ(env->larch()->base_url(), "http://127.0.0.1:9");
  ::unsetenv("TENANT_ID");
  EXPECT_EQ(DocumentClient::for_mcp("fallback")->tenant_id(), "fallback");
}

TEST_F(DocumentClientEnv, NoKeyFailsConstruction) {
  ::unsetenv("LARCH_TENANT_SERVICE_SIGNING_KEY");
  // A missing key is reported when the client is built, not at the first call.
  const auto r = DocumentClient::for_mcp_http_base("http://x", "t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "LARCH_TENANT_SERVICE_SIGNING_KEY is required: sign: missing signing key");
  EXPECT_EQ(r.error().debug(), "LARCH_TENANT_SERVICE_SIGNING_KEY is required: Sign(Missing)");
}

TEST_F(DocumentClientEnv, CallsFailAsValuesWhenTheBackendIsUnreachable) {
  common::Runtime rt;
  // Nothing listens on the discard port: every call fails as a transport error.
  auto client = DocumentClient::for_mcp_http_base("http://127.0.0.1:9", "t");
  ASSERT_TRUE(client);
  // Each error() is read without a check, which is valid only because every call here must fail.
  auto run = [&]() -> asio::awaitable<std::vector<ClientError>> {
    std::vector<ClientError> errors;
    auto a = co_await client->library();
    errors.push_back(a.error());
    std::string q = "q";
    auto b = co_await client->search(q, false, std::nullopt);
    errors.push_back(b.error());
    std::string isa = "isa_v1:x";
    auto c = co_await client->fetch(isa);
    errors.push_back(c.error());
    std::vector<std::string> books{"b"};
    auto d = co_await client->deposit_submit(books);
    errors.push_back(d.error());
    co_return errors;
  };
  const auto errors = rt.block_on(run());
  ASSERT_EQ(errors.size(), 4u);
  for (const auto& e : errors) EXPECT_EQ(e.kind(), ClientError::Kind::Transport) << e.display();
}

}  // namespace
}  // namespace sdk
