// Feeds arbitrary bytes to the MCP endpoint as one HTTP request: the first line is the method,
// the lines up to the first empty one are headers ("Name: value"), the rest is the body. "$SID"
// in a header value stands for the id of a session opened first. Whatever comes in, the status
// is one the endpoint gives, a JSON body is one JSON-RPC answer, and a streamed body is made of
// keep-alive comments, reconnection hints and message events that each carry one message.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "mcp/http/streamable_http.hpp"
#include "mcp/jsonrpc.hpp"

namespace {

namespace asio = boost::asio;

void check(bool ok) {
  if (!ok) std::abort();
}

class Tools : public mcp::ServerHandler {
 public:
  mcp::ServerInfo get_info() const override {
    mcp::ServerInfo info;
    info.capabilities.tools = true;
    return info;
  }
  asio::awaitable<mcp::Answer<mcp::ListToolsResult>> list_tools(mcp::RequestContext) override {
    mcp::ListToolsResult r;
    r.tools.push_back(mcp::Tool{"echo", std::nullopt, {R"({"type":"object"})"}});
    co_return r;
  }
  asio::awaitable<mcp::Answer<mcp::CallToolResult>> call_tool(
      mcp::CallToolRequest request, mcp::RequestContext context) override {
    if (request.name != "echo") co_return std::unexpected(mcp::tool_not_found());
    auto sent = co_await context.notify_progress(1, 2, std::string("half"));
    (void)sent;
    co_return mcp::CallToolResult::success(request.arguments ? "args" : "none");
  }
};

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

void check_message(std::string_view json, bool request_answer) {
  check(json.find_first_of("\r\n") == std::string_view::npos);
  auto decoded = mcp::decode_message(json);
  check(decoded.has_value());
  if (request_answer) {
    check(decoded->kind == mcp::Incoming::Kind::Response);
  } else {
    check(decoded->kind != mcp::Incoming::Kind::Request);
  }
}

void check_piece(std::string_view piece) {
  check(piece.ends_with("\n\n"));
  if (piece == ": keepalive\n\n" || piece.starts_with("retry: ")) return;
  constexpr std::string_view kHead = "event: message\ndata: ";
  check(piece.starts_with(kHead));
  piece.remove_prefix(kHead.size());
  piece.remove_suffix(2);
  check_message(piece, false);
}

http::Request parse_request(std::string_view bytes, const std::string& sid) {
  http::Request r;
  r.target = "/mcp";
  r.path = "/mcp";
  auto line = [&]() -> std::optional<std::string_view> {
    if (bytes.empty()) return std::nullopt;
    const std::size_t nl = bytes.find('\n');
    std::string_view l = bytes.substr(0, nl);
    bytes.remove_prefix(nl == std::string_view::npos ? bytes.size() : nl + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
  };
  r.method = std::string(line().value_or(""));
  while (auto l = line()) {
    if (l->empty()) break;
    const std::size_t colon = l->find(':');
    if (colon == std::string_view::npos) continue;
    std::string value(l->substr(colon + 1));
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (const auto at = value.find("$SID"); at != std::string::npos) value.replace(at, 4, sid);
    r.headers.push_back(http::Header{std::string(l->substr(0, colon)), std::move(value)});
  }
  r.body = std::string(bytes);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  mcp::StreamableHttpConfig config;
  config.sse_keep_alive = std::chrono::milliseconds(1);
  config.body_limit = 4096;
  auto service = mcp::streamable_http_service([] { return std::make_shared<Tools>(); },
                                              mcp::make_session_manager(), config);

  http::Request init;
  init.method = "POST";
  init.headers = {{"Host", "localhost"},
                  {"Accept", "application/json, text/event-stream"},
                  {"Content-Type", "application/json"}};
  init.body =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})";
  http::Response opened = run(io, service(init));
  const std::string sid(opened.header("Mcp-Session-Id").value_or(""));
  check(!sid.empty());

  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  http::Response r = run(io, service(parse_request(bytes, sid)));
  static const std::set<unsigned> kStatuses = {200, 202, 204, 400, 403, 404,
                                               405, 406, 409, 413, 415};
  check(kStatuses.contains(r.status));
  if (r.stream) {
    check(r.status == 200);
    // A standalone stream never ends by itself: a few pieces show its form.
    for (int i = 0; i < 8; ++i) {
      auto piece = run(io, r.stream->next());
      if (!piece) break;
      check_piece(*piece);
    }
    r.stream->abandon();
    check(!run(io, r.stream->next()).has_value());
  } else if (r.header("Content-Type") == "application/json") {
    check_message(r.body, true);
  }
  return 0;
}
