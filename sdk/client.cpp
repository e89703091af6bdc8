/*
 * Turns typed client calls into signed JSON requests over HTTP, and turns the answers back into
 * typed results or a ClientError. A call starts in a small builder that makes its method, path and
 * body; RequestCycle signs and sends that through a Transport, repeating it where its rules allow,
 * and the body that comes back is decoded from JSON. The blocking and the awaited forms share the
 * builders, the retry decision and the mapping of answers, so they differ mainly in how they wait
 * and who owns the arguments. Failures travel as values in std::expected from the layer where they
 * arise. Environment settings are read while a client or transport is being built, not for each
 * request.
 */
#include "sdk/client.hpp"

#include "common/env.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "http/client/curl_client.hpp"

namespace sdk {

namespace asio = boost::asio;

// Never fails: an absent, unparsable or zero setting gives the default of 180 seconds, while "90"
// gives 90.
std::chrono::seconds http_timeout_from_raw(const std::optional<std::string>& raw) {
  if (!raw) return kDefaultHttpTimeout;
  const auto secs = common::parse_u64(common::trim(*raw));
  if (!secs || *secs == 0) return kDefaultHttpTimeout;
  // Far beyond any useful wait; keeps the arithmetic of later conversions in range.
  constexpr std::uint64_t kMaxSecs = 100ull * 365 * 24 * 3600;
  // The clamp must come before the cast: a value above the signed 64-bit maximum would otherwise
  // turn negative. The cap is 3,153,600,000 seconds, which still fits easily when client_request
  // multiplies it by 1000 for milliseconds.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(*secs, kMaxSecs)));
}

std::chrono::seconds http_timeout_from_env() {
  return http_timeout_from_raw(common::env_var("LARCH_HTTP_TIMEOUT_SECS"));
}

// Guards callers that hand a time-out straight to with_timeout; values from http_timeout_from_raw
// are already positive and pass through unchanged.
std::chrono::seconds normalize_http_timeout(std::chrono::seconds timeout) {
  return timeout.count() <= 0 ? kDefaultHttpTimeout : timeout;
}

// Trimming serves only the blank test: a URL with text in it is returned exactly as given,
// surrounding blanks included.
std::string effective_base_url(std::string_view base_url) {
  if (common::trim(base_url).empty()) return "http://127.0.0.1:9";
  return std::string(base_url);
}

std::shared_ptr<HttpTransport> HttpTransport::from_base_url(std::string_view base_url) {
  return with_timeout(base_url, http_timeout_from_env());
}

std::shared_ptr<HttpTransport> HttpTransport::with_timeout(std::string_view base_url,
                                                           std::chrono::seconds timeout) {
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The constructor is private, which std::make_shared cannot reach, so the object is created with
  // a plain new inside this member.
  return std::shared_ptr<HttpTransport>(
      new HttpTransport(std::move(base), normalize_http_timeout(timeout)));
}

// The request moves into the closure, so the pool thread reads data that the closure owns. The
// transport itself is captured only as a raw pointer and is not kept alive by the task.
asio::awaitable<TransportResult> Transport::async_send(HttpRequest request) const {
  auto task = [this, request = std::move(request)] { return send(request); };
  auto sending = common::spawn_blocking(std::move(task));
  co_return co_await std::move(sending);
}

namespace {

// Takes the request by value: `send` passes a copy and keeps its caller's request intact for a
// resend, while `async_send` moves its own in.
http::ClientRequest client_request(const std::string& base_url, std::chrono::seconds timeout,
                                   HttpRequest request) {
  http::ClientRequest req;
  req.url = base_url + request.path;
  // GET and HEAD go out without a body. The test reads request.method, so it has to run before the
  // next statement moves the method away.
  if (request.method != "GET" && request.method != "HEAD") req.body = std::move(request.body);
  req.method = std::move(request.method);
  req.headers = std::move(request.headers);
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  // A connection per exchange costs a handshake and leaves a TIME_WAIT socket each time. A kept
  // connection carries one exchange at a time: the blocking client keeps one per thread, the
  // awaited one takes a connection out of its io_context's cache for the whole exchange.
  req.reuse_connection = true;
  // False on a first send. RequestCycle sets it for the resend, so that the second try does not
  // pick up another kept connection that may have ended as well.
  req.fresh_connection = request.fresh_connection;
  return req;
}

// Any answer with a status counts as success at this level, a 500 included; `settle` judges the
// status later. Of a failure, the description and the kept_connection_ended flag are carried over,
// and that flag is what makes RequestCycle send once more.
TransportResult transport_result(std::expected<http::ClientResponse, http::ClientFailure> result) {
  if (!result) {
    return std::unexpected(TransportError{std::move(result.error().description),
                                          result.error().kept_connection_ended});
  }
  HttpResponse out;
  out.status = result->status;
  // Other headers are dropped. The fixed list gives the order that HttpResponse promises, and each
  // name is stored in the spelling used here.
  for (std::string_view name : {"Location", "Content-Type"}) {
    if (const std::string* v = http::find_header(result->headers, name))
      out.headers.emplace_back(std::string(name), *v);
  }
  out.body = std::move(result->body);
  return out;
}

}  // namespace

TransportResult HttpTransport::send(const HttpRequest& request) const {
  return transport_result(http::perform(client_request(base_url_, timeout_, request)));
}

asio::awaitable<TransportResult> HttpTransport::async_send(HttpRequest request) const {
  auto exchange = http::async_perform(client_request(base_url_, timeout_, std::move(request)));
  co_return transport_result(co_await std::move(exchange));
}

// A blank URL is replaced before from_base_url sees it, so this always yields a transport object;
// LarchClientBuilder::build hands its base URL on without this step.
std::shared_ptr<Transport> build_transport(std::string_view base_url) {
  return HttpTransport::from_base_url(effective_base_url(base_url));
}

// The environment's tenant wins over the fallback. An unset URL is reported as an empty string,
// which build_transport in turn replaces with the placeholder address.
TransportFromEnv transport_from_env(std::string_view fallback_tenant_id) {
  TransportFromEnv out;
  out.tenant_id = common::tenant_id_env().value_or(std::string(fallback_tenant_id));
  out.base_url = common::env_var("LARCH_API_URL").value_or("");
  return out;
}

std::optional<std::string> nonempty(const std::optional<std::string>& text) {
  return common::nonblank(text);
}

// Each kind reads only its own data: Sign uses the signing error, Http the status and text, the
// others the text alone. The empty lookup error, for instance, reads "http 404: empty lookup".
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
  // Reached only if kind_ holds none of the values listed above. The switch has no default label,
  // so a compiler can warn when a new kind is added without a case here; `debug` follows the same
  // pattern.
  return {};
}

