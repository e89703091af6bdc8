#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/json/codec.hpp"

namespace sdk::wire {

enum class LinkKind { Purchase, Download, View, Generic };

constexpr auto json_enum_texts(LinkKind) {
  return std::array{std::pair{LinkKind::Purchase, std::string_view("purchase")},
                    std::pair{LinkKind::Download, std::string_view("download")},
                    std::pair{LinkKind::View, std::string_view("view")},
                    std::pair{LinkKind::Generic, std::string_view("generic")}};
}

enum class LinkDelivery { Redirect, ProxyPdf };

constexpr auto json_enum_texts(LinkDelivery) {
  return std::array{std::pair{LinkDelivery::Redirect, std::string_view("redirect")},
                    std::pair{LinkDelivery::ProxyPdf, std::string_view("proxy_pdf")}};
}

// Asks the backend for a short link; every absent member is left out of the body.
struct ShortNameRequest {
  std::optional<std::string> document_title;
  std::string target_url;
  std::optional<std::string> catalog_key;
  std::optional<LinkKind> kind;
  std::optional<std::string> slug_prefix;
  std::optional<std::string> slug;

  bool operator==(const ShortNameRequest&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    using R = ShortNameRequest;
    return std::tuple{field("document_title", &R::document_title).omit_if_absent(),
                      field("target_url", &R::target_url),
                      field("catalog_key", &R::catalog_key).omit_if_absent(),
                      field("kind", &R::kind).omit_if_absent(),
                      field("slug_prefix", &R::slug_prefix).omit_if_absent(),
                      field("slug", &R::slug).omit_if_absent()};
  }
};

// A short link as the backend issued it.
struct LinkRecord {
  std::string link_zone;
  std::string slug;
  std::string target_url;
  LinkDelivery delivery = LinkDelivery::Redirect;
  std::optional<LinkKind> kind;
  bool enabled = false;
  std::optional<std::string> catalog_key;
  std::optional<std::string> public_url;
  std::uint64_t hit_count = 0;
  std::string created_at;
  std::string updated_at;

  bool operator==(const LinkRecord&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    using R = LinkRecord;
    return std::tuple{field("link_zone", &R::link_zone).mandatory(),
                      field("slug", &R::slug).mandatory(),
                      field("target_url", &R::target_url).mandatory(),
                      field("delivery", &R::delivery).mandatory(),
                      field("kind", &R::kind),
                      field("enabled", &R::enabled).mandatory(),
                      field("catalog_key", &R::catalog_key),
                      field("public_url", &R::public_url),
                      field("hit_count", &R::hit_count),
                      field("created_at", &R::created_at).mandatory(),
                      field("updated_at", &R::updated_at).mandatory()};
  }
};

}  // namespace sdk::wire
