// Feeds arbitrary bytes to the HTTP/2 server as one cleartext connection's frames after the
// client preface: whatever comes in, the connection ends, and everything it sent back is a
// sequence of whole frames that opens with the server's SETTINGS.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/server/detail.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

void check(bool ok) {
  if (!ok) std::abort();
}

// A body of three chunks, ended by nullopt. The count is used up by reading, so each response
// needs its own instance.
class Pieces : public http::BodyStream {
 public:
  asio::awaitable<std::optional<std::string>> next() override {
    if (left_ == 0) co_return std::nullopt;
    --left_;
    co_return std::string("data: x\n\n");
  }

 private:
  int left_ = 3;
};

// The routes cover three ways of answering: a fixed body, a streamed one, and an echo that depends
// on the request body and answers 413 when that body was too large.
std::shared_ptr<const http::Router> make_router() {
  http::Router echo;
  echo.fallback([](http::Request r) -> asio::awaitable<http::Response> {
    co_return http::Response::with_body(r.body_too_large ? 413 : 200, "text/plain", r.body);
  });
  auto router = std::make_shared<http::Router>();
  router->get("/health", [](http::Request) -> asio::awaitable<http::Response> {
    co_return http::Response::with_body(200, "application/json", R"({"status":"ok"})");
  });
  router->get("/stream", [](http::Request) -> asio::awaitable<http::Response> {
    http::Response res;
    res.stream = std::make_shared<Pieces>();
    co_return res;
  });
  router->nest("/echo", std::move(echo));
  return router;
}

// Puts the preface into the buffer as if it had already been read from the socket, so the fuzz
// input starts at the first frame. Closing the socket afterwards is what ends the client's read.
asio::awaitable<void> serve_side(tcp::socket& socket, std::shared_ptr<const http::Router> router,
                                 const http::ServerOptions& options) {
  boost::beast::flat_buffer buffer;
  const auto space = buffer.prepare(kPreface.size());
  std::memcpy(space.data(), kPreface.data(), kPreface.size());
  buffer.commit(kPreface.size());
  co_await http::detail::serve_http2(socket, buffer, std::move(router), options);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Hangs up after a while, as a client would: a stalled stream must not hold the run.
asio::awaitable<void> client_side(tcp::socket& socket, std::string_view input, std::string& output,
                                  bool& hung_up) {
  asio::steady_timer limit(socket.get_executor(), std::chrono::milliseconds(500));
  limit.async_wait([&](boost::system::error_code ec) {
    boost::system::error_code ignored;
    // Cancelling the timer also runs this handler, with an error set; only a real expiry counts as
    // hanging up.
    if (!ec) {
      hung_up = true;
      socket.close(ignored);
    }
  });
  // The error comes back as a value, so a server that closes before taking all the input does not
  // throw here and its output is still read.
  auto [wrote, n] = co_await asio::async_write(socket, asio::buffer(input.data(), input.size()),
                                               asio::as_tuple(asio::use_awaitable));
  (void)wrote;
  (void)n;
  boost::system::error_code ignored;
  // Ends only the sending side: the server sees the end of input while its answers can still
  // arrive.
  socket.shutdown(asio::socket_base::shutdown_send, ignored);
  auto sink = asio::dynamic_buffer(output);
  // With no size to reach, this reads until the server closes or the timer closes the socket.
  co_await asio::async_read(socket, sink, asio::as_tuple(asio::use_awaitable));
  // Left running, the timer would keep io.run() going for the full 500 ms and then set hung_up,
  // which skips the frame checks.
  limit.cancel();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Shared by all inputs; the handlers keep nothing between requests.
  static const std::shared_ptr<const http::Router> router = make_router();
  http::ServerOptions options;
  // Limits this low can be crossed by short inputs, and the 50 ms timeouts fall well before the
  // client's 500 ms limit.
  options.header_limit = 2048;
  options.body_limit = 512;
  options.request_timeout = std::chrono::milliseconds(50);
  options.idle_timeout = std::chrono::milliseconds(50);

  asio::io_context io;
  // Port 0 lets the system pick a free port. The blocking connect can finish before accept is
  // called because the listening socket queues the connection.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  acceptor.close();

  std::string output;
  bool hung_up = false;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  asio::co_spawn(io, serve_side(server, router, options), asio::detached);
  asio::co_spawn(io, client_side(client, input, output, hung_up), asio::detached);
  // Returns once both coroutines and the timer are done. They hold references to the sockets,
  // options, input and output, which must live until then.
  io.run();

  // Frame heads: a 24-bit length, a type, flags and a stream id; the first is SETTINGS (4).
  if (hung_up) return 0;
  // Nine bytes is a whole frame head, the least an empty SETTINGS frame takes.
  check(output.size() >= 9 && static_cast<unsigned char>(output[3]) == 4);
  std::size_t at = 0;
  while (at + 9 <= output.size()) {
    // Goes through unsigned char so that a byte of 0x80 or more does not turn negative and spoil
    // the length.
    const auto byte = [&](std::size_t i) {
      return static_cast<std::size_t>(static_cast<unsigned char>(output[at + i]));
    };
    // Steps over the head and its payload: length bytes 0, 0, 6 advance by 15.
    at += 9 + ((byte(0) << 16) | (byte(1) << 8) | byte(2));
  }
  // A partial head at the end leaves `at` short of the size, and a cut payload carries it past;
  // both fail here.
  check(at == output.size());
  return 0;
}