// Splits by kind as `display` does, but names the variant and passes free text through
// debug_quote. A 404 begins with "Http { status: 404, body: ".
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

// Signs the request in place and returns an error only on failure, so nullopt means success. After
// a failure the old headers are still there, and callers must not send the request.
std::optional<ClientError> RequestCycle::resign(HttpRequest& request) const {
  const std::string_view path = request.path;
  // The signature is made over the tenant, the method, the path up to the first "?" and the body.
  // "/v1/tenants/t1/cob/survey?rows=5" is signed as "/v1/tenants/t1/cob/survey"; without a "?",
  // find gives npos and substr keeps the whole path.
  auto auth =
      signer_->authorize(tenant_id_, request.method, path.substr(0, path.find('?')), request.body);
  if (!auth) return ClientError::sign(auth.error());
  // Replaces the whole list instead of appending, so a second signing leaves one Authorization
  // header. Headers set earlier on the request are lost.
  request.headers = {{"Accept", "application/json"},
                     {"Content-Type", "application/json"},
                     {"Authorization", std::move(*auth)}};
  return std::nullopt;
}

// Copies the views into strings of its own, which lets `send_once` keep the request, change it and
// sign it again for a resend.
std::expected<HttpRequest, ClientError> RequestCycle::signed_request(std::string_view method,
                                                                     std::string_view path,
                                                                     std::string_view body) const {
  HttpRequest req;
  req.method = std::string(method);
  req.path = std::string(path);
  req.body = std::string(body);
  // Every send carries an envelope of its own: a new nonce and time.
  if (auto failed = resign(req)) return std::unexpected(std::move(*failed));
  return req;
}

