/*
 * Builds a Larch client and a Granary client around one signer and offers their calls as
 * coroutines. Construction reads the environment settings, lets an adjuster overwrite them, makes
 * the signer and then each client, stopping at the first failure. Queries, shortlists, block
 * lookups and the library go to Larch, deposits to Granary. Searching and fetching are composed
 * from those calls.
 */
#include "sdk/document.hpp"

#include "common/env.hpp"
#include "common/text.hpp"
#include "sdk/surface.hpp"

namespace sdk {

// Blanks go first, then the trailing slashes: " host/api// " gives "host/api", while "///" shrinks
// to nothing and falls back to the placeholder just as an unset variable does.
std::string granary_api_url() {
  const auto raw = common::env_var("GRANARY_API_URL");
  if (!raw) return std::string(kGranaryPlaceholderUrl);
  std::string url(common::trim(*raw));
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) return std::string(kGranaryPlaceholderUrl);
  return url;
}

std::expected<std::shared_ptr<const Signer>, SignError> DocumentClient::signer_for() {
  auto signer = ModeBSigner::from_env();
  if (!signer) return std::unexpected(signer.error());
  return std::shared_ptr<const Signer>(std::move(*signer));
}

std::expected<DocumentClient, DocumentClientError> DocumentClient::build(
    std::string_view fallback_tenant_id, const Adjuster& adjust) {
  TransportFromEnv settings = transport_from_env(fallback_tenant_id);
  // The adjuster has to run before anything below is built, because the Larch transport and both
  // tenant ids are taken from these settings.
  if (adjust) adjust(settings);

  auto signer = signer_for();
  if (!signer) {
    return std::unexpected(DocumentClientError{"LARCH_TENANT_SERVICE_SIGNING_KEY is required",
                                               ClientError::sign(signer.error())});
  }

  auto larch = LarchClient::builder()
                   .base_url(effective_base_url(settings.base_url))
                   .tenant_id(settings.tenant_id)
                   .transport_arc(build_transport(settings.base_url))
                   .signer_arc(*signer)
                   .build();
  if (!larch) return std::unexpected(DocumentClientError{"larch document client", larch.error()});

  // Granary's address does not come from settings.base_url, so an adjuster that changes the base
  // URL moves only Larch; the tenant id applies to both.
  auto granary = LarchClient::builder()
                     .base_url(granary_api_url())
                     .tenant_id(settings.tenant_id)
                     .signer_arc(*signer)
                     .build();
  if (!granary)
    return std::unexpected(DocumentClientError{"granary deposit client", granary.error()});

  return DocumentClient(std::make_shared<const LarchClient>(std::move(*larch)),
                        std::make_shared<const LarchClient>(std::move(*granary)));
}

std::expected<DocumentClient, DocumentClientError> DocumentClient::for_mcp(
    std::string_view fallback_tenant_id) {
  return build(fallback_tenant_id, nullptr);
}

std::expected<DocumentClient, DocumentClientError> DocumentClient::for_mcp_http_base(
    std::string base_url, std::string tenant_id) {
  // The captured references stay valid because build calls the adjuster before it returns. The
  // tenant id is passed as the fallback too, then overwrites whatever the environment gave.
  return build(tenant_id, [&](TransportFromEnv& settings) {
    settings.base_url = base_url;
    settings.tenant_id = tenant_id;
  });
}

// Each call holds its client for as long as it waits.

DocumentClient::Result<wire::QueryResponse> DocumentClient::query_request(
    wire::QueryRequest request) const {
  // This copy in the coroutine frame keeps the client alive even if the DocumentClient goes away
  // during the wait. Asio coroutines start suspended, so the DocumentClient must still exist at
  // the first resume.
  const auto client = larch_;
  auto answer = client->async_query_request(std::move(request));
  co_return co_await std::move(answer);
}

DocumentClient::Result<wire::FamilyShortlistResponse> DocumentClient::family_shortlist(
    std::string q) const {
  const auto client = larch_;
  auto answer = client->async_family_shortlist(std::move(q));
  co_return co_await std::move(answer);
}

DocumentClient::Result<wire::Receipt> DocumentClient::block_by_isa_scopes(
    std::string isa, std::vector<wire::CorpusScope> scopes) const {
  const auto client = larch_;
  auto answer = client->async_block_by_isa_scopes(std::move(isa), std::move(scopes));
  co_return co_await std::move(answer);
}

DocumentClient::Result<wire::LibraryResponse> DocumentClient::library() const {
  const auto client = larch_;
  auto answer = client->async_library();
  co_return co_await std::move(answer);
}

DocumentClient::Result<wire::DepositPresignResponse> DocumentClient::deposit_presign(
    std::string book_id, std::string object_key, std::optional<std::uint64_t> size) const {
  const auto client = granary_;
  auto answer = client->async_deposit_presign(std::move(book_id), std::move(object_key), size);
  co_return co_await std::move(answer);
}

DocumentClient::Result<wire::DepositCompleteResponse> DocumentClient::deposit_complete(
    std::string book_id, std::string object_key) const {
  const auto client = granary_;
  auto answer = client->async_deposit_complete(std::move(book_id), std::move(object_key));
  co_return co_await std::move(answer);
}

DocumentClient::Result<wire::DepositSubmitResponse> DocumentClient::deposit_submit(
    std::vector<std::string> book_ids) const {
  const auto client = granary_;
  auto answer = client->async_deposit_submit(std::move(book_ids));
  co_return co_await std::move(answer);
}

// Uses this object again after its first wait, so the DocumentClient must outlive the whole
// search, not just its start.
DocumentClient::Result<wire::QueryResponse> DocumentClient::search(
    std::string q, bool skip_family_contour, std::optional<std::uint32_t> max_chain) const {
  std::optional<wire::FamilyShortlistResponse> shortlist;
  if (!skip_family_contour) {
    std::string shortlist_q = q;
    // A failed shortlist ends the search with that error; the query is not tried without it.
    auto fetched = co_await family_shortlist(std::move(shortlist_q));
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    shortlist = std::move(*fetched);
  }
  // A null pointer stands for no shortlist; otherwise it points at the local above, which lives in
  // the coroutine frame.
  auto request =
      search_request(q, skip_family_contour, max_chain, shortlist ? &*shortlist : nullptr);
  co_return co_await query_request(std::move(request));
}

DocumentClient::Result<wire::Receipt> DocumentClient::fetch(std::string isa) const {
  std::vector<wire::CorpusScope> no_scopes;
  co_return co_await block_by_isa_scopes(std::move(isa), std::move(no_scopes));
}

}  // namespace sdk
