/*
 * Checks the JSON a tool hands back for search and fetch, from one block packet up to the whole
 * pretty-printed answer. The tests build receipts by hand, pass them through block_packet,
 * search_response or get_response, and compare both the fields and the encoded text, so key order
 * and omitted keys count. The fixture clears two environment variables around each test, because
 * the functions read them at call time and a leftover value would change later results.
 */
#include "host/tools/tool_output.hpp"
#include "host/tests/tool_text.hpp"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace host {
namespace {

using common::json::decode;
using common::json::encode;

// Issues "https://s/l/<n>" for every target it is asked about.
class CountingIssuer final : public sdk::ShortNameIssuer {
 public:
  std::expected<wire::LinkRecord, sdk::ClientError> issue_short_name(
      const std::optional<std::string>&, const std::string& target,
      const std::optional<std::string>&, wire::LinkKind) const override {
    targets.push_back(target);
    wire::LinkRecord r;
    r.public_url = "https://s/l/" + std::to_string(targets.size());
    return r;
  }
  mutable std::vector<std::string> targets;
};

// Leaving out status gives a value-initialized one, which the packets below report as "passed".
wire::Receipt receipt(std::string id, wire::VerificationStatus status = {}) {
  wire::Receipt r;
  r.id = std::move(id);
  r.quote = "In the beginning";
  r.verification.status = status;
  r.forensics.content_sha256 = "ab";
  return r;
}

// Lists the keys in the order they stand in the text, so comparing against a list checks order as
// well as presence. Text that does not parse or is not an object gives an empty list.
std::vector<std::string> top_level_keys(const std::string& json) {
  auto doc = common::json::Document::parse(json);
  EXPECT_TRUE(doc);
  std::vector<std::string> keys;
  if (!doc) return keys;
  common::json::Object obj;
  if (doc->root().get_object().get(obj) != simdjson::SUCCESS) return keys;
  for (const auto member : obj) keys.emplace_back(member.key);
  return keys;
}

class ToolOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("LARCH_BROWSER_VERIFY_DOCS_URL");
    ::unsetenv("TENANT_ID");
  }
  void TearDown() override { SetUp(); }
};

