#pragma once

// The HTTP host: the site's pages and assets, a health probe, and MCP's streamable HTTP
// transport at /mcp behind the Bearer gate, on a fresh or an inherited listening socket.

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "host/accounts/token_store.hpp"
#include "host/tools/mcp_handler.hpp"
#include "http/server/message.hpp"
#include "http/server/router.hpp"
#include "http/server/server.hpp"
#include "mcp/http/streamable_http.hpp"

namespace host {

namespace asio = boost::asio;

// The address a fresh listener binds: LARCH_MCP_HTTP_BIND when it holds a socket address
// ("192.0.2.1:8080" or "[2001:db8::1]:8080"; host names are not looked up), else 127.0.0.1:8093.
asio::ip::tcp::endpoint bind_addr();
// A socket address as IPv4 "a.b.c.d:port" or IPv6 "[addr]:port"; nothing for anything else.
std::optional<asio::ip::tcp::endpoint> parse_socket_addr(std::string_view text);
// "127.0.0.1:8093", "[::1]:8080".
std::string address_text(const asio::ip::tcp::endpoint& address);

// The transport settings for /mcp. On AWS Lambda every request stands alone: no sessions, a
// JSON body for each answer, and any Host, since the function's URL is not known here.
mcp::StreamableHttpConfig streamable_http_config_for(bool lambda);
// As above, on Lambda when AWS_LAMBDA_FUNCTION_NAME is set (to anything, also empty).
mcp::StreamableHttpConfig streamable_http_config();

// The limits and time-outs of the listener.
http::ServerOptions server_options();

http::Response health();
// Status 200 with the bytes and one Content-Type.
http::Response bytes_response(std::string_view content_type, std::string_view bytes);

// Lets a request through only with a Bearer token that `tokens` resolves to a caller; every
// other request gets the same 401 "unauthorized".
asio::awaitable<http::Response> require_bearer_pat(std::shared_ptr<TokenStore> tokens,
                                                   http::Request request, http::Handler next);

// The site and /mcp. Each MCP session (or, without sessions, each request) is served by its
// own copy of `server`; the copies share the server's stores.
http::Router app_with_streamable_config(LarchMcpServer server, mcp::StreamableHttpConfig config);
http::Router app(LarchMcpServer server);

// Binds `address` and serves the application for the life of the process; returns only the
// error of a failed bind.
asio::awaitable<std::error_code> serve(asio::ip::tcp::endpoint address, LarchMcpServer server);
// The same on the listening socket inherited as descriptor 3 (systemd socket activation);
// returns only the error of taking it over.
asio::awaitable<std::error_code> serve_inherited(LarchMcpServer server);

}  // namespace host
