#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sdk/client_error.hpp"
#include "sdk/short_links.hpp"
#include "sdk/signing.hpp"
#include "sdk/wire/deposit.hpp"
#include "sdk/wire/library.hpp"
#include "sdk/wire/links.hpp"
#include "sdk/wire/query.hpp"
#include "sdk/wire/receipt.hpp"
#include "sdk/wire/scope.hpp"
#include "sdk/wire/survey.hpp"

namespace sdk {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string path;  // starts with "/", query included
  HeaderList headers;
  std::string body;
  bool fresh_connection = false;  // on a new connection, not a kept one
};

struct HttpResponse {
  std::uint16_t status = 0;
  HeaderList headers;  // "Location" then "Content-Type", each only when the answer had it
  std::string body;
};

struct TransportError {
  std::string message;
  // The request went out on a kept connection that ended before any answer; it was not sent
  // again (see `http::ClientFailure`).
  bool kept_connection_ended = false;
};

using TransportResult = std::expected<HttpResponse, TransportError>;

class Transport {
 public:
  virtual ~Transport() = default;
  virtual TransportResult send(const HttpRequest& request) const = 0;
  // The same exchange for asynchronous code; unless a transport has a way of its own, `send` on
  // the blocking pool. The transport must outlive the wait.
  virtual boost::asio::awaitable<TransportResult> async_send(HttpRequest request) const;
};

inline constexpr std::chrono::seconds kDefaultHttpTimeout{180};

std::chrono::seconds http_timeout_from_raw(const std::optional<std::string>& raw);
std::chrono::seconds http_timeout_from_env();
std::chrono::seconds normalize_http_timeout(std::chrono::seconds timeout);

// The base URL to use: a blank one becomes a placeholder on the loopback discard port, so
// requests fail with a transport error instead of construction failing.
std::string effective_base_url(std::string_view base_url);

// The standard transport: one exchange per request on a kept connection to the backend when
// there is one. `send` blocks the calling thread on that thread's kept connection (libcurl);
// `async_send` holds no thread and uses the kept connections of the awaiting io_context. Both
// send the same bytes and fail with the same words. A kept connection that the backend closed,
// or that dies before any answer arrives, is replaced once by a new one that carries the same
// request bytes (see `RequestCycle`); only a failure on that new connection is a transport
// error.
class HttpTransport final : public Transport {
 public:
  // Time-out from LARCH_HTTP_TIMEOUT_SECS.
  static std::shared_ptr<HttpTransport> from_base_url(std::string_view base_url);
  static std::shared_ptr<HttpTransport> with_timeout(std::string_view base_url,
                                                     std::chrono::seconds timeout);

  TransportResult send(const HttpRequest& request) const override;
  boost::asio::awaitable<TransportResult> async_send(HttpRequest request) const override;

  const std::string& base_url() const { return base_url_; }
  std::chrono::seconds timeout() const { return timeout_; }

 private:
  HttpTransport(std::string base_url, std::chrono::seconds timeout)
      : base_url_(std::move(base_url)), timeout_(timeout) {}
  std::string base_url_;
  std::chrono::seconds timeout_;
};

std::shared_ptr<Transport> build_transport(std::string_view base_url);

struct TransportFromEnv {
  std::string tenant_id;
  std::string base_url;
};

TransportFromEnv transport_from_env(std::string_view fallback_tenant_id);

// Trimmed text, or nothing when absent or blank.
std::optional<std::string> nonempty(const std::optional<std::string>& text);

struct RetryPolicy {
  std::uint32_t max_attempts = 3;
  static RetryPolicy small_default() { return RetryPolicy{3}; }
};

// The signed request cycle every backend client runs: each attempt is signed afresh, and
// gateway answers (502, 503, 504) are retried at once while attempts remain.
class RequestCycle {
 public:
  RequestCycle(std::shared_ptr<const Transport> transport, std::shared_ptr<const Signer> signer,
               std::string tenant_id, RetryPolicy policy = RetryPolicy::small_default())
      : transport_(std::move(transport)),
        signer_(std::move(signer)),
        tenant_id_(std::move(tenant_id)),
        policy_(policy) {}

  using Answer = std::expected<std::string, ClientError>;

  // The body of a 2xx answer, or the error of the last attempt.
  Answer send(std::string_view method, std::string_view path, std::string_view body) const;
  Answer send_once(std::string_view method, std::string_view path, std::string_view body) const;
  // The same cycle through the transport's `async_send`; the cycle must outlive the wait.
  boost::asio::awaitable<Answer> async_send(std::string method, std::string path,
                                            std::string body) const;

  const std::string& tenant_id() const { return tenant_id_; }
  const RetryPolicy& policy() const { return policy_; }

 private:
  // The request of one send, signed; `resign` signs it again for its resend.
  std::expected<HttpRequest, ClientError> signed_request(std::string_view method,
                                                         std::string_view path,
                                                         std::string_view body) const;
  std::optional<ClientError> resign(HttpRequest& request) const;
  boost::asio::awaitable<Answer> async_send_once(const HttpRequest& unsent) const;
  std::shared_ptr<const Transport> transport_;
  std::shared_ptr<const Signer> signer_;
  std::string tenant_id_;
  RetryPolicy policy_;
};