namespace {

// The single place where a transport outcome becomes the cycle's answer, for both the blocking and
// the awaited path.
RequestCycle::Answer settle(TransportResult resp) {
  if (!resp) return std::unexpected(ClientError::transport(std::move(resp.error().message)));
  // Only 2xx is success, so a 302 that reaches this point is an Http error with status 302.
  if (resp->status >= 200 && resp->status <= 299) return std::move(resp->body);
  // The body may hold arbitrary bytes, so it goes through utf8_lossy before it becomes error text.
  // A successful body is handed on byte for byte.
  return std::unexpected(ClientError::http(resp->status, common::utf8_lossy(resp->body)));
}

// A gateway answer (502, 503, 504) is tried again while attempts remain.
bool retry_after(const RequestCycle::Answer& result, std::uint32_t attempt,
                 const RetryPolicy& policy) {
  if (result) return false;
  const ClientError& err = result.error();
  // Transport, signing and other HTTP errors end the loop at once. A 500 is not repeated, and a
  // dropped connection is handled inside a single attempt, not here.
  const bool gateway = err.kind() == ClientError::Kind::Http &&
                       (err.status() == 502 || err.status() == 503 || err.status() == 504);
  // Attempts count from 1. With a maximum of 3, attempts 1 and 2 may be followed by another and
  // attempt 3 may not, giving three in all; a maximum of 0 acts like 1.
  return gateway && attempt < std::max<std::uint32_t>(policy.max_attempts, 1);
}

}  // namespace

RequestCycle::Answer RequestCycle::send_once(std::string_view method, std::string_view path,
                                             std::string_view body) const {
  auto req = signed_request(method, path, body);
  if (!req) return std::unexpected(std::move(req.error()));
  // The transport takes the request by const reference, so `req` is still whole if it has to be
  // sent again.
  auto resp = transport_->send(*req);
  // A kept connection that the backend closed as the request went out, most often as idle: the
  // request is sent once more, signed anew, on a new connection. This belongs to the same
  // attempt; it is not one of the gateway retries.
  if (!resp && resp.error().kept_connection_ended) {
    req->fresh_connection = true;
    if (auto failed = resign(*req)) return std::unexpected(std::move(*failed));
    resp = transport_->send(*req);
  }
  // If the resend also reports an ended connection, it is not tried a third time: the failure
  // becomes a Transport error, which `retry_after` does not repeat.
  return settle(std::move(resp));
}

// POST calls are repeated just like GET calls. With three attempts, each allowed one resend, one
// call can reach the transport's `send` up to six times, with the same body but a new signature
// each time. The loop has no exit of its own; `retry_after` ends it.
RequestCycle::Answer RequestCycle::send(std::string_view method, std::string_view path,
                                        std::string_view body) const {
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto result = send_once(method, path, body);
    if (!retry_after(result, attempt, policy_)) return result;
  }
}

// Holds `unsent` by reference across its waits, so the caller must keep that object alive and
// unchanged until this finishes; `async_send` does so by holding it in its own frame.
asio::awaitable<RequestCycle::Answer> RequestCycle::async_send_once(
    const HttpRequest& unsent) const {
  // The transport's async_send consumes its argument, so each send works on a copy. `unsent` stays
  // unsigned and complete as the pattern for a resend.
  HttpRequest first = unsent;
  if (auto failed = resign(first)) co_return std::unexpected(std::move(*failed));
  auto sending = transport_->async_send(std::move(first));
  auto resp = co_await std::move(sending);
  // As in `send_once`: once more on a new connection, signed anew.
  if (!resp && resp.error().kept_connection_ended) {
    HttpRequest again = unsent;
    again.fresh_connection = true;
    if (auto failed = resign(again)) co_return std::unexpected(std::move(*failed));
    auto resending = transport_->async_send(std::move(again));
    resp = co_await std::move(resending);
  }
  co_return settle(std::move(resp));
}

// Takes strings, not views as `send` does: the coroutine starts only when awaited and suspends in
// between, and by then a view could point to text that is gone.
asio::awaitable<RequestCycle::Answer> RequestCycle::async_send(std::string method, std::string path,
                                                               std::string body) const {
  // One pattern serves all attempts; signing happens on the copies, so nothing from one attempt
  // leaks into the next.
  HttpRequest unsent;
  unsent.method = std::move(method);
  unsent.path = std::move(path);
  unsent.body = std::move(body);
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto sending = async_send_once(unsent);
    auto result = co_await std::move(sending);
    if (!retry_after(result, attempt, policy_)) co_return result;
  }
}

}  // namespace sdk