TEST_F(ToolOutput, PacketOfAPassedAndAFailedReceipt) {
  auto passed = receipt("a");
  passed.attested_parts.push_back(wire::AttestedPart{"part", {}});
  passed.forensics.isa = wire::IsaRef{"isa_v1:q:1:o", "q", 1, "o"};
  passed.forensics.next_isa = wire::IsaRef{"isa_v1:q:2:o", "q", 2, "o"};
  passed.forensics.break_prev = wire::BreakSeam{2, 500, "chapter"};
  // The null shortlist means no contour was used, which is why the packet ends up unweighted with
  // weight 1.0 further down.
  const BlockPacket p = block_packet(passed, 3, nullptr);
  EXPECT_EQ(*p.quote, "In the beginning");
  EXPECT_EQ(p.verification_status, "passed");
  EXPECT_TRUE(p.quotable);
  EXPECT_EQ(*p.receipt, passed);
  EXPECT_EQ(p.verify_payload, (VerifyPayload{passed.quote, passed.forensics, passed.verification,
                                             passed.attested_parts}));
  EXPECT_EQ(*p.isa, passed.forensics.isa);
  EXPECT_EQ(*p.next_isa, passed.forensics.next_isa);
  EXPECT_EQ(*p.break_prev, passed.forensics.break_prev);
  // The payload and the neighbours are the packet's receipt itself, not copies of it.
  EXPECT_EQ(&*p.verify_payload.forensics, &p.receipt->forensics);
  EXPECT_EQ(&*p.verify_payload.quote, &p.receipt->quote);
  EXPECT_EQ(&*p.isa, &p.receipt->forensics.isa);
  EXPECT_EQ(p.rank, 3u);
  EXPECT_EQ(p.contour_bucket, "unweighted");
  EXPECT_EQ(p.contour_weight, 1.0f);

  const std::string json = encode(p);
  // Present neighbours are written; absent ones leave no key at all.
  EXPECT_EQ(top_level_keys(json),
            (std::vector<std::string>{"quote", "receipt", "verification_status", "quotable",
                                      "verify_payload", "offline_verify_urls", "isa", "next_isa",
                                      "break_prev", "rank", "contour_bucket", "contour_weight"}));
  // The tail is compared as one string to fix the number format too: the weight 1 is written as
  // 1.0, and strength_milli stays the integer 500.
  EXPECT_TRUE(json.ends_with(R"(,"next_isa":{"canonical":"isa_v1:q:2:o","qid":"q","block_id":2,)"
                             R"("owner_id":"o"},"break_prev":{"kind":2,"strength_milli":500,)"
                             R"("phenomenon_id":"chapter"},"rank":3,)"
                             R"("contour_bucket":"unweighted","contour_weight":1.0})"))
      << json;
  EXPECT_NE(json.find(R"("attested_parts":[{"quote":"part")"), std::string::npos);

  const BlockPacket f = block_packet(receipt("b", wire::VerificationStatus::Failed), 1, nullptr);
  // Only the packet's own quote is blanked for a failed block; the receipt and the verify payload
  // keep the text that failed verification.
  EXPECT_EQ(*f.quote, "");
  EXPECT_EQ(f.verification_status, "failed");
  EXPECT_FALSE(f.quotable);
  EXPECT_EQ(f.receipt->quote, "In the beginning");
  EXPECT_EQ(*f.verify_payload.quote, "In the beginning");
  const std::string fjson = encode(f);
  EXPECT_TRUE(fjson.starts_with(R"({"quote":"","receipt":{"id":"b")")) << fjson;
  // Without attested parts the payload has only its three other keys.
  EXPECT_NE(fjson.find(R"("api_verification":{"status":"failed","checks":[]}},)"
                       R"("offline_verify_urls")"),
            std::string::npos);
  EXPECT_EQ(top_level_keys(fjson),
            (std::vector<std::string>{"quote", "receipt", "verification_status", "quotable",
                                      "verify_payload", "offline_verify_urls", "rank",
                                      "contour_bucket", "contour_weight"}));
}

TEST_F(ToolOutput, RankingDiagnostics) {
  wire::FamilyShortlistResponse s;
  s.preferred_family_ids = {5};
  s.acceptable_family_ids = {2};
  s.excluded_family_ids = {3};
  // Each mask has bit n set for family n, so 1u << 5 stands for family 5. The best weight among
  // the set families decides: families 2 and 5 weigh 0.5 and 1.0, which gives preferred at 1.0. A
  // mask without any bits also ends as preferred at 1.0.
  struct Case {
    std::optional<wire::FamilyMask> block_mask;
    wire::FamilyMask plus_mask;
    std::string bucket;
    float weight;
  } cases[] = {
      {(1u << 2) | (1u << 5), 0, "preferred", 1.0f},
      {1u << 2, 0, "acceptable", 0.5f},
      {1u << 3, 0, "avoided", 0.25f},
      {(1u << 2) | (1u << 7), 0, "preferred", 1.0f},  // a family on no list weighs 1.0
      {0, 1u << 3, "preferred", 1.0f},                // a present block mask wins, even 0
      {std::nullopt, 1u << 3, "avoided", 0.25f},      // otherwise the mv6_plus mask
      {std::nullopt, 0, "preferred", 1.0f},
  };
  for (const auto& c : cases) {
    auto r = receipt("x");
    r.forensics.block_mv6_family_mask = c.block_mask;
    r.forensics.mv6_plus.family_mask = c.plus_mask;
    const auto d = ranking_diagnostics(9, &s, r);
    EXPECT_EQ(d, (RankingDiagnostics{c.bucket, 9, c.weight}))
        << c.block_mask.value_or(99) << " " << c.plus_mask;
  }
  EXPECT_EQ(ranking_diagnostics(4, nullptr, receipt("y")),
            (RankingDiagnostics{"unweighted", 4, 1.0f}));

  // Families 2 and 5 set: with 2 acceptable and 5 on no list the block is still preferred.
  wire::FamilyShortlistResponse only_two;
  only_two.acceptable_family_ids = {2};
  auto r = receipt("z");
  r.forensics.block_mv6_family_mask = (1u << 2) | (1u << 5);
  EXPECT_EQ(ranking_diagnostics(1, &only_two, r), (RankingDiagnostics{"preferred", 1, 1.0f}));
  EXPECT_EQ(buckets_from_shortlist(s), (wire::FamilyContourBuckets{{5}, {2}, {3}}));
}