// Arguments of one vein survey page.
struct SurveyArgs {
  std::optional<std::uint64_t> min_size_bytes;
  std::optional<std::uint64_t> rows;
  std::optional<std::string> cursor;
};

// Percent-encodes every byte but ASCII letters, digits and "-._~".
std::string url_encode(std::string_view text);

// "/v1/tenants/<tenant>/cob/survey?" and the parameters: rows, min_size_bytes, cursor, then one
// scope per entry. Fails before anything is sent when there is no scope or a blank cursor.
std::expected<std::string, ClientError> survey_path(std::string_view tenant_id,
                                                    const SurveyArgs& args,
                                                    const std::vector<wire::CorpusScope>& scopes);

class LarchClient;

class LarchClientBuilder {
 public:
  LarchClientBuilder& base_url(std::string url);
  LarchClientBuilder& tenant_id(std::string id);
  LarchClientBuilder& transport_arc(std::shared_ptr<const Transport> transport);
  LarchClientBuilder& signer_arc(std::shared_ptr<const Signer> signer);
  LarchClientBuilder& retry_policy(RetryPolicy policy);

  // Without a transport, a blocking one on the base URL with the configured time-out; without
  // a signer, the tenant key from the environment, whose absence fails the build.
  std::expected<LarchClient, ClientError> build() const;

 private:
  std::string base_url_;
  std::string tenant_id_;
  std::shared_ptr<const Transport> transport_;
  std::shared_ptr<const Signer> signer_;
  RetryPolicy policy_ = RetryPolicy::small_default();
};

// The blocking client of one backend service for one tenant. The tenant id goes into every
// path as configured: it is the deployment's own setting, not outside input.
class LarchClient final : public ShortNameIssuer {
 public:
  static LarchClientBuilder builder() { return {}; }

  const std::string& tenant_id() const { return cycle_.tenant_id(); }
  const std::string& base_url() const { return base_url_; }

  std::expected<wire::QueryResponse, ClientError> query_request(
      const wire::QueryRequest& request) const;
  std::expected<wire::FamilyShortlistResponse, ClientError> family_shortlist(
      std::string_view q) const;
  // The first receipt of the lookup; an empty answer is a 404 "empty lookup".
  std::expected<wire::Receipt, ClientError> block_by_isa_scopes(
      std::string_view isa, const std::vector<wire::CorpusScope>& scopes) const;
  std::expected<wire::LibraryResponse, ClientError> library() const;
  std::expected<wire::VeinSurveyResponse, ClientError> survey_veins(
      const SurveyArgs& args, const std::vector<wire::CorpusScope>& scopes) const;
  // Deposits attest the rights: whoever runs a deposit vouches for them, and the service
  // refuses deposits that do not.
  std::expected<wire::DepositPresignResponse, ClientError> deposit_presign(
      std::string_view book_id, std::string_view object_key,
      std::optional<std::uint64_t> size) const;
  std::expected<wire::DepositCompleteResponse, ClientError> deposit_complete(
      std::string_view book_id, std::string_view object_key) const;
  std::expected<wire::DepositSubmitResponse, ClientError> deposit_submit(
      const std::vector<std::string>& book_ids) const;
  // Blank optional texts are sent as absent.
  std::expected<wire::LinkRecord, ClientError> generate_short_name(
      const std::optional<std::string>& document_title, const std::string& target_url,
      const std::optional<std::string>& catalog_key, std::optional<wire::LinkKind> kind,
      const std::optional<std::string>& slug_prefix, const std::optional<std::string>& slug) const;

  std::expected<wire::LinkRecord, ClientError> issue_short_name(
      const std::optional<std::string>& document_title, const std::string& target_url,
      const std::optional<std::string>& catalog_key, wire::LinkKind kind) const override;

  // The calls asynchronous code makes, through the transport's `async_send`: the same requests
  // and answers as their blocking namesakes. The client must outlive the wait.
  template <class T>
  using Async = boost::asio::awaitable<std::expected<T, ClientError>>;
  Async<wire::QueryResponse> async_query_request(wire::QueryRequest request) const;
  Async<wire::FamilyShortlistResponse> async_family_shortlist(std::string q) const;
  Async<wire::Receipt> async_block_by_isa_scopes(std::string isa,
                                                 std::vector<wire::CorpusScope> scopes) const;
  Async<wire::LibraryResponse> async_library() const;
  Async<wire::VeinSurveyResponse> async_survey_veins(SurveyArgs args,
                                                     std::vector<wire::CorpusScope> scopes) const;
  Async<wire::DepositPresignResponse> async_deposit_presign(
      std::string book_id, std::string object_key, std::optional<std::uint64_t> size) const;
  Async<wire::DepositCompleteResponse> async_deposit_complete(std::string book_id,
                                                              std::string object_key) const;
  Async<wire::DepositSubmitResponse> async_deposit_submit(std::vector<std::string> book_ids) const;
  Async<wire::LinkRecord> async_issue_short_name(std::optional<std::string> document_title,
                                                 std::string target_url,
                                                 std::optional<std::string> catalog_key,
                                                 wire::LinkKind kind) const override;

 private:
  friend class LarchClientBuilder;
  LarchClient(std::string base_url, RequestCycle cycle)
      : base_url_(std::move(base_url)), cycle_(std::move(cycle)) {}

  std::string base_url_;
  RequestCycle cycle_;
};

}  // namespace sdk