namespace sdk {

namespace {

struct ShortlistRequest {
  std::string q;
  // The key string is the name on the wire and is independent of the member's name: renaming the
  // member is harmless to the backend, changing the string is not.
  static constexpr auto json_fields() {
    return std::tuple{common::json::field("q", &ShortlistRequest::q)};
  }
};

// Filled by position in `lookup_call`, scopes first, so a change in the order of these members has
// to be made there too.
struct BlockLookupRequest {
  std::vector<wire::CorpusScope> corpus_scopes;
  std::string isa;
  static constexpr auto json_fields() {
    using common::json::field;
    return std::tuple{field("corpus_scopes", &BlockLookupRequest::corpus_scopes),
                      field("isa", &BlockLookupRequest::isa)};
  }
};

// A 2xx answer whose body does not fit the type becomes a Json error. This runs after the cycle
// has finished, so such an answer is never fetched again.
template <class Answer>
std::expected<Answer, ClientError> decode_answer(const std::string& body) {
  auto decoded = common::json::decode<Answer>(body);
  if (!decoded) return std::unexpected(ClientError::json(decoded.error().message()));
  return std::move(*decoded);
}

}  // namespace

// Works byte by byte, so a character of several UTF-8 bytes becomes several escapes: a space gives
// "%20", "/" gives "%2F" and "é" gives "%C3%A9". "%" is escaped too, so text that is already
// encoded gets encoded a second time.
std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Plain char may be signed. Without the cast a byte such as 0xC3 would be negative, and the
    // shift below would index outside the digit table.
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // The high four bits come first, then the low four: 0x2F gives digits 2 and 15, written
      // "2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// For tenant "t1", 20 rows and one scope with role "a" and department "b c", the result is
// "/v1/tenants/t1/cob/survey?rows=20&scope=a:b%20c".
std::expected<std::string, ClientError> survey_path(std::string_view tenant_id,
                                                    const SurveyArgs& args,
                                                    const std::vector<wire::CorpusScope>& scopes) {
  if (scopes.empty()) return std::unexpected(ClientError::config("corpus_scopes required"));
  std::vector<std::string> params;
  if (args.rows) params.push_back("rows=" + std::to_string(*args.rows));
  if (args.min_size_bytes)
    params.push_back("min_size_bytes=" + std::to_string(*args.min_size_bytes));
  if (args.cursor) {
    // An absent cursor is simply left out, while a present but blank one is refused. Trimming is
    // for this test only; the cursor is encoded exactly as given.
    if (common::trim(*args.cursor).empty())
      return std::unexpected(ClientError::config("cursor must not be empty"));
    params.push_back("cursor=" + url_encode(*args.cursor));
  }
  // The colon between role and department stays raw, while one inside either part becomes "%3A",
  // so the separator remains unambiguous.
  for (const auto& scope : scopes)
    params.push_back("scope=" + url_encode(scope.role()) + ":" + url_encode(scope.department()));
  std::string path = "/v1/tenants/" + std::string(tenant_id) + "/cob/survey?";
  // There is at least one scope by now, so the "?" is always followed by a parameter and "&" goes
  // only between two of them.
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) path.push_back('&');
    path += params[i];
  }
  return path;
}

LarchClientBuilder& LarchClientBuilder::base_url(std::string url) {
  base_url_ = std::move(url);
  return *this;
}
LarchClientBuilder& LarchClientBuilder::tenant_id(std::string id) {
  tenant_id_ = std::move(id);
  return *this;
}
// A transport set here is used as it is. The base URL then only supplies what the client's
// base_url() returns; it does not change where requests go. A null pointer counts as not set.
LarchClientBuilder& LarchClientBuilder::transport_arc(std::shared_ptr<const Transport> transport) {
  transport_ = std::move(transport);
  return *this;
}
LarchClientBuilder& LarchClientBuilder::signer_arc(std::shared_ptr<const Signer> signer) {
  signer_ = std::move(signer);
  return *this;
}
LarchClientBuilder& LarchClientBuilder::retry_policy(RetryPolicy policy) {
  policy_ = policy;
  return *this;
}