TEST_F(ToolOutput, SearchAndFetchAnswers) {
  CountingIssuer issuer;
  wire::QueryResponse response;
  response.query = "light";
  auto with_links = receipt("a");
  with_links.forensics.block_mv6_family_mask = 1u << 2;
  with_links.links.purchase_url = "https://shop/a";
  with_links.links.stored_object_url = "http://plain/a.pdf";
  response.receipts = {with_links, receipt("b", wire::VerificationStatus::Failed)};
  wire::FamilyShortlistResponse s;
  s.acceptable_family_ids = {2};

  // Links are shortened on the response before the answer is built, because search_response
  // carries the receipts' links over as they stand.
  sdk::short_links::shorten_query_response(issuer, response);
  const BlockListOut out = search_response("acme", "stdio-local", response, s);
  EXPECT_EQ(out.query, "light");
  EXPECT_EQ(out.contours, s);
  ASSERT_EQ(out.results.size(), 2u);
  EXPECT_EQ(out.results[0].rank, 1u);
  EXPECT_EQ(out.results[0].contour_bucket, "acceptable");
  EXPECT_EQ(out.results[1].rank, 2u);
  EXPECT_EQ(out.results[0].receipt->links.purchase_url, "https://s/l/1");
  EXPECT_EQ(out.results[0].receipt->links.stored_object_url, "http://plain/a.pdf");
  // One target in the log shows that the plain http link was left as it was without the issuer
  // being asked, and that a receipt without links asks for nothing.
  EXPECT_EQ(issuer.targets, std::vector<std::string>{"https://shop/a"});
  EXPECT_EQ(out.attribution, (AttributionOut{"tenant-service:acme", "stdio-local"}));

  const std::string pretty = to_pretty_json(out);
  EXPECT_TRUE(pretty.starts_with("{\n  \"query\": \"light\",\n  \"contours\": {\n    \"query\": "))
      << pretty.substr(0, 80);
  EXPECT_TRUE(
      pretty.ends_with("  \"attribution\": {\n    \"larch_principal\": "
                       "\"tenant-service:acme\",\n    \"mcp_caller\": \"stdio-local\"\n  "
                       "}\n}"))
      << pretty.substr(pretty.size() - 120);

  // No receipts: an empty list, with query, contours and attribution still there.
  const BlockListOut empty = search_response("acme", "pat:u1", wire::QueryResponse{}, std::nullopt);
  // With no shortlist the contours key is missing altogether, while an empty results list is still
  // written as [].
  EXPECT_EQ(encode(empty), R"({"query":"","results":[],"attribution":{"larch_principal":)"
                           R"("tenant-service:acme","mcp_caller":"pat:u1"}})");
  const BlockListOut contour_empty = search_response("acme", "pat:u1", wire::QueryResponse{}, s);
  EXPECT_TRUE(encode(contour_empty).starts_with(R"({"query":"","contours":{"query":"",)"));

  sdk::short_links::shorten_receipt(issuer, with_links);
  // A fetch answer has neither query nor contours, so results is its first key, and its one packet
  // is ranked 1 and unweighted.
  const BlockListOut fetched = get_response("acme", "stdio-local", with_links);
  const std::string fjson = encode(fetched);
  EXPECT_TRUE(fjson.starts_with(R"({"results":[{"quote":"In the beginning",)")) << fjson;
  EXPECT_TRUE(fjson.ends_with(R"("rank":1,"contour_bucket":"unweighted","contour_weight":1.0}],)"
                              R"("attribution":{"larch_principal":"tenant-service:acme",)"
                              R"("mcp_caller":"stdio-local"}})"))
      << fjson;
  // with_links was copied into the response earlier, so it still held the shop address when it was
  // shortened here; the same target asked for again gets the next number, 2.
  EXPECT_EQ(fetched.results[0].receipt->links.purchase_url, "https://s/l/2");
}

