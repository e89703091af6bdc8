// Feeds arbitrary bytes to the HTTP/1.1 server as one connection's input: whatever comes in, the
// connection ends, and everything it sent back is a sequence of well-formed response heads.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/server/detail.hpp"

namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

// Aborts instead of using assert, so a failed check still stops the run when NDEBUG is defined.
void check(bool ok) {
  if (!ok) std::abort();
}

class Pieces : public http::BodyStream {
 public:
  asio::awaitable<std::optional<std::string>> next() override {
    if (left_ == 0) co_return std::nullopt;
    --left_;
    co_return std::string("data: x\n\n");
  }

 private:
  // Counted down by next(), so an instance serves a single response: three pieces, then nullopt as
  // the end of the stream.
  int left_ = 3;
};

http::Router make_router() {
  http::Router echo;
  echo.fallback([](http::Request r) -> asio::awaitable<http::Response> {
    co_return http::Response::with_body(r.body_too_large ? 413 : 200, "text/plain", r.body);
  });
  http::Router router;
  router.get("/health", [](http::Request) -> asio::awaitable<http::Response> {
    co_return http::Response::with_body(200, "application/json", R"({"status":"ok"})");
  });
  router.get("/stream", [](http::Request) -> asio::awaitable<http::Response> {
    http::Response res;
    // A new instance per request, because the router outlives each run and a used-up stream would
    // yield nothing.
    res.stream = std::make_shared<Pieces>();
    co_return res;
  });
  router.nest("/echo", std::move(echo));
  return router;
}

// Socket, router and options are references, so their owner must outlive the coroutine. Closing
// the socket gives client_side the end of file that completes its read.
asio::awaitable<void> serve_side(Socket& socket, const http::Router& router,
                                 const http::ServerOptions& options) {
  boost::beast::flat_buffer buffer;
  co_await http::detail::serve_http1(socket, buffer, router, options);
  boost::system::error_code ignored;
  socket.close(ignored);
}

asio::awaitable<void> client_side(Socket& socket, std::string_view input, std::string& output) {
  // The server may close before it has taken all the input; as_tuple returns that error as a
  // value, so the read below still takes place.
  auto [wrote, n] = co_await asio::async_write(socket, asio::buffer(input.data(), input.size()),
                                               asio::as_tuple(asio::use_awaitable));
  (void)wrote;
  (void)n;
  boost::system::error_code ignored;
  // Only the sending half is closed: the server sees the end of the input, while its answers can
  // still arrive.
  socket.shutdown(asio::socket_base::shutdown_send, ignored);
  auto sink = asio::dynamic_buffer(output);
  // With no completion condition the read goes on until an error, normally end of file, so output
  // gathers all the answers.
  co_await asio::async_read(socket, sink, asio::as_tuple(asio::use_awaitable));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const http::Router router = make_router();
  http::ServerOptions options;
  options.header_limit = 2048;
  options.body_limit = 512;
  // The input ends with the client's half of the connection; a request cut short waits this long.
  options.request_timeout = std::chrono::milliseconds(50);
  options.idle_timeout = std::chrono::milliseconds(50);

  asio::io_context io;
  Socket server(io);
  Socket client(io);
  asio::local::connect_pair(server, client);
  std::string output;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  asio::co_spawn(io, serve_side(server, router, options), asio::detached);
  asio::co_spawn(io, client_side(client, input, output), asio::detached);
  // Returns once both coroutines are done, so the locals they refer to stay valid for as long as
  // they are used.
  io.run();

  // Every answer opens with a status line; interim 100 answers included.
  check(output.empty() || output.starts_with("HTTP/1.1 "));
  // The match is 13 bytes long, 4 for the blank line and 9 for the version and its space, so the
  // status code starts at at + 13: an interim 100 followed by "HTTP/1.1 200" yields "200".
  for (std::size_t at = output.find("\r\n\r\nHTTP/1.1 "); at != std::string::npos;
       at = output.find("\r\n\r\nHTTP/1.1 ", at + 1)) {
    check(output.substr(at + 13, 3).find_first_not_of("0123456789") == std::string::npos);
  }
  return 0;
}
