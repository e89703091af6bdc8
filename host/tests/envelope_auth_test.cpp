#include "host/process/envelope_auth.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace host {
namespace {

const char* const kKeyVars[] = {"LARCH_TENANT_SERVICE_SIGNING_KEY",
                                "LARCH_TENANT_SERVICE_SIGNING_KEYS",
                                "CREDENTIALS_DIRECTORY",
                                "LARCH_SIGNING_KEY_DIR",
                                "LARCH_SIGNING_KEY_USE_SSH_DIR",
                                "LARCH_TENANT_SERVICE_SIGNING_SECRET_ID"};
const std::string kKey(64, 'a');

class StartupCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kKeyVars) ::unsetenv(v);
    ::unsetenv("TENANT_ID");
  }
  void TearDown() override { SetUp(); }
};

TEST_F(StartupCheck, TenantIdDefaultsOnlyWhenUnsetOrEmpty) {
  EXPECT_EQ(envelope_auth::tenant_id_from_env(), "theological-studies");
  ::setenv("TENANT_ID", "", 1);
  EXPECT_EQ(envelope_auth::tenant_id_from_env(), "theological-studies");
  ::setenv("TENANT_ID", "  t 1 ", 1);
  EXPECT_EQ(envelope_auth::tenant_id_from_env(), "  t 1 ");
}

TEST_F(StartupCheck, HttpNeedsTenantThenKeyStdioNeedsOnlyKey) {
  using enum StartupError;
  struct Case {
    const char* tenant;  // nullptr: unset
    bool key;
    bool http;
    std::expected<void, StartupError> expected;
  } cases[] = {
      {nullptr, false, true, std::unexpected(MissingTenantId)},
      {"", true, true, std::unexpected(MissingTenantId)},
      {nullptr, true, true, std::unexpected(MissingTenantId)},
      {"   ", true, true, {}},
      {"t", false, true, std::unexpected(MissingSigningKey)},
      {"t", true, true, {}},
      {nullptr, false, false, std::unexpected(MissingSigningKey)},
      {"t", false, false, std::unexpected(MissingSigningKey)},
      {"", true, false, {}},
      {nullptr, true, false, {}},
  };
  for (const auto& c : cases) {
    SetUp();
    if (c.tenant) ::setenv("TENANT_ID", c.tenant, 1);
    if (c.key) ::setenv("LARCH_TENANT_SERVICE_SIGNING_KEY", kKey.c_str(), 1);
    EXPECT_EQ(envelope_auth::require_mode_b_on_http(c.http), c.expected)
        << (c.tenant ? c.tenant : "(unset)") << " key=" << c.key << " http=" << c.http;
  }
}

TEST_F(StartupCheck, UnusableKeyTextIsMissing) {
  ::setenv("TENANT_ID", "t", 1);
  ::setenv("LARCH_TENANT_SERVICE_SIGNING_KEY", std::string(63, 'a').c_str(), 1);
  const std::expected<void, StartupError> missing =
      std::unexpected(StartupError::MissingSigningKey);
  EXPECT_EQ(envelope_auth::require_mode_b_on_http(true), missing);
  EXPECT_EQ(display(StartupError::MissingSigningKey),
            "MCP requires LARCH_TENANT_SERVICE_SIGNING_KEY");
  EXPECT_EQ(display(StartupError::MissingTenantId), "HTTP MCP requires TENANT_ID");
  EXPECT_EQ(diagnostic(StartupError::MissingSigningKey), "MissingSigningKey");
  EXPECT_EQ(diagnostic(StartupError::MissingTenantId), "MissingTenantId");
}

}  // namespace
}  // namespace host
