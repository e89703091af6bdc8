/*
 * Passes each tool request to the shared document client and turns its client errors into the
 * tools' own error type. Every request method is a coroutine that awaits one client call and sends
 * the result through bridged. These coroutines reach docs_ through this, so the ApiClient has to
 * stay alive until the awaitable has finished.
 */
#include "host/tools/larch_bridge.hpp"

#include "host/tools/tool_output.hpp"

// g++ 12 at -O2 mistakes the coroutine frame's own operator delete, which Asio's awaitable
// frames declare in pairs with their operator new, for a mismatched one (fixed in g++ 13).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace host {

namespace {

// Both branches move out of r, which bridged owns by value, so a large response is not copied on
// its way through.
template <class T>
std::expected<T, BridgeError> bridged(std::expected<T, sdk::ClientError> r) {
  if (!r) return std::unexpected(BridgeError(std::move(r.error())));
  return std::move(*r);
}

}  // namespace

std::expected<ApiClient, StartupError> ApiClient::from_env() {
  auto docs = sdk::DocumentClient::for_mcp(kDefaultTenantId);
  // Whatever kept the client from being built is reported as the one start-up error
  // MissingSigningKey; the cause itself is not passed on.
  if (!docs) return std::unexpected(StartupError::MissingSigningKey);
  return ApiClient(std::make_shared<const sdk::DocumentClient>(std::move(*docs)));
}

std::expected<ApiClient, StartupError> ApiClient::from_env_http() {
  if (auto checked = envelope_auth::require_mode_b_on_http(true); !checked)
    return std::unexpected(checked.error());
  return from_env();
}

ApiClient::Result<sdk::wire::QueryResponse> ApiClient::query_request(
    sdk::wire::QueryRequest request) const {
  auto r = co_await docs_->query_request(std::move(request));
  co_return bridged(std::move(r));
}

ApiClient::Result<sdk::wire::FamilyShortlistResponse> ApiClient::family_shortlist(
    std::string q) const {
  auto r = co_await docs_->family_shortlist(std::move(q));
  co_return bridged(std::move(r));
}

ApiClient::Result<sdk::wire::Receipt> ApiClient::block_by_isa(std::string isa) const {
  auto scopes = mcp_default_corpus_scopes();
  auto r = co_await docs_->block_by_isa_scopes(std::move(isa), std::move(scopes));
  co_return bridged(std::move(r));
}

ApiClient::Result<sdk::wire::VeinSurveyResponse> ApiClient::survey_veins(
    sdk::SurveyArgs args, std::vector<sdk::wire::CorpusScope> scopes) const {
  // A copy of the shared pointer in the coroutine frame keeps the client alive for as long as the
  // survey is suspended.
  const auto client = docs_->larch();
  auto surveying = client->async_survey_veins(std::move(args), std::move(scopes));
  auto r = co_await std::move(surveying);
  co_return bridged(std::move(r));
}

ApiClient::Result<sdk::wire::LibraryResponse> ApiClient::library() const {
  auto r = co_await docs_->library();
  co_return bridged(std::move(r));
}

}  // namespace host
