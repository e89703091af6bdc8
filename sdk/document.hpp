#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/runtime.hpp"
#include "sdk/client.hpp"

namespace sdk {

namespace asio = boost::asio;

// Why a document client could not be built: a context and the underlying client error.
struct DocumentClientError {
  std::string context;
  ClientError cause;

  std::string display() const { return context + ": " + cause.display(); }
  std::string debug() const { return context + ": " + cause.debug(); }
};

// The Granary base URL: GRANARY_API_URL trimmed of blanks and trailing slashes, or a
// placeholder that can never resolve, so deposits fail instead of going somewhere unintended.
std::string granary_api_url();

inline constexpr std::string_view kGranaryPlaceholderUrl = "http://granary.invalid";

// The backend as asynchronous code sees it: a Larch client and a Granary client sharing one
// signer, every call awaited without holding a thread (see `Transport::async_send`).
class DocumentClient {
 public:
  using Adjuster = std::function<void(TransportFromEnv&)>;

  static std::expected<DocumentClient, DocumentClientError> build(
      std::string_view fallback_tenant_id, const Adjuster& adjust);
  // Tenant id and Larch URL from the environment.
  static std::expected<DocumentClient, DocumentClientError> for_mcp(
      std::string_view fallback_tenant_id);
  // Tenant id and Larch URL as given, whatever the environment says.
  static std::expected<DocumentClient, DocumentClientError> for_mcp_http_base(
      std::string base_url, std::string tenant_id);

  static std::expected<std::shared_ptr<const Signer>, SignError> signer_for();

  const std::shared_ptr<const LarchClient>& larch() const { return larch_; }
  const std::shared_ptr<const LarchClient>& granary() const { return granary_; }
  const std::string& tenant_id() const { return larch_->tenant_id(); }

  template <class T>
  using Result = asio::awaitable<std::expected<T, ClientError>>;

  Result<wire::QueryResponse> query_request(wire::QueryRequest request) const;
  Result<wire::FamilyShortlistResponse> family_shortlist(std::string q) const;
  Result<wire::Receipt> block_by_isa_scopes(std::string isa,
                                            std::vector<wire::CorpusScope> scopes) const;
  Result<wire::LibraryResponse> library() const;
  Result<wire::DepositPresignResponse> deposit_presign(std::string book_id, std::string object_key,
                                                       std::optional<std::uint64_t> size) const;
  Result<wire::DepositCompleteResponse> deposit_complete(std::string book_id,
                                                         std::string object_key) const;
  Result<wire::DepositSubmitResponse> deposit_submit(std::vector<std::string> book_ids) const;
  // Shortlist first unless the contour is skipped, then the search it steers.
  Result<wire::QueryResponse> search(std::string q, bool skip_family_contour,
                                     std::optional<std::uint32_t> max_chain) const;
  // The block at the ISA, looked up without scopes.
  Result<wire::Receipt> fetch(std::string isa) const;

 private:
  DocumentClient(std::shared_ptr<const LarchClient> larch,
                 std::shared_ptr<const LarchClient> granary)
      : larch_(std::move(larch)), granary_(std::move(granary)) {}

  std::shared_ptr<const LarchClient> larch_;
  std::shared_ptr<const LarchClient> granary_;
};

}  // namespace sdk