TEST_F(ToolOutput, SettingsReadOnEachCall) {
  EXPECT_EQ(offline_verify_urls(),
            (OfflineVerifyUrls{std::string(kVerifierCrateUrl), std::string(kVerifierNpmUrl),
                               std::string(kDefaultBrowserVerifyDocsUrl)}));
  ::setenv("LARCH_BROWSER_VERIFY_DOCS_URL", "", 1);
  // A variable set to empty text is not treated as unset: the empty value is used and the default
  // is not.
  EXPECT_EQ(offline_verify_urls().spec_url, "");
  EXPECT_EQ(block_packet(receipt("a"), 1, nullptr).offline_verify_urls->spec_url, "");
  ::setenv("LARCH_BROWSER_VERIFY_DOCS_URL", "https://docs/v", 1);
  EXPECT_EQ(default_browser_verify_docs_url(), "https://docs/v");

  struct Case {
    const char* tenant;  // nullptr: unset
    std::string role;
  } cases[] = {{nullptr, "default"},     {"acme-e2e", "e2e"}, {"e2e", "default"},
               {"acme-e2e ", "default"}, {"-e2e", "e2e"},     {"acme", "default"}};
  // The cases tell a match on the suffix "-e2e" from looser ones: the bare "e2e" lacks the dash
  // and "acme-e2e " ends in a space, so both fall to default, while "-e2e" alone is enough.
  for (const auto& c : cases) {
    if (c.tenant) {
      ::setenv("TENANT_ID", c.tenant, 1);
    } else {
      ::unsetenv("TENANT_ID");
    }
    EXPECT_EQ(mcp_default_corpus_scopes(),
              (std::vector<wire::CorpusScope>{wire::CorpusScope(c.role, "main")}))
        << (c.tenant ? c.tenant : "(unset)");
  }

  ::setenv("TENANT_ID", "t-e2e", 1);
  wire::FamilyShortlistResponse s;
  s.expected_family_ids = {4};
  s.preferred_family_ids = {1};
  s.acceptable_family_ids = {2};
  s.excluded_family_ids = {3};
  // The trailing space of the query survives, the excluded family 3 is sent as avoided, and the
  // expected family 4 appears nowhere in the request.
  EXPECT_EQ(encode(query_request_from_contour("q ", s)),
            R"({"q":"q ","corpus_scopes":[{"role":"e2e","department":"main"}],"corpus_roles":[],)"
            R"("skip_family_contour":false,"family_preferred":[1],"family_acceptable":[2],)"
            R"("family_avoided":[3],"target_families":[]})");
}

TEST_F(ToolOutput, PrettyOutputReadsBackToTheSameRecords) {
  auto r = receipt("a");
  // 0.1 has no exact binary form, so the text has to carry enough digits to give back the same
  // float.
  r.score = 0.1f;
  r.forensics.sentences = {common::json::RawJson{R"({"t":"x"})"}, common::json::RawJson{"1"}};
  r.forensics.isa = wire::IsaRef{"isa_v1:q:1:o", "q", 1, "o"};
  wire::QueryResponse response;
  response.receipts = {r};
  const BlockListOut out = search_response("t", "stdio-local", response, std::nullopt);
  const std::string pretty = to_pretty_json(out);
  const auto back = decode<BlockListOut>(pretty);
  ASSERT_TRUE(back) << back.error().message();
  // Compares whole records, so a field lost or altered on either the writing or the reading side
  // fails here even though no key is named.
  EXPECT_EQ(*back, out);
  // The text the answer carries is the same pretty text, escaped for its JSON string as written.
  EXPECT_EQ(plain_text(ToolText::already_escaped(to_escaped_pretty_json(out))), pretty);
}

}  // namespace
}  // namespace host
