// Feeds arbitrary bytes as one client connection to the HTTP host as the executable serves it:
// the HTTP/1.1 reader, the site's routes, the Bearer gate and /mcp over an in-memory token store.
// Three stand-ins let inputs pass the checks no fuzzer would guess: "$TOKEN" becomes a resolving
// token, "$TRIAL" one with two calls left, and "$SID" the id of a session opened beforehand.
// Whatever comes in, the connection ends, the answers are well framed, none is a 5xx, and an
// input without a resolving token never reaches the MCP endpoint.
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/runtime.hpp"
#include "host/accounts/bearer_auth.hpp"
#include "host/tools/mcp_handler.hpp"
#include "host/tools/stores.hpp"
#include "host/web/http_server.hpp"
#include "http/server/detail.hpp"

namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

constexpr std::string_view kToken = "fuzz-gate-token-7f3a9c";
constexpr std::string_view kTrial = "fuzz-trial-token-51e0d2";

void check(bool ok) {
  if (!ok) std::abort();
}

// The backend address is a closed loopback port: a tool call fails fast without the network.
void set_environment() {
  ::setenv("TENANT_ID", "theological-studies", 1);
  ::setenv("LARCH_TENANT_SERVICE_SIGNING_KEY", std::string(64, '1').c_str(), 1);
  ::setenv("LARCH_API_URL", "http://127.0.0.1:9", 1);
  for (const char* name : {"AWS_LAMBDA_FUNCTION_NAME", "KESTREL_TABLE", "MCP_TOKENS_TABLE",
                           "THEOLOGICAL_STUDIES_MCP_TOKENS_TABLE", "MCP_SUBSCRIPTIONS_TABLE",
                           "THEOLOGICAL_STUDIES_SUBSCRIPTIONS_TABLE", "MCP_RECONSTRUCTION_TABLE",
                           "THEOLOGICAL_STUDIES_MCP_RECONSTRUCTION_TABLE", "STAGE", "KESTREL_ZONE"})
    ::unsetenv(name);
}

// Kept for the life of the process, as the executable keeps its own.
common::Runtime& runtime() {
  static common::Runtime* rt = new common::Runtime;
  return *rt;
}

http::Router make_app() {
  auto stores = std::make_shared<host::Stores>();
  stores->tokens->memory().with([](auto& rows) {
    rows[host::bearer_auth::hash_secret(kToken)] = {"acct-fuzz", std::nullopt, std::nullopt};
    rows[host::bearer_auth::hash_secret(kTrial)] = {"acct-trial", std::nullopt, 2u};
  });
  auto server = host::LarchMcpServer::from_env_http(stores);
  check(server.has_value());
  auto config = host::streamable_http_config_for(false);
  // An event stream ends only when a write fails: frequent keep-alives find the closed peer soon.
  config.sse_keep_alive = std::chrono::milliseconds(5);
  return host::app_with_streamable_config(std::move(*server), config);
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    check(!e);
    out.emplace(std::move(value));
  });
  io.restart();
  io.run();
  check(out.has_value());
  return std::move(*out);
}

std::string open_session(asio::io_context& io, const http::Router& app) {
  http::Request init;
  init.method = "POST";
  init.target = "/mcp";
  init.path = "/mcp";
  init.headers = {{"Host", "localhost"},
                  {"Authorization", "Bearer " + std::string(kToken)},
                  {"Accept", "application/json, text/event-stream"},
                  {"Content-Type", "application/json"}};
  init.body =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
      R"("capabilities":{},"clientInfo":{"name":"fuzz","version":"1"}}})";
  const http::Response opened = run(io, app.handle(std::move(init)));
  check(opened.status == 200);
  return std::string(opened.header("Mcp-Session-Id").value_or(""));
}

std::string substituted(std::string_view input, const std::string& sid, bool& authorized) {
  std::string out(input);
  const std::pair<std::string_view, std::string_view> marks[] = {
      {"$TOKEN", kToken}, {"$TRIAL", kTrial}, {"$SID", sid}};
  for (const auto& [mark, value] : marks) {
    for (std::size_t at = out.find(mark); at != std::string::npos;
         at = out.find(mark, at + value.size())) {
      out.replace(at, mark.size(), value);
      if (mark != "$SID") authorized = true;
    }
  }
  return out;
}

asio::awaitable<void> serve_side(Socket& socket, const http::Router& app,
                                 const http::ServerOptions& options) {
  boost::beast::flat_buffer buffer;
  co_await http::detail::serve_http1(socket, buffer, app, options);
  boost::system::error_code ignored;
  socket.close(ignored);
}

