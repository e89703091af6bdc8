#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json/codec.hpp"
#include "common/shared.hpp"
#include "sdk/short_links.hpp"
#include "sdk/wire/query.hpp"
#include "sdk/wire/receipt.hpp"
#include "sdk/wire/scope.hpp"
#include "sdk/wire/verification.hpp"

namespace host {

namespace wire = sdk::wire;

// Where the offline verifier lives. The two package pages are fixed; the documentation page can
// be pointed elsewhere with LARCH_BROWSER_VERIFY_DOCS_URL.
inline constexpr std::string_view kVerifierCrateUrl =
    "https://crates.io/crates/larch-receipt-verify";
inline constexpr std::string_view kVerifierNpmUrl =
    "https://www.npmjs.com/package/@larch/receipt-verify";
inline constexpr std::string_view kDefaultBrowserVerifyDocsUrl =
    "https://docs.larch.example/verify/browser";

struct AttributionOut {
  std::string larch_principal;
  std::string mcp_caller;

  bool operator==(const AttributionOut&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    return std::tuple{field("larch_principal", &AttributionOut::larch_principal),
                      field("mcp_caller", &AttributionOut::mcp_caller)};
  }
};

// What an offline verifier needs to check one block. Its parts are the receipt's own, shared
// with the packet rather than copied.
struct VerifyPayload {
  common::Shared<std::string> quote;
  common::Shared<wire::ReceiptForensics> forensics;
  common::Shared<wire::VerificationEnvelope> api_verification;
  common::Shared<std::vector<wire::AttestedPart>> attested_parts;

  static VerifyPayload from_receipt(const common::Shared<wire::Receipt>& receipt);

  bool operator==(const VerifyPayload&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    using R = VerifyPayload;
    return std::tuple{field("quote", &R::quote), field("forensics", &R::forensics),
                      field("api_verification", &R::api_verification),
                      field("attested_parts", &R::attested_parts)
                          .omit_when([](const common::Shared<std::vector<wire::AttestedPart>>& v) {
                            return v->empty();
                          })};
  }
};

struct OfflineVerifyUrls {
  std::string rust_crate;
  std::string npm_package;
  std::string spec_url;

  bool operator==(const OfflineVerifyUrls&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    using R = OfflineVerifyUrls;
    return std::tuple{field("rust_crate", &R::rust_crate), field("npm_package", &R::npm_package),
                      field("spec_url", &R::spec_url)};
  }
};

template <class T>
bool absent(const common::Shared<std::optional<T>>& v) {
  return !v->has_value();
}

// One served block as an agent sees it: the quote only when it verified, the whole receipt,
// the material to verify it offline, its neighbours and its place in the contour ranking.
// The receipt is held once; the quote, the verification material and the neighbours are parts
// of it.
struct BlockPacket {
  common::Shared<std::string> quote;
  common::Shared<wire::Receipt> receipt;
  std::string verification_status;
  bool quotable = false;
  VerifyPayload verify_payload;
  common::Shared<OfflineVerifyUrls> offline_verify_urls;
  common::Shared<std::optional<wire::IsaRef>> isa;
  common::Shared<std::optional<wire::IsaRef>> prev_isa;
  common::Shared<std::optional<wire::IsaRef>> next_isa;
  common::Shared<std::optional<wire::BreakSeam>> break_prev;
  common::Shared<std::optional<wire::BreakSeam>> break_next;
  std::uint32_t rank = 0;
  std::string contour_bucket;
  float contour_weight = 0.0f;

  bool operator==(const BlockPacket&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    using R = BlockPacket;
    return std::tuple{field("quote", &R::quote),
                      field("receipt", &R::receipt),
                      field("verification_status", &R::verification_status),
                      field("quotable", &R::quotable),
                      field("verify_payload", &R::verify_payload),
                      field("offline_verify_urls", &R::offline_verify_urls),
                      field("isa", &R::isa).omit_when(absent<wire::IsaRef>),
                      field("prev_isa", &R::prev_isa).omit_when(absent<wire::IsaRef>),
                      field("next_isa", &R::next_isa).omit_when(absent<wire::IsaRef>),
                      field("break_prev", &R::break_prev).omit_when(absent<wire::BreakSeam>),
                      field("break_next", &R::break_next).omit_when(absent<wire::BreakSeam>),
                      field("rank", &R::rank),
                      field("contour_bucket", &R::contour_bucket),
                      field("contour_weight", &R::contour_weight)};
  }
};

// The answer of a search or fetch call.
struct BlockListOut {
  std::optional<std::string> query;
  std::optional<wire::FamilyShortlistResponse> contours;
  std::vector<BlockPacket> results;
  AttributionOut attribution;

  bool operator==(const BlockListOut&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    using R = BlockListOut;
    return std::tuple{field("query", &R::query).omit_if_absent(),
                      field("contours", &R::contours).omit_if_absent(),
                      field("results", &R::results), field("attribution", &R::attribution)};
  }
};

struct RankingDiagnostics {
  std::string contour_bucket;
  std::uint32_t rank = 0;
  float contour_weight = 1.0f;
  bool operator==(const RankingDiagnostics&) const = default;
};

// The tool answers of a search and of a fetch, from receipts whose links are final: shorten
// them first (`sdk::short_links`).
BlockListOut search_response(std::string_view tenant, std::string_view caller,
                             wire::QueryResponse response,
                             std::optional<wire::FamilyShortlistResponse> shortlist);
BlockListOut get_response(std::string_view tenant, std::string_view caller, wire::Receipt receipt);

BlockPacket block_packet(wire::Receipt receipt, std::uint32_t rank,
                         const wire::FamilyShortlistResponse* shortlist);
AttributionOut attribution(std::string_view tenant, std::string_view caller);

std::string_view status_str(const wire::VerificationEnvelope& verification);
bool quotable(const wire::VerificationEnvelope& verification);

OfflineVerifyUrls offline_verify_urls();
std::string default_browser_verify_docs_url();

RankingDiagnostics ranking_diagnostics(std::uint32_t rank,
                                       const wire::FamilyShortlistResponse* shortlist,
                                       const wire::Receipt& receipt);
wire::FamilyMask ranking_mask(const wire::Receipt& receipt);
wire::FamilyContourBuckets buckets_from_shortlist(const wire::FamilyShortlistResponse& shortlist);

// One scope, department "main", role "e2e" for end-to-end tenants and "default" otherwise.
std::vector<wire::CorpusScope> mcp_default_corpus_scopes();

// The search request of a contour search with the tools' default scope; the caller sets the
// chain cap and preprocessing.
wire::QueryRequest query_request_from_contour(std::string_view q,
                                              const wire::FamilyShortlistResponse& shortlist);

// The tool answer's text: two-space indented JSON.
std::string to_pretty_json(const BlockListOut& out);
// The same text escaped for the JSON string of a tool's answer.
std::string to_escaped_pretty_json(const BlockListOut& out);

}  // namespace host
