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

#include "sdk/signing.hpp"

namespace sdk {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string path;  // starts with "/", query included
  HeaderList headers;
  std::string body;
};

struct HttpResponse {
  std::uint16_t status = 0;
  HeaderList headers;  // "Location" then "Content-Type", each only when the answer had it
  std::string body;
};

struct TransportError {
  std::string message;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual std::expected<HttpResponse, TransportError> send(const HttpRequest& request) const = 0;
};

inline constexpr std::chrono::seconds kDefaultHttpTimeout{180};

std::chrono::seconds http_timeout_from_raw(const std::optional<std::string>& raw);
std::chrono::seconds http_timeout_from_env();
std::chrono::seconds normalize_http_timeout(std::chrono::seconds timeout);

// The base URL to use: a blank one becomes a placeholder on the loopback discard port, so
// requests fail with a transport error instead of construction failing.
std::string effective_base_url(std::string_view base_url);

// The standard transport: one blocking exchange per request, a new connection each time.
class BlockingHttpTransport final : public Transport {
 public:
  // Time-out from LARCH_HTTP_TIMEOUT_SECS.
  static std::shared_ptr<BlockingHttpTransport> from_base_url(std::string_view base_url);
  static std::shared_ptr<BlockingHttpTransport> with_timeout(std::string_view base_url,
                                                             std::chrono::seconds timeout);

  std::expected<HttpResponse, TransportError> send(const HttpRequest& request) const override;

  const std::string& base_url() const { return base_url_; }
  std::chrono::seconds timeout() const { return timeout_; }

 private:
  BlockingHttpTransport(std::string base_url, std::chrono::seconds timeout)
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

class ClientError {
 public:
  enum class Kind { Transport, Json, Http, Sign, Config };

  static ClientError transport(std::string text) { return {Kind::Transport, std::move(text)}; }
  static ClientError json(std::string reader_message) {
    return {Kind::Json, std::move(reader_message)};
  }
  static ClientError http(std::uint16_t status, std::string body) {
    ClientError e{Kind::Http, std::move(body)};
    e.status_ = status;
    return e;
  }
  static ClientError sign(SignError err) {
    ClientError e{Kind::Sign, {}};
    e.sign_ = err;
    return e;
  }
  static ClientError config(std::string text) { return {Kind::Config, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The carried text: transport description, JSON reader message, HTTP body or config text.
  const std::string& text() const { return text_; }
  std::uint16_t status() const { return status_; }
  SignError sign_error() const { return sign_; }

  // "transport: ...", "json: ...", "http 503: ...", "sign: ...", "config: ...".
  std::string display() const;
  // Transport("..."), Json("..."), Http { status: 503, body: "..." }, Sign(Missing), Config("...").
  std::string debug() const;

 private:
  ClientError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::uint16_t status_ = 0;
  SignError sign_ = SignError::Missing;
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

  // The body of a 2xx answer, or the error of the last attempt.
  std::expected<std::string, ClientError> send(std::string_view method, std::string_view path,
                                               std::string_view body) const;
  std::expected<std::string, ClientError> send_once(std::string_view method, std::string_view path,
                                                    std::string_view body) const;

  const std::string& tenant_id() const { return tenant_id_; }
  const RetryPolicy& policy() const { return policy_; }

 private:
  std::shared_ptr<const Transport> transport_;
  std::shared_ptr<const Signer> signer_;
  std::string tenant_id_;
  RetryPolicy policy_;
};

}  // namespace sdk
