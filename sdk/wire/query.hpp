#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json/codec.hpp"
#include "sdk/wire/receipt.hpp"
#include "sdk/wire/scope.hpp"

namespace sdk::wire {

enum class Preprocessing { Direct, Hyde };

constexpr auto json_enum_texts(Preprocessing) {
  return std::array{std::pair{Preprocessing::Direct, std::string_view("direct")},
                    std::pair{Preprocessing::Hyde, std::string_view("hyde")}};
}

constexpr bool is_direct_preprocessing(const Preprocessing& p) {
  return p == Preprocessing::Direct;
}

// The body of a search call. List keys and the skip flag are always sent; the tuning knobs only
// when set, so the service applies its own defaults otherwise.
struct QueryRequest {
  std::string q;
  std::vector<CorpusScope> corpus_scopes;
  std::vector<std::string> corpus_roles;
  bool skip_family_contour = false;
  std::vector<FamilyId> family_preferred;
  std::vector<FamilyId> family_acceptable;
  std::vector<FamilyId> family_avoided;
  std::vector<FamilyId> target_families;
  std::optional<std::uint32_t> max_chain;
  Preprocessing preprocessing = Preprocessing::Direct;
  std::optional<float> contour_weight_preferred;
  std::optional<float> contour_weight_acceptable;
  std::optional<float> contour_weight_avoided;
  std::optional<float> min_cosine;

  bool operator==(const QueryRequest&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    using R = QueryRequest;
    return std::tuple{
        field("q", &R::q),
        field("corpus_scopes", &R::corpus_scopes),
        field("corpus_roles", &R::corpus_roles),
        field("skip_family_contour", &R::skip_family_contour),
        field("family_preferred", &R::family_preferred),
        field("family_acceptable", &R::family_acceptable),
        field("family_avoided", &R::family_avoided),
        field("target_families", &R::target_families),
        field("max_chain", &R::max_chain).omit_if_absent(),
        field("preprocessing", &R::preprocessing).omit_when(&is_direct_preprocessing),
        field("contour_weight_preferred", &R::contour_weight_preferred).omit_if_absent(),
        field("contour_weight_acceptable", &R::contour_weight_acceptable).omit_if_absent(),
        field("contour_weight_avoided", &R::contour_weight_avoided).omit_if_absent(),
        field("min_cosine", &R::min_cosine).omit_if_absent()};
  }
};

struct PipelineStages {
  std::uint64_t prefixes_loaded = 0;
  std::uint64_t chunks_scanned = 0;
  std::uint64_t chunks_after_mv6_filter = 0;
  std::string corpus_version;

  bool operator==(const PipelineStages&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    using R = PipelineStages;
    return std::tuple{field("prefixes_loaded", &R::prefixes_loaded),
                      field("chunks_scanned", &R::chunks_scanned),
                      field("chunks_after_mv6_filter", &R::chunks_after_mv6_filter),
                      field("corpus_version", &R::corpus_version)};
  }
};

struct SearchStageMs {
  std::optional<std::uint64_t> embed;
  std::optional<std::uint64_t> family_shortlist;
  std::optional<std::uint64_t> retrieval;

  bool operator==(const SearchStageMs&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    using R = SearchStageMs;
    return std::tuple{field("embed", &R::embed), field("family_shortlist", &R::family_shortlist),
                      field("retrieval", &R::retrieval)};
  }
};

struct QidBucketProbe {
  std::string stem;
  bool volume_resolved = false;
  std::uint32_t chunks_scanned = 0;

  bool operator==(const QidBucketProbe&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    using R = QidBucketProbe;
    return std::tuple{field("stem", &R::stem), field("volume_resolved", &R::volume_resolved),
                      field("chunks_scanned", &R::chunks_scanned)};
  }
};

struct SearchDebug {
  std::string retrieval_mode;
  Preprocessing preprocessing = Preprocessing::Direct;
  std::vector<FamilyId> target_family_ids;
  std::vector<std::string> target_family_names;
  std::vector<FamilyId> excluded_family_ids;
  std::vector<std::string> excluded_family_names;
  std::vector<FamilyId> preferred_family_ids;
  std::vector<std::string> preferred_family_names;
  std::vector<FamilyId> acceptable_family_ids;
  std::vector<std::string> acceptable_family_names;
  std::string primary_qid_stem;
  std::vector<std::string> neighbor_qid_stems;
  std::vector<QidBucketProbe> qid_probes;
  SearchStageMs stage_ms;
  std::string request_id;
  float min_cosine = 0.0f;
  std::uint32_t hits_dropped_below_min_cosine = 0;
  float contour_weight_preferred = 0.0f;
  float contour_weight_acceptable = 0.0f;
  float contour_weight_avoided = 0.0f;
  std::string shortlist_prompt_version;
  FamilyMask query_family_mask = 0;

