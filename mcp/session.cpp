/*
 * Turns each incoming message into an immediate reply, a pending handler call or nothing.
 * `receive` decodes the text and routes it by whether `params._meta` names a protocol version; on
 * both routes, tool methods become pending calls whose cancellation signal is registered by
 * request id. `run` awaits the handler, encodes the answer and removes that registration. `mutex_`
 * guards the negotiated version, the client data, the established flag and the table of running
 * requests, and is not held while a handler is called or awaited.
 */
#include "mcp/session.hpp"

#include <exception>
#include <utility>

#include "common/log.hpp"
#include "mcp/log_target.hpp"

namespace mcp {

namespace json = common::json;

namespace {

std::optional<json::Element> member(const json::Object& obj, std::string_view key) {
  json::Element e;
  if (obj.at_key(key).get(e) != simdjson::SUCCESS) return std::nullopt;
  return e;
}

// A missing parent, a missing key and a value of another type all collapse into an empty result,
// so lookups can be chained. A `_meta` of 5 is therefore treated like no `_meta` at all.
std::optional<json::Object> object_member(const std::optional<json::Object>& obj,
                                          std::string_view key) {
  if (!obj) return std::nullopt;
  auto e = member(*obj, key);
  json::Object o;
  if (!e || e->get_object().get(o) != simdjson::SUCCESS) return std::nullopt;
  return o;
}

// An unusable token is ignored instead of failing the request. The token is returned as JSON text,
// so the string "7" keeps its quotes and stays distinct from the number 7.
std::optional<json::RawJson> progress_token(const std::optional<json::Object>& params) {
  auto meta = object_member(params, "_meta");
  if (!meta) return std::nullopt;
  auto token = member(*meta, "progressToken");
  if (!token || !(token->is_string() || token->is_int64() || token->is_uint64()))
    return std::nullopt;
  // An integer beyond 64 bits is still an integer token; a fraction never is.
  if (const auto wide = json::wide_number(*token); wide && !json::is_integer_text(*wide))
    return std::nullopt;
  return json::RawJson{json::minified(*token)};
}

ErrorData bad_meta(std::string_view detail) {
  return ErrorData::invalid_params("invalid `_meta`: " + std::string(detail));
}

std::string reply_error(const RequestId& id, const ErrorData& e) { return encode_error(id, e); }

}  // namespace

// `info_` is read through `handler_` because the parameter has already been moved from. This
// relies on `handler_` being declared before `info_`, and on the handler not being null.
Session::Session(std::shared_ptr<ServerHandler> handler, std::shared_ptr<Peer> peer)
    : handler_(std::move(handler)), peer_(std::move(peer)), info_(handler_->get_info()) {}

bool Session::established() const {
  std::lock_guard lock(mutex_);
  return established_;
}

std::optional<std::string> Session::negotiated_version() const {
  std::lock_guard lock(mutex_);
  return negotiated_;
}

std::optional<ClientInfo> Session::client() const {
  std::lock_guard lock(mutex_);
  return client_;
}

Session::Step Session::receive(std::string_view message, std::optional<HttpRequestHead> http) {
  auto decoded = decode_message(message);
  if (!decoded) return Step{reply_error(decoded.error().id, decoded.error().error), std::nullopt};
  Incoming in = std::move(*decoded);
  // This server sends no requests, so a response can only be stray: dropped.
  if (in.kind == Incoming::Kind::Response) return {};
  auto meta = object_member(in.params, "_meta");
  // Only the presence of the key picks the route. A version of the wrong type, such as 5, still
  // goes to `receive_modern`, which reports it as bad `_meta` instead of asking for a handshake.
  if (meta && member(*meta, kMetaProtocolVersion)) {
    const json::Object m = *meta;
    return receive_modern(std::move(in), m, std::move(http));
  }
  return receive_legacy(std::move(in), std::move(http));
}

// Order matters here: notifications leave first because they get no reply, then `initialize` and
// `ping` are served without a negotiated version, and every later step requires one.
Session::Step Session::receive_legacy(Incoming in, std::optional<HttpRequestHead> http) {
  if (in.kind == Incoming::Kind::Notification) {
    if (in.method == "notifications/initialized") {
      handler_->on_initialized();
    } else {
      take_notification(in);
    }
    return {};
  }
  if (in.method == "initialize") return Step{answer_initialize(in), std::nullopt};
  if (in.method == "ping") {
    return Step{encode_result(in.id, [](json::Writer&) {}), std::nullopt};
  }
  std::optional<std::string> version = negotiated_version();
  if (!version) {
    return Step{reply_error(in.id, ErrorData::invalid_request(
                                       "the connection is not initialized: send initialize first")),
                std::nullopt};
  }
  const bool modern = is_modern_version(*version);
  if (auto answer = answer_default(in, modern)) return Step{std::move(answer), std::nullopt};
  auto pending = pending_for(in, std::move(*version), modern, std::move(http));
  if (!pending) return Step{reply_error(in.id, pending.error()), std::nullopt};
  return start(std::move(*pending));
}

Session::Step Session::receive_modern(Incoming in, const json::Object& meta,
                                      std::optional<HttpRequestHead> http) {
  // The envelope is checked before anything else, notifications included; a notification that
  // fails it is dropped, since nothing may answer a notification.
  std::optional<ErrorData> problem;
  std::string_view requested;
  // The dereference relies on `receive` having found this key. The capabilities are required while
  // the client info may be absent, but a null client info counts as present and is refused. The
  // first problem found is the one reported.
  if (member(meta, kMetaProtocolVersion)->get_string().get(requested) != simdjson::SUCCESS) {
    problem = bad_meta("`" + std::string(kMetaProtocolVersion) + "` must be a string");
  } else if (auto caps = member(meta, kMetaClientCapabilities); !caps || !caps->is_object()) {
    problem = bad_meta("`" + std::string(kMetaClientCapabilities) + "` must be an object");
  } else if (auto info = member(meta, kMetaClientInfo); info && !info->is_object()) {
    problem = bad_meta("`" + std::string(kMetaClientInfo) + "` must be an object");
  }
  if (in.kind == Incoming::Kind::Notification) {
    if (!problem) take_notification(in);
    return {};
  }
  if (problem) return Step{reply_error(in.id, *problem), std::nullopt};
  // An older revision is refused here even if the server supports it, since this route serves
  // modern ones only. The error data lists just the modern revisions, so the client can pick one
  // for a retry.
  if (!is_modern_version(requested) || !is_supported_version(requested)) {
    json::Writer data;
    data.begin_object().key("supported").begin_array();
    for (auto v : kSupportedVersions)
      if (is_modern_version(v)) data.string(v);
    data.end_array().key("requested").string(requested).end_object();
    ErrorData e{error_code::kUnsupportedProtocolVersion, "Unsupported protocol version",
                json::RawJson{data.take()}};
    return Step{reply_error(in.id, e), std::nullopt};
  }
  {
    // An accepted version is enough to count as established, even if the method proves unknown.
    // `negotiated_` stays untouched, so later legacy requests still need `initialize`.
    std::lock_guard lock(mutex_);
    established_ = true;
  }
  if (in.method == "server/discover") {
    std::string reply = encode_result(in.id, [&](json::Writer& w) {
      w.key("supportedVersions").begin_array();
      for (auto v : kSupportedVersions)
        if (is_modern_version(v)) w.string(v);
      w.end_array();
      w.key("capabilities");
      write_capabilities(w, info_.capabilities);
      if (info_.instructions) w.key("instructions").string(*info_.instructions);
      const CacheHint hint;
      w.key("ttlMs").integer(hint.ttl_ms).key("cacheScope").string(hint.scope);
      write_modern_extras(w);
    });
    return Step{std::move(reply), std::nullopt};
  }
  // The handshake and keep-alive of the older revisions do not exist in this one.
  if (in.method == "initialize" || in.method == "ping")
    return Step{reply_error(in.id, ErrorData::method_not_found()), std::nullopt};
  if (auto answer = answer_default(in, true)) return Step{std::move(answer), std::nullopt};
  auto pending = pending_for(in, std::string(requested), true, std::move(http));
  if (!pending) return Step{reply_error(in.id, pending.error()), std::nullopt};
  return start(std::move(*pending));
}

// The version is the one required parameter. A version that is unavailable here is no error:
// `negotiate_version` picks another and the client learns it from the result. A repeated
// `initialize` replaces the stored version and client data.
std::string Session::answer_initialize(const Incoming& in) {
  std::string_view requested;
  std::optional<json::Element> version;
  if (in.params) version = member(*in.params, "protocolVersion");
  if (!version || version->get_string().get(requested) != simdjson::SUCCESS) {
    return reply_error(in.id,
                       ErrorData::invalid_params("invalid initialize params: `protocolVersion` "
                                                 "must be a string"));
  }
  Negotiated negotiated = negotiate_version(requested);
  if (negotiated.fell_back) {
    common::log::target(kLogTarget)
        .info(
            "client requested a protocol version unavailable over initialize; falling back to a "
            "supported version");
  }
  ClientInfo client;
  // This keeps what the client asked for; the revision in force is in `negotiated_`, and after a
  // fallback the two differ.
  client.protocol_version.assign(requested);
  // `in.params` is known to be set here, because a version was found in it.
  if (auto caps = member(*in.params, "capabilities"))
    client.capabilities.text = json::minified(*caps);
  if (auto impl = member(*in.params, "clientInfo"))
    client.implementation.text = json::minified(*impl);
  {
    std::lock_guard lock(mutex_);
    negotiated_ = negotiated.version;
    client_ = std::move(client);
    established_ = true;
  }
  return encode_result(
      in.id, [&](json::Writer& w) { write_initialize_result(w, negotiated.version, info_); });
}

// An empty result means the method needs the handler, not that something failed. Any name not
// listed here gets a method-not-found reply, so a new handler method must be let through here as
// well as built in `pending_for`.
std::optional<std::string> Session::answer_default(const Incoming& in, bool modern) const {
  const std::string_view m = in.method;
  auto empty_list = [&](std::string_view key) {
    return encode_result(in.id, [&](json::Writer& w) {
      w.key(key).begin_array().end_array();
      if (modern) {
        const CacheHint hint;
        w.key("ttlMs").integer(hint.ttl_ms).key("cacheScope").string(hint.scope);
        write_modern_extras(w);
      }
    });
  };
  if (m == "tools/list" || m == "tools/call") return std::nullopt;
  if (m == "prompts/list") return empty_list("prompts");
  if (m == "resources/list") return empty_list("resources");
  if (m == "resources/templates/list") return empty_list("resourceTemplates");
  if (m == "completion/complete") {
    return encode_result(in.id, [&](json::Writer& w) {
      w.key("completion").begin_object().key("values").begin_array().end_array().end_object();
      if (modern) write_modern_extras(w);
    });
  }
  // Everything else, including prompts/get, resources/read, logging/setLevel, subscriptions and
  // the task and skill extensions, is a feature this server does not offer.
  return reply_error(in.id, ErrorData::method_not_found());
}

std::expected<Session::Pending, ErrorData> Session::pending_for(
    Incoming& in, std::string version, bool modern, std::optional<HttpRequestHead> http) const {
  Pending p;
  p.modern = modern;
  p.context.id = in.id;
  p.context.protocol_version = std::move(version);
  p.context.progress_token = progress_token(in.params);
  p.context.peer = peer_;
  p.context.http = std::move(http);
  // Past this branch the method is taken to be `tools/call`; `answer_default` has already answered
  // the rest.
  if (in.method == "tools/list") {
    p.call = ListTools{};
    return p;
  }
  CallToolRequest call;
  std::optional<json::Element> name;
  if (in.params) name = member(*in.params, "name");
  std::string_view name_text;
  if (!name || name->get_string().get(name_text) != simdjson::SUCCESS)
    return std::unexpected(
        ErrorData::invalid_params("invalid tools/call params: `name` must be a string"));
  call.name.assign(name_text);
  // Arguments of any other type than an object go to the handler as they are: decoding them
  // into the tool's record is its business, and a tool without arguments ignores them.
  if (auto args = member(*in.params, "arguments"); args && !args->is_null()) call.arguments = *args;
  // `arguments` refers into the parsed document instead of holding its own copy, so the document
  // travels with the call to outlive `in`.
  call.doc = in.doc;
  p.call = std::move(call);
  return p;
}

// The same signal sits in the request's context and in `running_`, so `cancel` can reach it by id.
// Registering before the work is returned lets a cancellation that arrives ahead of `run` take
// effect. Only `run` removes the entry, so each pending request must be run.
Session::Step Session::start(Pending pending) {
  auto signal = std::make_shared<CancelSignal>();
  pending.context.cancel = signal;
  {
    std::lock_guard lock(mutex_);
    // An id reused while its request still runs names the newer one from now on.
    running_.insert_or_assign(pending.context.id.json, std::move(signal));
  }
  return Step{std::nullopt, std::move(pending)};
}

void Session::cancel(const RequestId& id) {
  std::shared_ptr<CancelSignal> signal;
  {
    std::lock_guard lock(mutex_);
    const auto found = running_.find(id.json);
    if (found == running_.end()) return;
    // The shared copy lets the signal fire after the lock is released. `run` locks `mutex_`
    // itself, so firing under the lock could deadlock if a waiter resumed at once.
    signal = found->second;
  }
  signal->cancel();
}

void Session::take_notification(const Incoming& in) {
  if (in.method == "notifications/cancelled" && in.params) {
    // The id is matched exactly as written, so 7 and "7" stay different requests.
    if (auto id = member(*in.params, "requestId");
        id && (id->is_string() || id->is_int64() || id->is_uint64())) {
      cancel(RequestId{json::minified(*id)});
    }
  }
  handler_->on_notification(in.method);
}

// Must be called while the result object is still open, since it appends keys to it.
void Session::write_modern_extras(json::Writer& w) const {
  w.key("resultType").string("complete");
  w.key("_meta").begin_object().key(kMetaServerInfo);
  write_implementation(w, info_.server_info);
  w.end_object();
}

asio::awaitable<std::optional<std::string>> Session::run(Pending pending) {
  // These are copied first because `pending.context` is moved into the handler call below.
  const RequestId id = pending.context.id;
  const bool modern = pending.modern;
  const std::shared_ptr<CancelSignal> signal = pending.context.cancel;
  // A handler left behind by a cancellation may still be running: it keeps the handler alive.
  const std::shared_ptr<const void> keep = handler_;
  std::string reply;
  try {
    if (std::holds_alternative<ListTools>(pending.call)) {
      auto listing = handler_->list_tools(std::move(pending.context));
      auto listed = co_await unless_cancelled(std::move(listing), signal, keep);
      // The outer layer is empty when cancellation cut the wait short; the inner one holds the
      // handler's value or error. In the empty case `reply` stays empty and the check at the end
      // returns no answer.
      if (listed && *listed) {
        reply = encode_result(id, [&](json::Writer& w) {
          write_list_tools_result(w, **listed, modern);
          if (modern) write_modern_extras(w);
        });
      } else if (listed) {
        reply = encode_error(id, listed->error());
      }
    } else {
      auto request = std::get<CallToolRequest>(std::move(pending.call));
      auto calling = handler_->call_tool(std::move(request), std::move(pending.context));
      auto called = co_await unless_cancelled(std::move(calling), signal, keep);
      if (called && *called) {
        reply = encode_result(id, [&](json::Writer& w) {
          write_call_tool_result(w, **called);
          if (modern) write_modern_extras(w);
        });
      } else if (called) {
        reply = encode_error(id, called->error());
      }
    }
  } catch (const std::exception& e) {
    common::log::warn_error(kLogTarget, "request handler failed", e.what());
    reply = encode_error(id, ErrorData::internal_error("the request handler failed"));
  }
  {
    std::lock_guard lock(mutex_);
    const auto found = running_.find(id.json);
    // The signal is compared because an id may be reused. If a second request with id 5 arrives
    // while the first still runs, the entry belongs to the second, and the first must leave it
    // there so the second can still be cancelled.
    if (found != running_.end() && found->second == signal) running_.erase(found);
  }
  // A cancellation that crossed the answer still wins: the client has stopped listening for it.
  if (signal && signal->cancelled()) co_return std::nullopt;
  co_return reply;
}

}  // namespace mcp
