#include "sdk/client.hpp"

#include "common/env.hpp"
#include "common/text.hpp"
#include "http/curl_client.hpp"

namespace sdk {

std::chrono::seconds http_timeout_from_raw(const std::optional<std::string>& raw) {
  if (!raw) return kDefaultHttpTimeout;
  const auto secs = common::parse_u64(common::trim(*raw));
  if (!secs || *secs == 0) return kDefaultHttpTimeout;
  // Far beyond any useful wait; keeps the arithmetic of later conversions in range.
  constexpr std::uint64_t kMaxSecs = 100ull * 365 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(*secs, kMaxSecs)));
}

std::chrono::seconds http_timeout_from_env() {
  return http_timeout_from_raw(common::env_var("LARCH_HTTP_TIMEOUT_SECS"));
}

std::chrono::seconds normalize_http_timeout(std::chrono::seconds timeout) {
  return timeout.count() <= 0 ? kDefaultHttpTimeout : timeout;
}

std::string effective_base_url(std::string_view base_url) {
  if (common::trim(base_url).empty()) return "http://127.0.0.1:9";
  return std::string(base_url);
}

std::shared_ptr<BlockingHttpTransport> BlockingHttpTransport::from_base_url(
    std::string_view base_url) {
  return with_timeout(base_url, http_timeout_from_env());
}

std::shared_ptr<BlockingHttpTransport> BlockingHttpTransport::with_timeout(
    std::string_view base_url, std::chrono::seconds timeout) {
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return std::shared_ptr<BlockingHttpTransport>(
      new BlockingHttpTransport(std::move(base), normalize_http_timeout(timeout)));
}

std::expected<HttpResponse, TransportError> BlockingHttpTransport::send(
    const HttpRequest& request) const {
  http::ClientRequest req;
  req.method = request.method;
  req.url = base_url_ + request.path;
  req.headers = request.headers;
  if (request.method != "GET" && request.method != "HEAD") req.body = request.body;
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_);
  auto result = http::perform(req);
  if (!result) return std::unexpected(TransportError{std::move(result.error())});
  HttpResponse out;
  out.status = result->status;
  for (std::string_view name : {"Location", "Content-Type"}) {
    if (const std::string* v = http::find_header(result->headers, name))
      out.headers.emplace_back(std::string(name), *v);
  }
  out.body = std::move(result->body);
  return out;
}

std::shared_ptr<Transport> build_transport(std::string_view base_url) {
  return BlockingHttpTransport::from_base_url(effective_base_url(base_url));
}

TransportFromEnv transport_from_env(std::string_view fallback_tenant_id) {
  TransportFromEnv out;
  out.tenant_id = common::env_var("TENANT_ID").value_or(std::string(fallback_tenant_id));
  out.base_url = common::env_var("LARCH_API_URL").value_or("");
  return out;
}

std::optional<std::string> nonempty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = common::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string ClientError::display() const {
  switch (kind_) {
    case Kind::Transport:
      return "transport: " + text_;
    case Kind::Json:
      return "json: " + text_;
    case Kind::Http:
      return "http " + std::to_string(status_) + ": " + text_;
    case Kind::Sign:
      return "sign: " + std::string(message(sign_));
    case Kind::Config:
      return "config: " + text_;
  }
  return {};
}

std::string ClientError::debug() const {
  switch (kind_) {
    case Kind::Transport:
      return "Transport(" + common::debug_quote(text_) + ")";
    case Kind::Json:
      return "Json(" + common::debug_quote(text_) + ")";
    case Kind::Http:
      return "Http { status: " + std::to_string(status_) + ", body: " + common::debug_quote(text_) +
             " }";
    case Kind::Sign:
      return "Sign(" + std::string(debug_name(sign_)) + ")";
    case Kind::Config:
      return "Config(" + common::debug_quote(text_) + ")";
  }
  return {};
}

std::expected<std::string, ClientError> RequestCycle::send_once(std::string_view method,
                                                                std::string_view path,
                                                                std::string_view body) const {
  const std::string_view signing_path = path.substr(0, path.find('?'));
  auto auth = signer_->authorize(tenant_id_, method, signing_path, body);
  if (!auth) return std::unexpected(ClientError::sign(auth.error()));

  HttpRequest req;
  req.method = std::string(method);
  req.path = std::string(path);
  req.headers = {{"Accept", "application/json"},
                 {"Content-Type", "application/json"},
                 {"Authorization", std::move(*auth)}};
  req.body = std::string(body);
  auto resp = transport_->send(req);
  if (!resp) return std::unexpected(ClientError::transport(std::move(resp.error().message)));
  if (resp->status >= 200 && resp->status <= 299) return std::move(resp->body);
  return std::unexpected(ClientError::http(resp->status, common::utf8_lossy(resp->body)));
}

std::expected<std::string, ClientError> RequestCycle::send(std::string_view method,
                                                           std::string_view path,
                                                           std::string_view body) const {
  const std::uint32_t attempts = std::max<std::uint32_t>(policy_.max_attempts, 1);
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto result = send_once(method, path, body);
    if (result) return result;
    const ClientError& err = result.error();
    const bool gateway = err.kind() == ClientError::Kind::Http &&
                         (err.status() == 502 || err.status() == 503 || err.status() == 504);
    if (!gateway || attempt >= attempts) return result;
  }
}

}  // namespace sdk