  bool operator==(const SearchDebug&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    using R = SearchDebug;
    return std::tuple{field("retrieval_mode", &R::retrieval_mode),
                      field("preprocessing", &R::preprocessing),
                      field("target_family_ids", &R::target_family_ids),
                      field("target_family_names", &R::target_family_names),
                      field("excluded_family_ids", &R::excluded_family_ids),
                      field("excluded_family_names", &R::excluded_family_names),
                      field("preferred_family_ids", &R::preferred_family_ids),
                      field("preferred_family_names", &R::preferred_family_names),
                      field("acceptable_family_ids", &R::acceptable_family_ids),
                      field("acceptable_family_names", &R::acceptable_family_names),
                      field("primary_qid_stem", &R::primary_qid_stem),
                      field("neighbor_qid_stems", &R::neighbor_qid_stems),
                      field("qid_probes", &R::qid_probes),
                      field("stage_ms", &R::stage_ms),
                      field("request_id", &R::request_id),
                      field("min_cosine", &R::min_cosine),
                      field("hits_dropped_below_min_cosine", &R::hits_dropped_below_min_cosine),
                      field("contour_weight_preferred", &R::contour_weight_preferred),
                      field("contour_weight_acceptable", &R::contour_weight_acceptable),
                      field("contour_weight_avoided", &R::contour_weight_avoided),
                      field("shortlist_prompt_version", &R::shortlist_prompt_version),
                      field("query_family_mask", &R::query_family_mask)};
  }
};

// The answer of a search call; receipts stay in the service's order.
struct QueryResponse {
  std::string query;
  std::string display_query;
  PipelineStages pipeline;
  std::vector<Receipt> receipts;
  std::optional<SearchDebug> search_debug;

  bool operator==(const QueryResponse&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    using R = QueryResponse;
    return std::tuple{field("query", &R::query), field("display_query", &R::display_query),
                      field("pipeline", &R::pipeline), field("receipts", &R::receipts),
                      field("search_debug", &R::search_debug)};
  }
};

// The families the service proposes for a query; all defaults when none was fetched.
struct FamilyShortlistResponse {
  std::string query;
  std::vector<FamilyId> expected_family_ids;
  std::vector<std::string> expected_family_names;
  std::vector<FamilyId> excluded_family_ids;
  std::vector<std::string> excluded_family_names;
  std::vector<FamilyId> preferred_family_ids;
  std::vector<std::string> preferred_family_names;
  std::vector<FamilyId> acceptable_family_ids;
  std::vector<std::string> acceptable_family_names;
  std::optional<std::uint64_t> stage_ms;
  std::string shortlist_prompt_version;

  bool operator==(const FamilyShortlistResponse&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    using R = FamilyShortlistResponse;
    return std::tuple{field("query", &R::query),
                      field("expected_family_ids", &R::expected_family_ids),
                      field("expected_family_names", &R::expected_family_names),
                      field("excluded_family_ids", &R::excluded_family_ids),
                      field("excluded_family_names", &R::excluded_family_names),
                      field("preferred_family_ids", &R::preferred_family_ids),
                      field("preferred_family_names", &R::preferred_family_names),
                      field("acceptable_family_ids", &R::acceptable_family_ids),
                      field("acceptable_family_names", &R::acceptable_family_names),
                      field("stage_ms", &R::stage_ms),
                      field("shortlist_prompt_version", &R::shortlist_prompt_version)};
  }
};

struct BlockLookupResponse {
  std::vector<Receipt> results;

  bool operator==(const BlockLookupResponse&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    return std::tuple{field("results", &BlockLookupResponse::results)};
  }
};

// How a shortlist weighs contour families; in memory only.
struct FamilyContourBuckets {
  std::vector<FamilyId> preferred;
  std::vector<FamilyId> acceptable;
  std::vector<FamilyId> avoided;

  // The best weight among the mask's families; a family on no list is not down-weighted, and
  // an empty mask weighs 1.0.
  float max_weight_for_mask(FamilyMask mask) const;

  bool operator==(const FamilyContourBuckets&) const = default;
};

// Decodes a search answer from the raw bytes of a response body.
std::expected<QueryResponse, common::json::Error> decode_query_response(std::string_view bytes);
std::expected<QueryResponse, common::json::Error> decode_query_response(const std::uint8_t* data,
                                                                        std::size_t size);

}  // namespace sdk::wire
