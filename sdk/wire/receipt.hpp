#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json/codec.hpp"
#include "sdk/wire/verification.hpp"

namespace sdk::wire {

// A contour family id, and a set of them with bit n standing for family n.
using FamilyId = std::uint8_t;
using FamilyMask = std::uint32_t;

// The MV6 classification bytes of a block.
using Mv6 = std::array<std::uint8_t, 8>;

// The address of one corpus block, `isa_v1:<qid_hex32>:<block_id>:<owner_hex16>`.
struct IsaRef {
  std::string canonical;
  std::string qid;
  std::uint32_t block_id = 0;
  std::string owner_id;

  // Accepts any text that starts with the version prefix and has something after it; the
  // parts after the prefix are left to the backend to judge.
  static std::optional<IsaRef> parse(std::string_view text);

  bool operator==(const IsaRef&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    return std::tuple{field("canonical", &IsaRef::canonical).mandatory(),
                      field("qid", &IsaRef::qid), field("block_id", &IsaRef::block_id),
                      field("owner_id", &IsaRef::owner_id)};
  }
};

struct Mv6Plus {
  Mv6 mv6{};
  FamilyId family_id = 0;
  FamilyMask family_mask = 0;

  bool operator==(const Mv6Plus&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    return std::tuple{field("mv6", &Mv6Plus::mv6), field("family_id", &Mv6Plus::family_id),
                      field("family_mask", &Mv6Plus::family_mask)};
  }
};

struct EraKey {
  std::uint32_t encoding_cycle_id = 0;
  std::uint32_t embedding_model_id = 0;
  std::uint32_t quantizer_id = 0;
  std::uint32_t cob_format_id = 0;

  bool operator==(const EraKey&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    return std::tuple{field("encoding_cycle_id", &EraKey::encoding_cycle_id),
                      field("embedding_model_id", &EraKey::embedding_model_id),
                      field("quantizer_id", &EraKey::quantizer_id),
                      field("cob_format_id", &EraKey::cob_format_id)};
  }
};

// The chain's first link has no predecessor and the backend sends null for it; every hash
// reads null as empty text and is written back as text.
struct NotaryChain {
  std::string previous_chain_hash;
  std::string event_content_hash;
  std::string text_segment_hash;
  std::string bytes_segment_hash;

  bool operator==(const NotaryChain&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    using R = NotaryChain;
    return std::tuple{field("previous_chain_hash", &R::previous_chain_hash).null_reads_default(),
                      field("event_content_hash", &R::event_content_hash).null_reads_default(),
                      field("text_segment_hash", &R::text_segment_hash).null_reads_default(),
                      field("bytes_segment_hash", &R::bytes_segment_hash).null_reads_default()};
  }
};

// Seam kinds arrive as numbers or as decimal strings, depending on the backend's writer.
std::expected<void, common::json::Error> read_seam_kind(const common::json::Element& e,
                                                        std::uint8_t& out);

struct BreakSeam {
  std::uint8_t kind = 0;
  std::optional<std::uint16_t> strength_milli;
  std::optional<std::string> phenomenon_id;

  bool operator==(const BreakSeam&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    return std::tuple{field("kind", &BreakSeam::kind).read_with(&read_seam_kind),
                      field("strength_milli", &BreakSeam::strength_milli),
                      field("phenomenon_id", &BreakSeam::phenomenon_id)};
  }
};

// Where a block comes from and how it can be verified. Digests, signatures and key ids are
// opaque: carried exactly as received.
struct ReceiptForensics {
  std::string content_sha256;
  std::optional<std::string> content_crc48;
  std::string ingested_at;
  std::string origin;
  std::string corpus_version;
  std::string qid_prefix;
  std::optional<std::string> isa_l0_prefix;
  std::string neighbor_prefixes;
  std::string volume_file;
  std::uint32_t chunk_index = 0;
  std::optional<std::uint32_t> volume_chunk_count;
  std::optional<bool> document_prev_available;
  std::optional<bool> document_next_available;
  Mv6 mv6{};
  Mv6Plus mv6_plus;
  std::optional<std::string> mv6_hint;
  EraKey era_key;
  std::string chain_digest;
  std::string attestation_signature;
  std::string verifying_key_id;
  std::optional<std::string> terminal_source_hash;
  NotaryChain notary_chain;
  std::optional<FamilyMask> query_family_mask;
  std::optional<FamilyMask> block_mv6_family_mask;
  std::optional<FamilyMask> block_mv6x_family_mask;
  std::optional<std::string> expand_disabled_reason;
  std::optional<std::uint32_t> prev_quote_words;
  std::optional<std::uint32_t> next_quote_words;
  std::optional<std::uint32_t> prev_page;
  std::optional<std::uint32_t> next_page;
  std::optional<std::string> prev_expand_disabled_reason;
  std::optional<std::string> next_expand_disabled_reason;
  std::optional<IsaRef> isa;
  std::optional<IsaRef> prev_isa;
  std::optional<IsaRef> next_isa;
  std::optional<BreakSeam> break_prev;
  std::optional<BreakSeam> break_next;
  std::vector<common::json::RawJson> sentences;

