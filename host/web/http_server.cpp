/*
 * Puts the MCP server and the site's pages behind one HTTP router and runs it on a listener. The
 * listener is either bound to a given address or adopted from an inherited descriptor; both ways
 * then build the same router and options. Requests under /mcp pass a bearer token check before
 * they reach the MCP service, while the pages, static files and health check need no token. The
 * environment decides the default bind address and whether the MCP service runs in its Lambda
 * form.
 */
#include "host/web/http_server.hpp"

#include <arpa/inet.h>

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/env.hpp"
#include "common/runtime.hpp"
#include "host/accounts/bearer_auth.hpp"
#include "host/web/assets.hpp"
#include "host/web/views.hpp"

namespace host {

namespace {

constexpr std::string_view kDefaultBind = "127.0.0.1:8093";
constexpr int kInheritedListenerFd = 3;  // the first descriptor systemd passes

// Accepts one to five decimal digits and nothing else, so signs and spaces are refused. The length
// cap keeps the sum at 99999 or less, which cannot overflow before the range check; "0" is
// accepted.
std::optional<unsigned short> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

http::Response unauthorized() {
  return http::Response::with_body(401, "text/plain; charset=utf-8", "unauthorized");
}

http::Response html_response(std::string html) {
  return http::Response::with_body(200, "text/html; charset=utf-8", std::move(html));
}

http::Response asset_response(const assets::Asset& asset) {
  return bytes_response(asset.content_type, asset.bytes);
}

}  // namespace

// Reads "a.b.c.d:port" or "[v6]:port" and returns none for anything else, including a missing
// port.
std::optional<asio::ip::tcp::endpoint> parse_socket_addr(std::string_view text) {
  std::string host;
  std::string_view port_text;
  int family = AF_INET;
  if (text.starts_with('[')) {
    // For "[::1]:8093" the closing bracket is at index 4, so the host is the 3 characters from
    // index 1, "::1", and the port text starts at index 6.
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    family = AF_INET6;
  } else {
    // Splitting at the first colon means an IPv6 address needs its brackets: "::1:80" leaves
    // ":1:80" as the port text, which parse_port refuses.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  const auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  // inet_pton takes only numeric forms, so no name is ever looked up.
  if (family == AF_INET) {
    asio::ip::address_v4::bytes_type bytes;
    if (::inet_pton(AF_INET, host.c_str(), bytes.data()) != 1) return std::nullopt;
    return asio::ip::tcp::endpoint(asio::ip::address_v4(bytes), *port);
  }
  asio::ip::address_v6::bytes_type bytes;
  if (::inet_pton(AF_INET6, host.c_str(), bytes.data()) != 1) return std::nullopt;
  return asio::ip::tcp::endpoint(asio::ip::address_v6(bytes), *port);
}

asio::ip::tcp::endpoint bind_addr() {
  if (const auto value = common::env_var("LARCH_MCP_HTTP_BIND")) {
    // A value that does not parse is passed over without an error, and the default address is
    // used.
    if (auto parsed = parse_socket_addr(*value)) return *parsed;
  }
  // Dereferenced unchecked, so kDefaultBind must remain a text that parse_socket_addr accepts.
  return *parse_socket_addr(kDefaultBind);
}

std::string address_text(const asio::ip::tcp::endpoint& address) {
  const std::string port = std::to_string(address.port());
  // IPv6 text has colons of its own; the brackets keep the port distinguishable.
  if (address.address().is_v6()) return "[" + address.address().to_string() + "]:" + port;
  return address.address().to_string() + ":" + port;
}

mcp::StreamableHttpConfig streamable_http_config_for(bool lambda) {
  mcp::StreamableHttpConfig config;
  // Lambda may send successive requests to different instances, so a session kept in one process's
  // memory could not be counted on there. Outside Lambda the config keeps its defaults.
  if (lambda) {
    config.allowed_hosts.clear();
    config.stateful_mode = false;
    config.json_response = true;
  }
  return config;
}

mcp::StreamableHttpConfig streamable_http_config() {
  // The Lambda runtime sets this variable itself, so having a value serves as the sign of running
  // there.
  return streamable_http_config_for(common::env_raw("AWS_LAMBDA_FUNCTION_NAME").kind ==
                                    common::EnvValue::Kind::Value);
}

http::ServerOptions server_options() {
  http::ServerOptions options;
  // Request heads are small (a Bearer token and a few MCP headers); 64 KiB leaves ample room.
  options.header_limit = 64 * 1024;
  // The MCP endpoint answers longer bodies with 413 itself; the listener reads no more.
  options.body_limit = streamable_http_config_for(false).body_limit;
  options.request_timeout = std::chrono::seconds(30);
  options.idle_timeout = std::chrono::seconds(75);
  // Each connection on one I/O thread's context, the connections spread over all of them.
  options.connection_executors = common::current_runtime().io_executors();
  options.executors_run_serially = true;  // each runtime context has one thread of its own
  return options;
}

http::Response health() {
  return http::Response::with_body(200, "application/json", R"({"status":"ok"})");
}

http::Response bytes_response(std::string_view content_type, std::string_view bytes) {
  return http::Response::with_body(200, std::string(content_type), std::string(bytes));
}

// Lets a request through to the next handler only when its token resolves in the store. A missing
// or unusable header, one that does not parse and an unknown token all get the same 401, so the
// caller cannot tell which it was.
asio::awaitable<http::Response> require_bearer_pat(std::shared_ptr<TokenStore> tokens,
                                                   http::Request request, http::Handler next) {
  auto header = request.header("Authorization");
  // An unusable header is treated as if none had been sent, so it ends in the 401 below.
  if (header && !bearer_auth::usable_authorization(*header)) header.reset();
  auto token = bearer_auth::parse_bearer(header);
  if (!token) co_return unauthorized();
  auto resolving = tokens->resolve_secret(std::move(*token));
  const auto canonical = co_await std::move(resolving);
  // The resolved value only decides whether to go on; it is not added to the request.
  if (!canonical) co_return unauthorized();
  // The request is given away only here, after its header has been read.
  auto answering = next(std::move(request));
  co_return co_await std::move(answering);
}

http::Router app_with_streamable_config(LarchMcpServer server, mcp::StreamableHttpConfig config) {
  // Taken before the server is moved into the prototype below; the token check and the server
  // copies then use the same token store.
  std::shared_ptr<TokenStore> tokens = server.stores().tokens;
  auto prototype = std::make_shared<const LarchMcpServer>(std::move(server));
  // Each call gives the MCP service a fresh copy of the prototype, so handlers do not share one
  // server object, though they do share its stores. The captured pointer keeps the prototype alive
  // as long as the factory.
  mcp::HandlerFactory factory = [prototype]() -> std::shared_ptr<mcp::ServerHandler> {
    return std::make_shared<LarchMcpServer>(*prototype);
  };
  http::Router mcp_router;
  mcp_router.fallback(
      mcp::streamable_http_service(std::move(factory), mcp::make_session_manager(), config));
  // The layer sits on the inner router alone, so the check covers what is nested under /mcp and
  // not the routes of the outer router.
  mcp_router.layer([tokens](http::Request request, http::Handler next) {
    return require_bearer_pat(tokens, std::move(request), std::move(next));
  });

  using Response = asio::awaitable<http::Response>;
  // Routes added directly here answer without a token; anything that needs one belongs in
  // mcp_router.
  http::Router router;
  router.get("/health", [](http::Request) -> Response { co_return health(); })
      .get("/", [](http::Request) -> Response { co_return html_response(views::home_html()); })
      .get("/integrate",
           [](http::Request) -> Response { co_return html_response(views::integrate_html()); })
      .get("/how-it-works",
           [](http::Request) -> Response { co_return html_response(views::how_it_works_html()); })
      .get("/static/app.css",
           [](http::Request) -> Response { co_return asset_response(assets::app_css()); })
      .get("/static/favicon.svg",
           [](http::Request) -> Response { co_return asset_response(assets::favicon_svg()); })
      .get("/static/kestrel_icon.png",
           [](http::Request) -> Response { co_return asset_response(assets::kestrel_icon_png()); })
      .get("/static/kestrel-logo.svg",
           [](http::Request) -> Response { co_return asset_response(assets::kestrel_logo_svg()); })
      .nest("/mcp", std::move(mcp_router));
  return router;
}

http::Router app(LarchMcpServer server) {
  return app_with_streamable_config(std::move(server), streamable_http_config());
}

asio::awaitable<std::error_code> serve(asio::ip::tcp::endpoint address, LarchMcpServer server) {
  auto executor = co_await asio::this_coro::executor;
  auto listener = http::bind_listener(executor, address);
  // A failed bind returns its error before the router is built.
  if (!listener) co_return listener.error();
  auto router = std::make_shared<const http::Router>(app(std::move(server)));
  auto serving = http::serve(std::move(*listener), std::move(router), server_options());
  co_await std::move(serving);
  // An empty code means that serving has ended, not that it has started; the caller waits here for
  // the whole run.
  co_return std::error_code{};
}

// Differs from serve only in where the listener comes from: the socket is already open on the
// inherited descriptor, so bind_addr and its variable play no part. If the descriptor cannot be
// adopted, that error is returned and nothing is served.
asio::awaitable<std::error_code> serve_inherited(LarchMcpServer server) {
  auto executor = co_await asio::this_coro::executor;
  auto listener = http::adopt_listener(executor, kInheritedListenerFd);
  if (!listener) co_return listener.error();
  auto router = std::make_shared<const http::Router>(app(std::move(server)));
  auto serving = http::serve(std::move(*listener), std::move(router), server_options());
  co_await std::move(serving);
  co_return std::error_code{};
}

}  // namespace host
