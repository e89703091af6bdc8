#include "sdk/short_links.hpp"

#include <cstdio>

#include "common/text.hpp"

namespace sdk::short_links {

namespace {
constexpr std::string_view kShortSegment = "/l/";
}  // namespace

bool needs_short_link(std::string_view url) {
  const std::string_view t = common::trim(url);
  return t.starts_with("https://") && t.find(kShortSegment) == std::string_view::npos;
}

std::optional<std::string> document_title_arg(std::string_view title) {
  const std::string_view t = common::trim(title);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> catalog_key(std::string_view label, std::string_view kind_word) {
  const std::string_view t = common::trim(label);
  if (t.empty()) return std::nullopt;
  std::string key(t);
  key.push_back(':');
  key.append(kind_word);
  return key;
}

void tracing_skip(const ClientError& error) {
  const std::string line = "short name generation skipped: " + error.display() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::optional<std::string> issue(const ShortNameIssuer& issuer,
                                 const std::optional<std::string>& document_title,
                                 const std::string& target_url,
                                 const std::optional<std::string>& catalog_key,
                                 wire::LinkKind kind) {
  if (!needs_short_link(target_url)) return std::nullopt;
  auto record = issuer.issue_short_name(document_title, target_url, catalog_key, kind);
  if (!record) {
    tracing_skip(record.error());
    return std::nullopt;
  }
  if (!record->public_url || record->public_url->find(kShortSegment) == std::string::npos)
    return std::nullopt;
  return std::move(record->public_url);
}

void shorten_receipt(const ShortNameIssuer& issuer, wire::Receipt& receipt) {
  const auto title = document_title_arg(receipt.work_title);
  const std::string_view label = common::trim(receipt.pdf_label);
  auto& links = receipt.links;
  if (links.purchase_url) {
    const auto key = catalog_key(label, "purchase");
    if (auto s = issue(issuer, title, *links.purchase_url, key, wire::LinkKind::Purchase))
      links.purchase_url = std::move(s);
  }
  if (links.stored_object_url) {
    const auto key = catalog_key(label, "download");
    if (auto s = issue(issuer, title, *links.stored_object_url, key, wire::LinkKind::Download))
      links.stored_object_url = std::move(s);
  }
}

void shorten_query_response(const ShortNameIssuer& issuer, wire::QueryResponse& response) {
  for (auto& receipt : response.receipts) shorten_receipt(issuer, receipt);
}

wire::Receipt use_library_links_on_receipt(const std::vector<wire::LibraryBook>& books,
                                           wire::Receipt receipt) {
  const std::string_view label = common::trim(receipt.pdf_label);
  const wire::LibraryBook* match = nullptr;
  if (!label.empty()) {
    for (const auto& book : books) {
      if (book.source_basename && common::trim(*book.source_basename) == label) {
        match = &book;
        break;
      }
    }
  }
  receipt.links.stored_object_url = match ? match->stored_object_url : std::nullopt;
  receipt.links.purchase_url = match ? match->purchase_url : std::nullopt;
  return receipt;
}

}  // namespace sdk::short_links