// Writes the input and reads until the server closes (idle after its last answer) or the client
// hangs up: an event stream never ends by itself. The client never half-closes, since the server
// takes a client that ended its side as gone and drops a streamed answer.
asio::awaitable<void> client_side(Socket& socket, std::string_view input, std::string& output,
                                  bool& hung_up) {
  asio::steady_timer limit(socket.get_executor(), std::chrono::milliseconds(150));
  limit.async_wait([&](boost::system::error_code ec) {
    boost::system::error_code ignored;
    if (!ec) {
      hung_up = true;
      socket.close(ignored);
    }
  });
  auto [wrote, n] = co_await asio::async_write(socket, asio::buffer(input.data(), input.size()),
                                               asio::as_tuple(asio::use_awaitable));
  (void)wrote;
  (void)n;
  auto sink = asio::dynamic_buffer(output);
  co_await asio::async_read(socket, sink, asio::as_tuple(asio::use_awaitable));
  limit.cancel();
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::size_t> header_number(const std::string& head, std::string_view name) {
  const std::string key = "\r\n" + std::string(name) + ": ";
  const std::size_t at = head.find(key);
  if (at == std::string::npos) return std::nullopt;
  std::size_t value = 0;
  std::size_t i = at + key.size();
  check(i < head.size() && std::isdigit(static_cast<unsigned char>(head[i])));
  for (; i < head.size() && std::isdigit(static_cast<unsigned char>(head[i])); ++i) {
    value = value * 10 + static_cast<std::size_t>(head[i] - '0');
  }
  return value;
}

// Walks the answers one by one: a status line (never a 5xx) and a head, then a chunked body, a
// body as long as Content-Length says (none after HEAD), or none for 1xx, 204 and 304. Only a
// client that hung up may see the last answer cut short.
void check_answers(std::string_view out, bool whole) {
  constexpr std::string_view kLine = "HTTP/1.1 ";
  while (!out.empty()) {
    check(out.starts_with(kLine.substr(0, std::min(out.size(), kLine.size()))));
    const std::size_t head_end = out.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return check(!whole);
    const std::string head = lower(out.substr(0, head_end));
    out.remove_prefix(head_end + 4);
    check(head.size() >= 12);
    const std::string code = head.substr(9, 3);
    check(code.find_first_not_of("0123456789") == std::string::npos && code[0] != '5');
    if (code[0] == '1' || code == "204" || code == "304") continue;
    if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        const std::size_t eol = out.find("\r\n");
        if (eol == std::string_view::npos) return check(!whole);
        std::size_t size = 0;
        check(eol > 0);
        for (const char c : out.substr(0, eol)) {
          check(std::isxdigit(static_cast<unsigned char>(c)));
          size = size * 16 + static_cast<std::size_t>(std::isdigit(static_cast<unsigned char>(c))
                                                          ? c - '0'
                                                          : std::tolower(c) - 'a' + 10);
        }
        if (out.size() < eol + 2 + size + 2) return check(!whole);
        check(out.substr(eol + 2 + size, 2) == "\r\n");
        out.remove_prefix(eol + 2 + size + 2);
        if (size == 0) break;
      }
      continue;
    }
    if (const auto length = header_number(head, "content-length")) {
      const bool body_fits = out.size() >= *length &&
                             (out.size() == *length || out.substr(*length).starts_with(kLine));
      if (body_fits) {
        out.remove_prefix(*length);
      } else if (!out.empty() && !out.starts_with(kLine)) {
        return check(!whole);
      }
      continue;
    }
    return;  // the body runs to the end of the connection
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool environment_set = (set_environment(), true);
  (void)environment_set;
  runtime();
  asio::io_context io;
  const http::Router app = make_app();
  const std::string sid = open_session(io, app);
  check(!sid.empty());

  bool authorized = false;
  const std::string input =
      substituted(std::string_view(reinterpret_cast<const char*>(data), size), sid, authorized);

  http::ServerOptions options = host::server_options();
  // The client stays connected after its input: the server closes once it has been idle (or a
  // request cut short has waited) this long.
  options.request_timeout = std::chrono::milliseconds(20);
  options.idle_timeout = std::chrono::milliseconds(20);

  Socket server(io);
  Socket client(io);
  asio::local::connect_pair(server, client);
  std::string output;
  bool hung_up = false;
  asio::co_spawn(io, serve_side(server, app, options), asio::detached);
  asio::co_spawn(io, client_side(client, input, output, hung_up), asio::detached);
  io.restart();
  io.run();

  // Shows what the server answered, to read a seed's effect or a crash's cause.
  if (std::getenv("LARCH_FUZZ_SHOW")) std::fwrite(output.data(), 1, output.size(), stderr);

  check_answers(output, !hung_up);
  // Only the gate's own refusal may come from /mcp without a token it resolves.
  if (!authorized) {
    const std::string seen = lower(output);
    check(seen.find("jsonrpc") == std::string::npos);
    check(seen.find("mcp-session-id") == std::string::npos);
  }
  return 0;
}
