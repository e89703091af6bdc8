/*
 * Calls AWS services over their JSON protocol: it works out the endpoint, signs a request for each
 * attempt, sends it and retries the failures worth retrying. The constructor settles the target
 * once and keeps any configuration error, which both call forms return before anything is sent.
 * The blocking and the coroutine form then run the same loop of getting credentials, building a
 * signed request and judging the reply, but differ in how they send and wait. They share one
 * credentials cache, so a load made for one request serves the following ones.
 */
#include "aws/client.hpp"

#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "aws/sigv4.hpp"
#include "common/json/reader.hpp"
#include "common/runtime.hpp"
#include "common/time.hpp"

namespace aws {

namespace asio = boost::asio;

namespace {

std::string clean_code(std::string_view code) {
  // The colon is cut first because the text after it may hold a '#' of its own.
  // "ns#Throttling:doc#a" becomes "ns#Throttling" and then "Throttling"; in the other order it
  // would end as "a".
  if (const auto colon = code.find(':'); colon != std::string_view::npos)
    code = code.substr(0, colon);
  if (const auto hash = code.rfind('#'); hash != std::string_view::npos)
    code = code.substr(hash + 1);
  return std::string(code);
}

}  // namespace

std::string Error::display() const {
  switch (kind) {
    case Kind::Service:
      // With no message, the code and status stand in for it, as in "service error HTTP503 (HTTP
      // 503)".
      if (message.empty())
        return "service error " + code + " (HTTP " + std::to_string(status) + ")";
      return code + ": " + message;
    case Kind::Config:
      return "AWS configuration error: " + message;
    case Kind::Credentials:
      return "AWS credentials error: " + message;
    case Kind::Transport:
      return "AWS request failed: " + message;
    case Kind::Response:
      return "AWS response unreadable: " + message;
  }
  return message;
}

std::expected<Url, Error> resolve_endpoint(const ServiceSpec& spec, const Config& config) {
  std::string text;
  // An override needs no region here, so this can succeed where find_target still refuses.
  if (auto e = config.endpoint_override(spec.env_id, spec.config_key)) {
    text = *e;
  } else if (config.region()) {
    const std::string& region = *config.region();
    // Regions in China have their own DNS suffix: "cn-north-1" takes "amazonaws.com.cn",
    // "eu-west-1" takes "amazonaws.com".
    const std::string suffix = region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
    text = "https://" + std::string(spec.endpoint_prefix) + "." + region + "." + suffix;
  } else {
    return std::unexpected(Error{Error::Kind::Config, {}, "no region configured", 0});
  }
  auto url = parse_url(text);
  if (!url) return std::unexpected(Error{Error::Kind::Config, {}, "invalid endpoint URL", 0});
  return *url;
}

Error service_error(std::uint16_t status, const http::Headers& headers, std::string_view body) {
  Error e{Error::Kind::Service, {}, {}, status};
  // A body that is not a JSON object is tolerated: the code then comes from the header or the
  // status, and the message stays empty.
  if (const auto root = common::json::parse_transient(body)) {
    common::json::Object obj;
    if (root->get_object().get(obj) == simdjson::SUCCESS) {
      for (const auto member : obj) {
        std::string_view v;
        if (member.value.get_string().get(v) != simdjson::SUCCESS) continue;
        if (member.key == "__type" || member.key == "code") {
          // The first non-empty value wins, so a later "code" does not replace the one found in
          // "__type".
          if (e.code.empty()) e.code = clean_code(v);
        } else if (member.key == "message" || member.key == "Message") {
          if (e.message.empty()) e.message = std::string(v);
        }
      }
    }
  }
  if (e.code.empty()) {
    if (const auto* h = http::find_header(headers, "x-amzn-ErrorType")) e.code = clean_code(*h);
  }
  // Leaves the code non-empty for display and for the retry checks in answer: a bare 503 gets
  // "HTTP503".
  if (e.code.empty()) e.code = "HTTP" + std::to_string(status);
  return e;
}

// Members are built in the order the class declares them. target_ comes after spec_ and config_,
// which find_target reads, so it must stay below them there.
JsonClient::JsonClient(ServiceSpec spec, Config config,
                       std::shared_ptr<CredentialsCache> credentials, ClientOptions options)
    : spec_(spec),
      config_(std::move(config)),
      credentials_(std::move(credentials)),
      options_(std::move(options)),
      target_(find_target()) {
  if (target_) {
    target_url_ = target_->to_string();
    target_authority_ = target_->authority();
  }
}

std::shared_ptr<JsonClient> JsonClient::from_env(ServiceSpec spec, ClientOptions options) {
  Config config = Config::load_from_process_env();
  ChainOptions chain;
  chain.http = options.http;
  chain.now = options.now;
  // The loader runs later, when the cache needs keys, so it holds its own copies of config and
  // chain; the local config is moved into the client just below.
  auto cache = std::make_shared<CredentialsCache>(
      [config, chain] { return resolve_credentials_chain(config, chain); }, options.now);
  return std::make_shared<JsonClient>(spec, std::move(config), std::move(cache),
                                      std::move(options));
}

// A value in target_ therefore also means that a region is set, which signed_request relies on
// when it dereferences the region.
std::expected<Url, Error> JsonClient::find_target() const {
  auto endpoint = resolve_endpoint(spec_, config_);
  if (!endpoint) return endpoint;
  // The signature is scoped to a region even when the endpoint is given outright.
  if (!config_.region())
    return std::unexpected(Error{Error::Kind::Config, {}, "no region configured", 0});
  return endpoint;
}

std::expected<std::string, Error> JsonClient::call(std::string_view operation,
                                                   const std::string& body) const {
  if (!target_) return std::unexpected(target_.error());
  // A limit of zero or less still sends once. With 3, the loop pauses after attempts 1 and 2 and
  // returns the third result whatever it is.
  const int attempts = std::max(1, options_.retry.max_attempts);
  for (int i = 1;; ++i) {
    bool retryable = false;
    std::expected<std::string, Error> result;
    if (const auto creds = credentials_->get(); !creds) {
      // retryable stays false here, so failing to get keys ends the call at once.
      result = std::unexpected(Error{Error::Kind::Credentials, {}, creds.error(), 0});
    } else {
      // Signing happens inside the loop, so a retry after the back-off carries a new timestamp and
      // the keys current at that moment.
      result = answer(options_.http(signed_request(operation, body, *creds)), retryable);
    }
    if (result || !retryable || i >= attempts) return result;
    std::this_thread::sleep_for(options_.retry.backoff(i, jitter()));
  }
}

// The arguments are taken by value so that they live in the coroutine frame; the loop needs them
// again after each suspension.
asio::awaitable<std::expected<std::string, Error>> JsonClient::async_call(std::string operation,
                                                                          std::string body) const {
  if (!target_) co_return std::unexpected(target_.error());
  const int attempts = std::max(1, options_.retry.max_attempts);
  for (int i = 1;; ++i) {
    bool retryable = false;
    std::expected<std::string, Error> result;
    // The cached keys are shared, not copied, for each request.
    std::shared_ptr<const Credentials> creds = credentials_->fresh();
    std::string creds_error;
    if (!creds) {
      // get may read files, make requests or wait for another load, so it runs on the blocking
      // pool. The lambda holds its own share of the cache.
      auto load = [cache = credentials_] { return cache->get(); };
      CredentialsResult loaded = co_await common::spawn_blocking(std::move(load));
      if (loaded) {
        creds = std::make_shared<const Credentials>(std::move(*loaded));
      } else {
        creds_error = std::move(loaded.error());
      }
    }
    if (!creds) {
      result = std::unexpected(Error{Error::Kind::Credentials, {}, std::move(creds_error), 0});
    } else {
      http::ClientRequest request = signed_request(operation, body, *creds);
      auto response = co_await http::async_perform(std::move(request));
      result = answer(std::move(response), retryable);
    }
    if (result || !retryable || i >= attempts) co_return result;
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor, options_.retry.backoff(i, jitter()));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

http::ClientRequest JsonClient::signed_request(std::string_view operation, const std::string& body,
                                               const Credentials& creds) const {
  sigv4::SignableRequest req;
  req.method = "POST";
  req.path = target_->path;
  // Room for these three and for the two or three headers the signature adds.
  req.headers.reserve(6);
  // The headers must be complete before sign runs, because the signature covers them; the host
  // signed here has to match the one sent.
  req.headers.emplace_back("host", target_authority_);
  req.headers.emplace_back("content-type", spec_.content_type);
  std::string target;
  target.reserve(spec_.target_prefix.size() + 1 + operation.size());
  // For DynamoDB and the operation "GetItem" this gives "DynamoDB_20120810.GetItem".
  target.append(spec_.target_prefix).append(".").append(operation);
  req.headers.emplace_back("x-amz-target", std::move(target));
  req.body = body;
  const std::int64_t now = options_.now ? options_.now() : common::unix_now();
  sigv4::sign(req, creds, {*config_.region(), std::string(spec_.signing_name)}, now);

  http::ClientRequest out;
  out.method = "POST";
  out.url = target_url_;
  // Headers and body are taken from the signed request, so what is sent is what was signed.
  out.headers = std::move(req.headers);
  out.body = std::move(req.body);
  out.timeout = options_.timeout;
  out.reuse_connection = true;
  return out;
}

std::expected<std::string, Error> JsonClient::answer(
    std::expected<http::ClientResponse, http::ClientFailure> resp, bool& retryable) {
  retryable = false;
  if (!resp) {
    retryable = true;
    return std::unexpected(Error{Error::Kind::Transport, {}, resp.error().description, 0});
  }
  if (resp->status >= 200 && resp->status < 300) return std::move(resp->body);
  Error e = service_error(resp->status, resp->headers, resp->body);
  // One match is enough. The code can reveal throttling that the status does not, while the status
  // covers replies whose body names no usable code.
  retryable =
      is_throttling_code(e.code) || is_transient_code(e.code) || is_transient_status(resp->status);
  return std::unexpected(std::move(e));
}

}  // namespace aws
