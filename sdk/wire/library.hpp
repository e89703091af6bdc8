#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json/codec.hpp"

namespace sdk::wire {

// One catalog entry. `kind` is the backend's own free text, not a link kind.
struct LibraryBook {
  std::string title;
  std::optional<std::string> author;
  std::optional<std::string> edition;
  std::optional<std::string> kind;
  std::optional<std::string> translation;
  std::optional<std::string> purchase_url;
  std::optional<std::string> purchase_label;
  std::optional<std::string> stored_object_url;
  std::optional<std::string> distribution_model;
  std::optional<std::string> license_note;
  std::optional<std::uint32_t> sample_pages;
  std::optional<std::uint32_t> sample_words;
  std::optional<std::uint32_t> sample_chunks;
  std::optional<std::uint32_t> sample_clipboard_percent_90d;
  std::optional<std::uint64_t> total_chars;
  std::optional<std::string> source_basename;
  std::optional<bool> page_offset_elected;
  std::optional<std::int32_t> page_display_offset;
  std::optional<std::int32_t> publication_year;
  std::optional<std::uint32_t> page_count;
  std::optional<std::string> book_id;
  std::optional<std::string> content_hash;

  bool operator==(const LibraryBook&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    using R = LibraryBook;
    return std::tuple{field("title", &R::title).mandatory(),
                      field("author", &R::author),
                      field("edition", &R::edition),
                      field("kind", &R::kind),
                      field("translation", &R::translation),
                      field("purchase_url", &R::purchase_url),
                      field("purchase_label", &R::purchase_label),
                      field("stored_object_url", &R::stored_object_url),
                      field("distribution_model", &R::distribution_model),
                      field("license_note", &R::license_note),
                      field("sample_pages", &R::sample_pages),
                      field("sample_words", &R::sample_words),
                      field("sample_chunks", &R::sample_chunks),
                      field("sample_clipboard_percent_90d", &R::sample_clipboard_percent_90d),
                      field("total_chars", &R::total_chars),
                      field("source_basename", &R::source_basename),
                      field("page_offset_elected", &R::page_offset_elected),
                      field("page_display_offset", &R::page_display_offset),
                      field("publication_year", &R::publication_year),
                      field("page_count", &R::page_count),
                      field("book_id", &R::book_id),
                      field("content_hash", &R::content_hash)};
  }
};

// The tenant's catalog.
struct LibraryResponse {
  std::uint32_t catalog_version = 0;
  std::optional<std::string> generated_at;
  std::vector<LibraryBook> books;
  // A catalog that does not say otherwise is being served.
  bool serve_configured = true;

  bool operator==(const LibraryResponse&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    using R = LibraryResponse;
    return std::tuple{field("catalog_version", &R::catalog_version),
                      field("generated_at", &R::generated_at), field("books", &R::books),
                      field("serve_configured", &R::serve_configured)};
  }
};

}  // namespace sdk::wire
