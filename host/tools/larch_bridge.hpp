#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/process/envelope_auth.hpp"
#include "sdk/client.hpp"
#include "sdk/document.hpp"

namespace host {

// The tools' one error type for backend failures.
class BridgeError {
 public:
  enum class Kind { Client };

  BridgeError(sdk::ClientError client) : client_(std::move(client)) {}  // NOLINT: lossless

  Kind kind() const { return Kind::Client; }
  const sdk::ClientError& client() const { return client_; }
  // "client: " and the client error's own text.
  std::string display() const { return "client: " + client_.display(); }

 private:
  sdk::ClientError client_;
};

// The tools' handle to the backend. Copies share the same clients; nothing is cached,
// retried or logged here.
class ApiClient {
 public:
  // The document client for MCP use, with the default tenant as fallback.
  static std::expected<ApiClient, StartupError> from_env();
  // The HTTP host's start-up check first, then as from_env.
  static std::expected<ApiClient, StartupError> from_env_http();

  explicit ApiClient(std::shared_ptr<const sdk::DocumentClient> docs) : docs_(std::move(docs)) {}

  const std::shared_ptr<const sdk::LarchClient>& larch() const { return docs_->larch(); }
  std::string tenant_id() const { return docs_->tenant_id(); }

  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, BridgeError>>;

  Result<sdk::wire::QueryResponse> query_request(sdk::wire::QueryRequest request) const;
  Result<sdk::wire::FamilyShortlistResponse> family_shortlist(std::string q) const;
  // Looks the block up within the tools' default corpus scope.
  Result<sdk::wire::Receipt> block_by_isa(std::string isa) const;
  Result<sdk::wire::VeinSurveyResponse> survey_veins(
      sdk::SurveyArgs args, std::vector<sdk::wire::CorpusScope> scopes) const;
  Result<sdk::wire::LibraryResponse> library() const;

 private:
  std::shared_ptr<const sdk::DocumentClient> docs_;
};

}  // namespace host