  bool operator==(const ReceiptForensics&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    using R = ReceiptForensics;
    return std::tuple{field("content_sha256", &R::content_sha256),
                      field("content_crc48", &R::content_crc48),
                      field("ingested_at", &R::ingested_at),
                      field("origin", &R::origin),
                      field("corpus_version", &R::corpus_version),
                      field("qid_prefix", &R::qid_prefix),
                      field("isa_l0_prefix", &R::isa_l0_prefix),
                      field("neighbor_prefixes", &R::neighbor_prefixes),
                      field("volume_file", &R::volume_file),
                      field("chunk_index", &R::chunk_index),
                      field("volume_chunk_count", &R::volume_chunk_count),
                      field("document_prev_available", &R::document_prev_available),
                      field("document_next_available", &R::document_next_available),
                      field("mv6", &R::mv6),
                      field("mv6_plus", &R::mv6_plus),
                      field("mv6_hint", &R::mv6_hint),
                      field("era_key", &R::era_key),
                      field("chain_digest", &R::chain_digest),
                      field("attestation_signature", &R::attestation_signature),
                      field("verifying_key_id", &R::verifying_key_id),
                      field("terminal_source_hash", &R::terminal_source_hash),
                      field("notary_chain", &R::notary_chain),
                      field("query_family_mask", &R::query_family_mask),
                      field("block_mv6_family_mask", &R::block_mv6_family_mask),
                      field("block_mv6x_family_mask", &R::block_mv6x_family_mask),
                      field("expand_disabled_reason", &R::expand_disabled_reason),
                      field("prev_quote_words", &R::prev_quote_words),
                      field("next_quote_words", &R::next_quote_words),
                      field("prev_page", &R::prev_page),
                      field("next_page", &R::next_page),
                      field("prev_expand_disabled_reason", &R::prev_expand_disabled_reason),
                      field("next_expand_disabled_reason", &R::next_expand_disabled_reason),
                      field("isa", &R::isa),
                      field("prev_isa", &R::prev_isa),
                      field("next_isa", &R::next_isa),
                      field("break_prev", &R::break_prev),
                      field("break_next", &R::break_next),
                      field("sentences", &R::sentences)};
  }
};

struct ReceiptLinks {
  std::string view_url;
  std::optional<std::string> purchase_url;
  std::optional<std::string> purchase_label;
  std::optional<std::string> stored_object_url;

  bool operator==(const ReceiptLinks&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    using R = ReceiptLinks;
    return std::tuple{field("view_url", &R::view_url), field("purchase_url", &R::purchase_url),
                      field("purchase_label", &R::purchase_label),
                      field("stored_object_url", &R::stored_object_url)};
  }
};

struct AttestedPart {
  std::string quote;
  ReceiptForensics forensics;

  bool operator==(const AttestedPart&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    return std::tuple{field("quote", &AttestedPart::quote),
                      field("forensics", &AttestedPart::forensics)};
  }
};

// The backend's account of one served block of text.
struct Receipt {
  std::string id;
  std::string work_title;
  std::optional<std::string> edition;
  std::string pdf_label;
  std::uint16_t page = 0;
  std::optional<bool> page_proven;
  std::string footnote_page;
  std::string quote;
  float score = 0.0f;
  ReceiptLinks links;
  ReceiptForensics forensics;
  VerificationEnvelope verification;
  std::vector<AttestedPart> attested_parts;

  bool operator==(const Receipt&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    using R = Receipt;
    return std::tuple{field("id", &R::id).mandatory(),
                      field("work_title", &R::work_title),
                      field("edition", &R::edition),
                      field("pdf_label", &R::pdf_label),
                      field("page", &R::page),
                      field("page_proven", &R::page_proven).omit_if_absent(),
                      field("footnote_page", &R::footnote_page).omit_when([](const std::string& s) {
                        return s.empty();
                      }),
                      field("quote", &R::quote),
                      field("score", &R::score),
                      field("links", &R::links),
                      field("forensics", &R::forensics),
                      field("verification", &R::verification),
                      field("attested_parts", &R::attested_parts)};
  }
};

}  // namespace sdk::wire
