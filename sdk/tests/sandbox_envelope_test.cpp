// The signed request cycle against the sandbox backend, an independent implementation of the
// services' envelope checks: what it accepts and refuses, and how retries are re-signed.
#include <gtest/gtest.h>

#include "common/json/reader.hpp"
#include "sdk/client.hpp"
#include "tests/support/sandbox.hpp"

namespace sdk {
namespace {

using test_support::Sandbox;

const std::string kTenant = "theological-studies";
const std::string kLibrary = "/v1/tenants/" + kTenant + "/library";

class SandboxEnvelope : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sandbox_ = new Sandbox(); }
  static void TearDownTestSuite() {
    delete sandbox_;
    sandbox_ = nullptr;
  }
  void SetUp() override { sandbox_->reset(); }

  RequestCycle cycle(std::string_view seed_hex, std::string tenant = kTenant,
                     RetryPolicy policy = RetryPolicy::small_default()) {
    auto signer = ModeBSigner::from_key_hex(seed_hex);
    EXPECT_TRUE(signer);
    return RequestCycle(
        BlockingHttpTransport::with_timeout(sandbox_->base_url(), std::chrono::seconds(10)),
        *signer, std::move(tenant), policy);
  }

  // The log entries the sandbox kept, oldest first.
  std::vector<std::pair<std::string, std::string>> verdicts() {
    const std::string log = sandbox_->control("GET", "/__sandbox/log");
    auto doc = common::json::Document::parse(log);
    EXPECT_TRUE(doc);
    std::vector<std::pair<std::string, std::string>> out;
    common::json::Array entries;
    EXPECT_EQ(doc->root()["entries"].get_array().get(entries), simdjson::SUCCESS);
    for (const common::json::Element e : entries) {
      std::string_view verdict, reason;
      EXPECT_EQ(e["verdict"].get_string().get(verdict), simdjson::SUCCESS);
      if (e["reason"].get_string().get(reason) != simdjson::SUCCESS) reason = {};
      out.emplace_back(std::string(verdict), std::string(reason));
    }
    return out;
  }

  static Sandbox* sandbox_;
};

Sandbox* SandboxEnvelope::sandbox_ = nullptr;

TEST_F(SandboxEnvelope, SignedGetAndPostAreAccepted) {
  const auto rc = cycle(test_support::kTestSeedHex);
  const auto library = rc.send("GET", kLibrary, "");
  ASSERT_TRUE(library) << library.error().display();
  EXPECT_NE(library->find("\"books\""), std::string::npos);

  // A body and a query: the body digest is checked, the query is not signed.
  const std::string body = R"({"q":"light"})";
  const auto shortlist = rc.send("POST", "/v1/tenants/" + kTenant + "/family-shortlist", body);
  ASSERT_TRUE(shortlist) << shortlist.error().display();
  const auto survey =
      rc.send("GET", "/v1/tenants/" + kTenant + "/cob/survey?rows=2&scope=default:main", "");
  ASSERT_TRUE(survey) << survey.error().display();
  EXPECT_EQ(verdicts(), (std::vector<std::pair<std::string, std::string>>{
                            {"accepted", ""}, {"accepted", ""}, {"accepted", ""}}));
}

TEST_F(SandboxEnvelope, WrongKeyAndWrongTenantAreRefused) {
  const auto stranger = cycle(std::string(64, '7'));
  auto r = stranger.send("GET", kLibrary, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Http);
  EXPECT_EQ(r.error().status(), 401);

  // Signed for another tenant than the one in the path.
  const auto other = cycle(test_support::kTestSeedHex, "someone-else");
  r = other.send("GET", kLibrary, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 401);
  const auto v = verdicts();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].first, "rejected");
  EXPECT_EQ(v[1].first, "rejected");
  EXPECT_NE(v[0].second, v[1].second);
}

TEST_F(SandboxEnvelope, GatewayRetriesCarryFreshEnvelopes) {
  sandbox_->control(
      "POST", "/__sandbox/faults",
      R"({"path":")" + kLibrary +
          R"(","responses":[{"status":503,"json":{"error":"busy"}},{"kind":"pass"}]})");
  const auto ok = cycle(test_support::kTestSeedHex).send("GET", kLibrary, "");
  ASSERT_TRUE(ok) << ok.error().display();
  // Both attempts were accepted: the second did not reuse the first one's nonce.
  EXPECT_EQ(verdicts(),
            (std::vector<std::pair<std::string, std::string>>{{"accepted", ""}, {"accepted", ""}}));

  sandbox_->reset();
  sandbox_->control("POST", "/__sandbox/faults",
                    R"({"path":")" + kLibrary +
                        R"(","responses":[{"status":502,"body":"one"},{"status":502,"body":"two"},)"
                        R"({"status":502,"body":"three"},{"kind":"pass"}]})");
  const auto failed = cycle(test_support::kTestSeedHex).send("GET", kLibrary, "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "http 502: three");
  EXPECT_EQ(verdicts().size(), 3u);
}

}  // namespace
}  // namespace sdk