// Copies the builder's members instead of moving them, so one builder can build several clients;
// those share any transport or signer that was set on it.
std::expected<LarchClient, ClientError> LarchClientBuilder::build() const {
  const auto timeout = http_timeout_from_env();
  std::shared_ptr<const Transport> transport = transport_;
  // with_timeout strips trailing slashes from its own copy, while the client below keeps the URL
  // as configured, so the two base_url() values can differ.
  if (!transport) transport = HttpTransport::with_timeout(base_url_, timeout);
  std::shared_ptr<const Signer> signer = signer_;
  // The environment is consulted for a key only when no signer was given, so a build with its own
  // signer does not depend on that setting.
  if (!signer) {
    auto from_env = ModeBSigner::from_env();
    if (!from_env) return std::unexpected(ClientError::sign(from_env.error()));
    signer = std::move(*from_env);
  }
  return LarchClient(base_url_,
                     RequestCycle(std::move(transport), std::move(signer), tenant_id_, policy_));
}

namespace {

// One backend call before it is signed: the blocking and the awaited form of each operation
// send the request its builder below makes.
struct Call {
  std::string method;
  std::string path;  // query included
  std::string body;
};

// The suffix must bring its own leading "/": "t1" and "/queries" give "/v1/tenants/t1/queries".
std::string tenant_path(std::string_view tenant_id, std::string_view suffix) {
  return "/v1/tenants/" + std::string(tenant_id) + std::string(suffix);
}

// The body is encoded once, here. Every attempt then signs and sends the same bytes, and the Call
// holds no reference to the request object.
template <class Body>
Call post_call(std::string_view tenant_id, std::string_view suffix, const Body& body) {
  return Call{"POST", tenant_path(tenant_id, suffix), common::json::encode(body)};
}

Call query_call(std::string_view tenant_id, const wire::QueryRequest& request) {
  return post_call(tenant_id, "/queries", request);
}

Call shortlist_call(std::string_view tenant_id, std::string_view q) {
  return post_call(tenant_id, "/family-shortlist", ShortlistRequest{std::string(q)});
}

Call lookup_call(std::string_view tenant_id, std::string_view isa,
                 const std::vector<wire::CorpusScope>& scopes) {
  return post_call(tenant_id, "/blocks/lookup", BlockLookupRequest{scopes, std::string(isa)});
}

// The empty body is also what gets signed, which agrees with client_request sending no body for a
// GET.
Call library_call(std::string_view tenant_id) {
  return Call{"GET", tenant_path(tenant_id, "/library"), {}};
}

// Can fail where the other builders cannot, because survey_path checks the arguments; callers must
// test the result before using the Call.
std::expected<Call, ClientError> survey_call(std::string_view tenant_id, const SurveyArgs& args,
                                             const std::vector<wire::CorpusScope>& scopes) {
  auto full_path = survey_path(tenant_id, args, scopes);
  if (!full_path) return std::unexpected(std::move(full_path.error()));
  return Call{"GET", std::move(*full_path), {}};
}

// The constant true goes out here and in `complete_call` alike, so a caller of the client cannot
// choose it. An absent size is passed on as absent.
Call presign_call(std::string_view tenant_id, std::string_view book_id, std::string_view object_key,
                  std::optional<std::uint64_t> size) {
  return post_call(
      tenant_id, "/deposit/presign",
      wire::DepositPresignRequest{std::string(book_id), std::string(object_key), true, size});
}

Call complete_call(std::string_view tenant_id, std::string_view book_id,
                   std::string_view object_key) {
  return post_call(
      tenant_id, "/deposit/complete",
      wire::DepositCompleteRequest{std::string(book_id), std::string(object_key), true});
}

Call submit_call(std::string_view tenant_id, const std::vector<std::string>& book_ids) {
  return post_call(tenant_id, "/deposit/submit", wire::DepositSubmitRequest{book_ids});
}

Call short_name_call(std::string_view tenant_id, const wire::ShortNameRequest& body) {
  return post_call(tenant_id, "/links/short-name", body);
}

// A short link for a purchase gets a slug that says so.
wire::ShortNameRequest short_name_request(const std::optional<std::string>& document_title,
                                          const std::string& target_url,
                                          const std::optional<std::string>& catalog_key,
                                          wire::LinkKind kind) {
  const std::optional<std::string> prefix =
      kind == wire::LinkKind::Purchase ? std::optional<std::string>("buy_") : std::nullopt;
  // The last nullopt leaves the slug itself unset; generate_short_name is the form that lets a
  // caller choose one. The target URL is passed on without the blank check the title and key get.
  return wire::ShortNameRequest{
      nonempty(document_title), target_url, nonempty(catalog_key), kind, prefix, std::nullopt};
}

// The first receipt of a lookup; an empty answer is a 404 "empty lookup".
std::expected<wire::Receipt, ClientError> first_receipt(
    std::expected<wire::BlockLookupResponse, ClientError> lookup) {
  if (!lookup) return std::unexpected(std::move(lookup.error()));
  // This 404 is made locally from a successful answer. Callers cannot tell its kind and status
  // from a backend 404, which lets them treat both as "not found". Receipts after the first are
  // dropped.
  if (lookup->results.empty()) return std::unexpected(ClientError::http(404, "empty lookup"));
  return std::move(lookup->results.front());
}

// An error from the cycle passes through unchanged and only a successful body is decoded, so Http
// and Transport errors never turn into Json errors.
template <class Answer>
std::expected<Answer, ClientError> decoded(RequestCycle::Answer answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  return decode_answer<Answer>(*answer);
}

template <class Answer>
std::expected<Answer, ClientError> call(const RequestCycle& cycle, const Call& c) {
  return decoded<Answer>(cycle.send(c.method, c.path, c.body));
}

// A coroutine: nothing is signed or sent until it is awaited. The Call is taken by value and lives
// in the frame, but the cycle is only referenced.
template <class Answer>
LarchClient::Async<Answer> async_call(const RequestCycle& cycle, Call c) {
  auto sending = cycle.async_send(std::move(c.method), std::move(c.path), std::move(c.body));
  co_return decoded<Answer>(co_await std::move(sending));
}

}  // namespace

