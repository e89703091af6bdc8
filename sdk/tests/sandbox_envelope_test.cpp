// The signed request cycle against the sandbox backend, an independent implementation of the
// services' envelope checks: what it accepts and refuses, and how retries are re-signed.
#include <gtest/gtest.h>

#include "sdk/client.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/sandbox_log.hpp"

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
    return RequestCycle(HttpTransport::with_timeout(sandbox_->base_url(), std::chrono::seconds(10)),
                        *signer, std::move(tenant), policy);
  }

  // (verdict, refusal reason) of each request the sandbox logged, oldest first.
  static std::vector<std::pair<std::string, std::string>> verdicts() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : test_support::request_log(*sandbox_))
      out.emplace_back(e.verdict, e.reason.value_or(""));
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
  test_support::queue_faults(
      *sandbox_, R"({"path":")" + kLibrary +
                     R"(","responses":[{"status":503,"json":{"error":"busy"}},{"kind":"pass"}]})");
  const auto ok = cycle(test_support::kTestSeedHex).send("GET", kLibrary, "");
  ASSERT_TRUE(ok) << ok.error().display();
  // Both attempts were accepted: the second did not reuse the first one's nonce.
  EXPECT_EQ(verdicts(),
            (std::vector<std::pair<std::string, std::string>>{{"accepted", ""}, {"accepted", ""}}));

  sandbox_->reset();
  test_support::queue_faults(
      *sandbox_, R"({"path":")" + kLibrary +
                     R"(","responses":[{"status":502,"body":"one"},{"status":502,"body":"two"},)"
                     R"({"status":502,"body":"three"},{"kind":"pass"}]})");
  const auto failed = cycle(test_support::kTestSeedHex).send("GET", kLibrary, "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "http 502: three");
  EXPECT_EQ(verdicts().size(), 3u);
}

}  // namespace
}  // namespace sdk
