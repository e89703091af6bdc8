#include "host/tools/larch_bridge.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/sandbox.hpp"
#include "tests/support/sandbox_log.hpp"

namespace host {
namespace {

namespace wire = sdk::wire;
using test_support::Sandbox;

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"LARCH_TENANT_SERVICE_SIGNING_KEYS", "CREDENTIALS_DIRECTORY", "LARCH_SIGNING_KEY_DIR",
          "LARCH_SIGNING_KEY_USE_SSH_DIR", "LARCH_TENANT_SERVICE_SIGNING_SECRET_ID", "TENANT_ID",
          "LARCH_API_URL"})
      ::unsetenv(name);
    ::setenv("LARCH_TENANT_SERVICE_SIGNING_KEY", test_support::kTestSeedHex, 1);
  }
  void TearDown() override {
    for (const char* name : {"LARCH_TENANT_SERVICE_SIGNING_KEY", "TENANT_ID", "LARCH_API_URL"})
      ::unsetenv(name);
  }
};

TEST_F(Bridge, OperationsAgainstTheSandbox) {
  const Sandbox sandbox(Sandbox::Options{{"acme-e2e"}, {test_support::kTestSeedHex}, {}});
  ::setenv("TENANT_ID", "acme-e2e", 1);
  ::setenv("LARCH_API_URL", sandbox.base_url().c_str(), 1);
  auto api = ApiClient::from_env_http();
  ASSERT_TRUE(api);
  EXPECT_EQ(api->tenant_id(), "acme-e2e");
  EXPECT_EQ(api->larch()->tenant_id(), "acme-e2e");

  common::Runtime rt;
  auto run = [&]() -> boost::asio::awaitable<std::string> {
    std::string q = "shepherd";
    auto shortlist = co_await api->family_shortlist(q);
    if (!shortlist) co_return shortlist.error().display();
    wire::QueryRequest request;
    request.q = q;
    request.family_preferred = shortlist->preferred_family_ids;
    auto found = co_await api->query_request(request);
    if (!found || found->receipts.empty()) co_return "no receipts";
    std::string isa = found->receipts[0].forensics.isa->canonical;
    auto block = co_await api->block_by_isa(isa);
    if (!block) co_return block.error().display();
    auto library = co_await api->library();
    if (!library) co_return library.error().display();
    sdk::SurveyArgs args;
    args.rows = 2;
    std::vector<wire::CorpusScope> scopes{wire::CorpusScope("e2e", "main")};
    auto survey = co_await api->survey_veins(args, scopes);
    if (!survey) co_return survey.error().display();
    co_return block->id == found->receipts[0].id && survey->rows.size() == 2 ? "ok" : "mismatch";
  };
  EXPECT_EQ(rt.block_on(run()), "ok");

  const auto lookups = test_support::request_log(sandbox, "/v1/tenants/acme-e2e/blocks/lookup");
  ASSERT_EQ(lookups.size(), 1u);
  // The tools' default scope follows the tenant id.
  EXPECT_TRUE(lookups[0].body->starts_with(
      R"({"corpus_scopes":[{"role":"e2e","department":"main"}],"isa":"isa_v1:)"));
  const auto surveys = test_support::request_log(sandbox, "/v1/tenants/acme-e2e/cob/survey");
  ASSERT_EQ(surveys.size(), 1u);
  EXPECT_EQ(surveys[0].query, "rows=2&scope=e2e:main");
  for (const auto& entry : test_support::request_log(sandbox))
    EXPECT_EQ(entry.verdict, "accepted") << entry.path;
}

TEST_F(Bridge, StoppedBackendGivesClientErrors) {
  ::setenv("LARCH_API_URL", "http://127.0.0.1:9", 1);
  auto api = ApiClient::from_env();
  ASSERT_TRUE(api);
  EXPECT_EQ(api->tenant_id(), "theological-studies");
  common::Runtime rt;
  auto run = [&]() -> boost::asio::awaitable<std::vector<BridgeError>> {
    std::vector<BridgeError> errors;
    auto a = co_await api->library();
    errors.push_back(a.error());
    std::string q = "q";
    auto b = co_await api->family_shortlist(q);
    errors.push_back(b.error());
    wire::QueryRequest request;
    auto c = co_await api->query_request(request);
    errors.push_back(c.error());
    std::string isa = "isa_v1:x";
    auto d = co_await api->block_by_isa(isa);
    errors.push_back(d.error());
    sdk::SurveyArgs args;
    std::vector<wire::CorpusScope> scopes{wire::CorpusScope("default", "main")};
    auto e = co_await api->survey_veins(args, scopes);
    errors.push_back(e.error());
    std::vector<wire::CorpusScope> none;
    auto f = co_await api->survey_veins(args, none);
    errors.push_back(f.error());
    co_return errors;
  };
  const auto errors = rt.block_on(run());
  ASSERT_EQ(errors.size(), 6u);
  for (std::size_t i = 0; i + 1 < errors.size(); ++i) {
    EXPECT_EQ(errors[i].kind(), BridgeError::Kind::Client);
    EXPECT_TRUE(errors[i].display().starts_with("client: transport: ")) << errors[i].display();
  }
  EXPECT_EQ(errors.back().display(), "client: config: corpus_scopes required");
}

TEST_F(Bridge, HttpConstructionNeedsATenant) {
  auto api = ApiClient::from_env_http();
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error(), StartupError::MissingTenantId);
  ::unsetenv("LARCH_TENANT_SERVICE_SIGNING_KEY");
  ::setenv("TENANT_ID", "t", 1);
  api = ApiClient::from_env_http();
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error(), StartupError::MissingSigningKey);
  EXPECT_EQ(ApiClient::from_env().error(), StartupError::MissingSigningKey);
}

}  // namespace
}  // namespace host