std::expected<wire::QueryResponse, ClientError> LarchClient::query_request(
    const wire::QueryRequest& request) const {
  return call<wire::QueryResponse>(cycle_, query_call(tenant_id(), request));
}

std::expected<wire::FamilyShortlistResponse, ClientError> LarchClient::family_shortlist(
    std::string_view q) const {
  return call<wire::FamilyShortlistResponse>(cycle_, shortlist_call(tenant_id(), q));
}

std::expected<wire::Receipt, ClientError> LarchClient::block_by_isa_scopes(
    std::string_view isa, const std::vector<wire::CorpusScope>& scopes) const {
  return first_receipt(
      call<wire::BlockLookupResponse>(cycle_, lookup_call(tenant_id(), isa, scopes)));
}

std::expected<wire::LibraryResponse, ClientError> LarchClient::library() const {
  return call<wire::LibraryResponse>(cycle_, library_call(tenant_id()));
}

std::expected<wire::VeinSurveyResponse, ClientError> LarchClient::survey_veins(
    const SurveyArgs& args, const std::vector<wire::CorpusScope>& scopes) const {
  auto c = survey_call(tenant_id(), args, scopes);
  if (!c) return std::unexpected(std::move(c.error()));
  return call<wire::VeinSurveyResponse>(cycle_, *c);
}

std::expected<wire::DepositPresignResponse, ClientError> LarchClient::deposit_presign(
    std::string_view book_id, std::string_view object_key,
    std::optional<std::uint64_t> size) const {
  return call<wire::DepositPresignResponse>(cycle_,
                                            presign_call(tenant_id(), book_id, object_key, size));
}

std::expected<wire::DepositCompleteResponse, ClientError> LarchClient::deposit_complete(
    std::string_view book_id, std::string_view object_key) const {
  return call<wire::DepositCompleteResponse>(cycle_,
                                             complete_call(tenant_id(), book_id, object_key));
}

std::expected<wire::DepositSubmitResponse, ClientError> LarchClient::deposit_submit(
    const std::vector<std::string>& book_ids) const {
  return call<wire::DepositSubmitResponse>(cycle_, submit_call(tenant_id(), book_ids));
}

std::expected<wire::LinkRecord, ClientError> LarchClient::generate_short_name(
    const std::optional<std::string>& document_title, const std::string& target_url,
    const std::optional<std::string>& catalog_key, std::optional<wire::LinkKind> kind,
    const std::optional<std::string>& slug_prefix, const std::optional<std::string>& slug) const {
  // Filled by position, so the order must match the wire struct. A title of blanks is sent as
  // absent, and a slug " x " goes out as "x"; the target URL is sent untouched.
  const wire::ShortNameRequest body{nonempty(document_title), target_url,
                                    nonempty(catalog_key),    kind,
                                    nonempty(slug_prefix),    nonempty(slug)};
  return call<wire::LinkRecord>(cycle_, short_name_call(tenant_id(), body));
}

