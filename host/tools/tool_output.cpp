/*
 * Builds the answers of the search and fetch tools from wire receipts and turns them into JSON
 * text. Each receipt is first ranked against the family shortlist, if there is one, then moved
 * into a shared holder from which its packet takes its parts. A search numbers its packets in the
 * order the receipts arrived, while a fetch has a single unranked one. The default corpus scope
 * and the contour search request are also made here, so the request and the diagnostics start from
 * the same shortlist.
 */
#include "host/tools/tool_output.hpp"

#include <cmath>
#include <utility>

#include "common/env.hpp"

namespace host {

VerifyPayload VerifyPayload::from_receipt(const common::Shared<wire::Receipt>& receipt) {
  return VerifyPayload{receipt.part(receipt->quote), receipt.part(receipt->forensics),
                       receipt.part(receipt->verification), receipt.part(receipt->attested_parts)};
}

std::string_view status_str(const wire::VerificationEnvelope& verification) {
  return common::json::enum_text(verification.status);
}

// No status other than Passed lets the packet show its quote.
bool quotable(const wire::VerificationEnvelope& verification) {
  return verification.status == wire::VerificationStatus::Passed;
}

std::string default_browser_verify_docs_url() {
  return common::env_var("LARCH_BROWSER_VERIFY_DOCS_URL")
      .value_or(std::string(kDefaultBrowserVerifyDocsUrl));
}

OfflineVerifyUrls offline_verify_urls() {
  return OfflineVerifyUrls{std::string(kVerifierCrateUrl), std::string(kVerifierNpmUrl),
                           default_browser_verify_docs_url()};
}

// Only the tenant gets a prefix: tenant "acme" gives "tenant-service:acme", and the caller is
// copied unchanged.
AttributionOut attribution(std::string_view tenant, std::string_view caller) {
  return AttributionOut{"tenant-service:" + std::string(tenant), std::string(caller)};
}

// The block's own mask wins when present; otherwise the mask inside mv6_plus stands in.
wire::FamilyMask ranking_mask(const wire::Receipt& receipt) {
  const auto& f = receipt.forensics;
  return f.block_mv6_family_mask.value_or(f.mv6_plus.family_mask);
}

wire::FamilyContourBuckets buckets_from_shortlist(const wire::FamilyShortlistResponse& shortlist) {
  return wire::FamilyContourBuckets{shortlist.preferred_family_ids, shortlist.acceptable_family_ids,
                                    shortlist.excluded_family_ids};
}

RankingDiagnostics ranking_diagnostics(std::uint32_t rank,
                                       const wire::FamilyShortlistResponse* shortlist,
                                       const wire::Receipt& receipt) {
  // Without a shortlist there is nothing to weigh, so the rank is kept and the weight is a neutral
  // 1.0.
  if (shortlist == nullptr) return RankingDiagnostics{"unweighted", rank, 1.0f};
  const float weight =
      buckets_from_shortlist(*shortlist).max_weight_for_mask(ranking_mask(receipt));
  // Floats are compared with a small tolerance. A weight of 0.5 is 0.5 away from the first target
  // and 0 from the second, so it is labelled "acceptable".
  const auto near = [weight](float target) { return std::fabs(weight - target) < 1e-5f; };
  // This label also stays when the weight is near none of the three targets: 0.75 would give
  // "preferred" with a reported weight of 0.75.
  std::string bucket = "preferred";
  if (near(1.0f)) {
    bucket = "preferred";
  } else if (near(0.5f)) {
    bucket = "acceptable";
  } else if (near(0.25f)) {
    bucket = "avoided";
  }
  return RankingDiagnostics{std::move(bucket), rank, weight};
}

BlockPacket block_packet(wire::Receipt receipt, std::uint32_t rank,
                         const wire::FamilyShortlistResponse* shortlist) {
  BlockPacket p;
  // Must run before the receipt is moved into the shared holder on the next line, since it reads
  // the receipt's masks.
  auto ranking = ranking_diagnostics(rank, shortlist, receipt);
  const common::Shared<wire::Receipt> shared(std::move(receipt));
  const wire::Receipt& r = *shared;
  const bool passed = quotable(r.verification);
  // Only this top-level quote depends on the status; the receipt and the verify payload are filled
  // either way.
  if (passed) p.quote = shared.part(r.quote);
  p.receipt = shared;
  p.verification_status = std::string(status_str(r.verification));
  p.quotable = passed;
  p.verify_payload = VerifyPayload::from_receipt(shared);
  p.offline_verify_urls = offline_verify_urls();
  p.isa = shared.part(r.forensics.isa);
  p.prev_isa = shared.part(r.forensics.prev_isa);
  p.next_isa = shared.part(r.forensics.next_isa);
  p.break_prev = shared.part(r.forensics.break_prev);
  p.break_next = shared.part(r.forensics.break_next);
  p.rank = ranking.rank;
  p.contour_bucket = std::move(ranking.contour_bucket);
  p.contour_weight = ranking.contour_weight;
  return p;
}

BlockListOut search_response(std::string_view tenant, std::string_view caller,
                             wire::QueryResponse response,
                             std::optional<wire::FamilyShortlistResponse> shortlist) {
  BlockListOut out;
  out.results.reserve(response.receipts.size());
  // Points into the local shortlist, which therefore may be moved into the answer only after the
  // loop has built the last packet.
  const wire::FamilyShortlistResponse* steering = shortlist ? &*shortlist : nullptr;
  // Incremented before use, so three receipts get ranks 1, 2 and 3.
  std::uint32_t rank = 0;
  for (auto& receipt : response.receipts)
    out.results.push_back(block_packet(std::move(receipt), ++rank, steering));
  out.query = std::move(response.query);
  out.contours = std::move(shortlist);
  out.attribution = attribution(tenant, caller);
  return out;
}

// With no shortlist the one packet is "unweighted" at rank 1; query and contours stay unset and
// drop out of the JSON.
BlockListOut get_response(std::string_view tenant, std::string_view caller, wire::Receipt receipt) {
  BlockListOut out;
  out.results.push_back(block_packet(std::move(receipt), 1, nullptr));
  out.attribution = attribution(tenant, caller);
  return out;
}

std::vector<wire::CorpusScope> mcp_default_corpus_scopes() {
  const auto tenant = common::tenant_id_env();
  // An unset tenant counts as not end-to-end: "acme-e2e" selects "e2e", while "acme" or no tenant
  // selects "default".
  const bool e2e = tenant && tenant->ends_with("-e2e");
  return {wire::CorpusScope(e2e ? "e2e" : "default", "main")};
}

wire::QueryRequest query_request_from_contour(std::string_view q,
                                              const wire::FamilyShortlistResponse& shortlist) {
  wire::QueryRequest r;
  r.q = std::string(q);
  r.corpus_scopes = mcp_default_corpus_scopes();
  r.family_preferred = shortlist.preferred_family_ids;
  r.family_acceptable = shortlist.acceptable_family_ids;
  // The shortlist's excluded families are sent as avoided ones.
  r.family_avoided = shortlist.excluded_family_ids;
  return r;
}

namespace {

// A pretty packet with its forensics runs to some 17 KB (a little more escaped); reserving up
// front spares the repeated copies of a growing buffer.
std::size_t size_guess(const BlockListOut& out) {
  constexpr std::size_t kPacketGuess = 20 * 1024;
  // Ten packets reserve 4096 + 10 * 20480 = 208896 bytes; this is only a starting size, so a wrong
  // guess does not change the text.
  return 4096 + out.results.size() * kPacketGuess;
}

}  // namespace

std::string to_pretty_json(const BlockListOut& out) {
  return common::json::encode(out, common::json::Style::Pretty, size_guess(out));
}

std::string to_escaped_pretty_json(const BlockListOut& out) {
  return common::json::encode(out, common::json::Style::PrettyEscaped, size_guess(out));
}

}  // namespace host
