#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sdk/client_error.hpp"
#include "sdk/wire/library.hpp"
#include "sdk/wire/links.hpp"
#include "sdk/wire/query.hpp"
#include "sdk/wire/receipt.hpp"

namespace sdk {

// Whatever can issue a short link for a target; the query-service client is the real one.
class ShortNameIssuer {
 public:
  virtual ~ShortNameIssuer() = default;
  virtual std::expected<wire::LinkRecord, ClientError> issue_short_name(
      const std::optional<std::string>& document_title, const std::string& target_url,
      const std::optional<std::string>& catalog_key, wire::LinkKind kind) const = 0;
  // The same for asynchronous code; unless an issuer has a way of its own, `issue_short_name`
  // on the blocking pool. The issuer must outlive the wait.
  virtual boost::asio::awaitable<std::expected<wire::LinkRecord, ClientError>>
  async_issue_short_name(std::optional<std::string> document_title, std::string target_url,
                         std::optional<std::string> catalog_key, wire::LinkKind kind) const;
};

namespace short_links {

// Only absolute HTTPS links that are not short already.
bool needs_short_link(std::string_view url);
std::optional<std::string> document_title_arg(std::string_view title);
// "<label>:<kind word>", or nothing for a blank label.
std::optional<std::string> catalog_key(std::string_view label, std::string_view kind_word);

// The short link for the target, or nothing: links that do not qualify cost no request, and a
// failed or unusable answer leaves the caller with its long link.
std::optional<std::string> issue(const ShortNameIssuer& issuer,
                                 const std::optional<std::string>& document_title,
                                 const std::string& target_url,
                                 const std::optional<std::string>& catalog_key,
                                 wire::LinkKind kind);

// The notice written straight to standard error when issuing fails.
void tracing_skip(const ClientError& error);

// Replaces the purchase and download links of a receipt with short links where possible:
// the purchase link first, then the download link, one request at a time.
void shorten_receipt(const ShortNameIssuer& issuer, wire::Receipt& receipt);
void shorten_query_response(const ShortNameIssuer& issuer, wire::QueryResponse& response);
// The same requests in the same order for every receipt, in order, through
// `async_issue_short_name`. The issuer and the receipts must outlive the wait.
boost::asio::awaitable<void> async_shorten_receipts(const ShortNameIssuer& issuer,
                                                    std::vector<wire::Receipt>& receipts);

// Puts the catalog's links for the receipt's book on it; with no matching book both links
// are cleared, so a receipt never carries links the catalog does not vouch for.
wire::Receipt use_library_links_on_receipt(const std::vector<wire::LibraryBook>& books,
                                           wire::Receipt receipt);

}  // namespace short_links
}  // namespace sdk
