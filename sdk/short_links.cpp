/*
 * Replaces long links on receipts with short ones from an issuer, in a blocking and a coroutine
 * form. Each receipt yields its present links as candidates, each eligible one is sent to the
 * issuer, and a usable answer is written back in place. Shortening is best effort: a failure is
 * logged to stderr and the original link stays. A separate step replaces a receipt's links with
 * those of the matching library book.
 */
#include "sdk/short_links.hpp"

#include <cstdio>

#include "common/runtime.hpp"
#include "common/text.hpp"

namespace sdk {

boost::asio::awaitable<std::expected<wire::LinkRecord, ClientError>>
ShortNameIssuer::async_issue_short_name(std::optional<std::string> document_title,
                                        std::string target_url,
                                        std::optional<std::string> catalog_key,
                                        wire::LinkKind kind) const {
  // The task owns its arguments, so they outlast the caller's copies, but it captures only a
  // pointer to the issuer, which must stay alive until the blocking call has finished.
  auto task = [this, title = std::move(document_title), url = std::move(target_url),
               key = std::move(catalog_key),
               kind] { return issue_short_name(title, url, key, kind); };
  auto issuing = common::spawn_blocking(std::move(task));
  co_return co_await std::move(issuing);
}

namespace short_links {

namespace {
constexpr std::string_view kShortSegment = "/l/";
}  // namespace

// Only https links qualify, and "/l/" anywhere in the URL marks it as already short, so running
// the shortening twice does not reissue a link.
bool needs_short_link(std::string_view url) {
  const std::string_view t = common::trim(url);
  return t.starts_with("https://") && t.find(kShortSegment) == std::string_view::npos;
}

std::optional<std::string> document_title_arg(std::string_view title) {
  const std::string_view t = common::trim(title);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Label " A12 " with "purchase" gives "A12:purchase". The suffix keeps the two links of one
// receipt under different keys; a blank label gives no key.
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

namespace {

// The short link a record offers, if it is one.
std::optional<std::string> usable(std::expected<wire::LinkRecord, ClientError> record) {
  if (!record) {
    tracing_skip(record.error());
    return std::nullopt;
  }
  // A record without a short-form URL is dropped silently, leaving the caller's link unchanged.
  if (!record->public_url || record->public_url->find(kShortSegment) == std::string::npos)
    return std::nullopt;
  return std::move(record->public_url);
}

// One link of a receipt that may be replaced, with what its request names.
struct Candidate {
  // Points into the receipt, so the receipt must not be moved or destroyed while candidates exist.
  std::optional<std::string>* link;
  std::optional<std::string> catalog_key;
  wire::LinkKind kind;
};

// The purchase link, then the download link: those present.
std::vector<Candidate> candidates(wire::Receipt& receipt) {
  const std::string_view label = common::trim(receipt.pdf_label);
  std::vector<Candidate> out;
  auto& links = receipt.links;
  if (links.purchase_url)
    out.push_back({&links.purchase_url, catalog_key(label, "purchase"), wire::LinkKind::Purchase});
  if (links.stored_object_url)
    out.push_back(
        {&links.stored_object_url, catalog_key(label, "download"), wire::LinkKind::Download});
  return out;
}

}  // namespace

std::optional<std::string> issue(const ShortNameIssuer& issuer,
                                 const std::optional<std::string>& document_title,
                                 const std::string& target_url,
                                 const std::optional<std::string>& catalog_key,
                                 wire::LinkKind kind) {
  if (!needs_short_link(target_url)) return std::nullopt;
  return usable(issuer.issue_short_name(document_title, target_url, catalog_key, kind));
}

void shorten_receipt(const ShortNameIssuer& issuer, wire::Receipt& receipt) {
  const auto title = document_title_arg(receipt.work_title);
  for (Candidate& c : candidates(receipt)) {
    // The first dereference reaches the optional, the second its string; candidates lists only
    // links that hold a value. The link is overwritten only after the issuer has returned.
    if (auto s = issue(issuer, title, **c.link, c.catalog_key, c.kind)) *c.link = std::move(s);
  }
}

void shorten_query_response(const ShortNameIssuer& issuer, wire::QueryResponse& response) {
  for (auto& receipt : response.receipts) shorten_receipt(issuer, receipt);
}

// Links are handled one at a time, in order. The issuer and the vector are held by reference
// across each wait, so both must outlive the coroutine and the vector must not be resized
// meanwhile.
boost::asio::awaitable<void> async_shorten_receipts(const ShortNameIssuer& issuer,
                                                    std::vector<wire::Receipt>& receipts) {
  for (auto& receipt : receipts) {
    const auto title = document_title_arg(receipt.work_title);
    for (Candidate& c : candidates(receipt)) {
      // Checked before the call so that an ineligible link costs no blocking task.
      if (!needs_short_link(**c.link)) continue;
      auto issuing = issuer.async_issue_short_name(title, **c.link, c.catalog_key, c.kind);
      if (auto s = usable(co_await std::move(issuing))) *c.link = std::move(s);
    }
  }
}

wire::Receipt use_library_links_on_receipt(const std::vector<wire::LibraryBook>& books,
                                           wire::Receipt receipt) {
  const std::string_view label = common::trim(receipt.pdf_label);
  const wire::LibraryBook* match = nullptr;
  // A blank label matches nothing, even a book whose basename is blank too. Otherwise the first
  // book with an equal trimmed name wins.
  if (!label.empty()) {
    for (const auto& book : books) {
      if (book.source_basename && common::trim(*book.source_basename) == label) {
        match = &book;
        break;
      }
    }
  }
  // Both links are overwritten in every case: without a match they are cleared, and a match
  // lacking one of them clears that one.
  receipt.links.stored_object_url = match ? match->stored_object_url : std::nullopt;
  receipt.links.purchase_url = match ? match->purchase_url : std::nullopt;
  return receipt;
}

}  // namespace short_links
}  // namespace sdk