// Unlike generate_short_name, the kind is required and the prefix follows from it: a Purchase link
// sends "buy_", other kinds send no prefix.
std::expected<wire::LinkRecord, ClientError> LarchClient::issue_short_name(
    const std::optional<std::string>& document_title, const std::string& target_url,
    const std::optional<std::string>& catalog_key, wire::LinkKind kind) const {
  return call<wire::LinkRecord>(
      cycle_, short_name_call(tenant_id(),
                              short_name_request(document_title, target_url, catalog_key, kind)));
}

// The awaited forms. Each makes its awaitable before awaiting it: g++ 12 mishandles temporaries
// of the awaited expression itself.

LarchClient::Async<wire::QueryResponse> LarchClient::async_query_request(
    wire::QueryRequest request) const {
  // query_call encodes the request into the Call's own strings before async_call takes it, so the
  // pending answer does not refer to `request`.
  auto answer = async_call<wire::QueryResponse>(cycle_, query_call(tenant_id(), request));
  co_return co_await std::move(answer);
}

LarchClient::Async<wire::FamilyShortlistResponse> LarchClient::async_family_shortlist(
    std::string q) const {
  auto answer = async_call<wire::FamilyShortlistResponse>(cycle_, shortlist_call(tenant_id(), q));
  co_return co_await std::move(answer);
}

LarchClient::Async<wire::Receipt> LarchClient::async_block_by_isa_scopes(
    std::string isa, std::vector<wire::CorpusScope> scopes) const {
  auto answer =
      async_call<wire::BlockLookupResponse>(cycle_, lookup_call(tenant_id(), isa, scopes));
  // The choice of the first receipt happens after the wait, on the decoded answer, so an empty
  // lookup yields the same 404 as in the blocking form.
  co_return first_receipt(co_await std::move(answer));
}

LarchClient::Async<wire::LibraryResponse> LarchClient::async_library() const {
  auto answer = async_call<wire::LibraryResponse>(cycle_, library_call(tenant_id()));
  co_return co_await std::move(answer);
}

LarchClient::Async<wire::VeinSurveyResponse> LarchClient::async_survey_veins(
    SurveyArgs args, std::vector<wire::CorpusScope> scopes) const {
  auto c = survey_call(tenant_id(), args, scopes);
  // The arguments are checked when the coroutine first runs, so a missing scope or blank cursor
  // shows up in the awaited result, not at the moment of the call.
  if (!c) co_return std::unexpected(std::move(c.error()));
  auto answer = async_call<wire::VeinSurveyResponse>(cycle_, std::move(*c));
  co_return co_await std::move(answer);
}

// Uses the same short_name_request as the blocking form, so a change to the prefix rule reaches
// both.
LarchClient::Async<wire::LinkRecord> LarchClient::async_issue_short_name(
    std::optional<std::string> document_title, std::string target_url,
    std::optional<std::string> catalog_key, wire::LinkKind kind) const {
  auto answer = async_call<wire::LinkRecord>(
      cycle_, short_name_call(tenant_id(),
                              short_name_request(document_title, target_url, catalog_key, kind)));
  co_return co_await std::move(answer);
}

LarchClient::Async<wire::DepositPresignResponse> LarchClient::async_deposit_presign(
    std::string book_id, std::string object_key, std::optional<std::uint64_t> size) const {
  auto answer = async_call<wire::DepositPresignResponse>(
      cycle_, presign_call(tenant_id(), book_id, object_key, size));
  co_return co_await std::move(answer);
}

LarchClient::Async<wire::DepositCompleteResponse> LarchClient::async_deposit_complete(
    std::string book_id, std::string object_key) const {
  auto answer = async_call<wire::DepositCompleteResponse>(
      cycle_, complete_call(tenant_id(), book_id, object_key));
  co_return co_await std::move(answer);
}

// Owns the list of ids because it is encoded only once the coroutine runs, when the caller's own
// vector may no longer exist.
LarchClient::Async<wire::DepositSubmitResponse> LarchClient::async_deposit_submit(
    std::vector<std::string> book_ids) const {
  auto answer = async_call<wire::DepositSubmitResponse>(cycle_, submit_call(tenant_id(), book_ids));
  co_return co_await std::move(answer);
}

}  // namespace sdk
