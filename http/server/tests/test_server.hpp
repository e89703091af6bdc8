/*
 * Lets tests exchange real bytes with a server running in the same process. The server side binds,
 * starts accepting and runs its handlers on background threads, while the client side blocks the
 * calling test thread. Everything the client receives passes through one buffer from which the
 * reading methods take their part, so bytes beyond one response or chunk wait for the next call.
 * Reads give up after a receive timeout, which keeps a silent server from hanging a test.
 */
#pragma once

// A real listener on 127.0.0.1 with an io_context on two threads, and a blocking raw client.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/server/server.hpp"

namespace http::testing {

// The listener exists and the port is known before the constructor returns, so a test can connect
// at once without waiting for the threads.
class TestServer {
 public:
  // Binds 127.0.0.1 on a free port, or serves the listening socket `inherited` when given.
  explicit TestServer(Router router, ServerOptions options = {}, int inherited = -1)
      : guard_(asio::make_work_guard(io_)) {
    const asio::ip::tcp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
    // Any negative value means no inherited socket; 0 is a valid descriptor and would be adopted.
    auto listener = inherited >= 0 ? adopt_listener(io_.get_executor(), inherited)
                                   : bind_listener(io_.get_executor(), any);
    // Throwing here comes before any thread starts, which matters because the destructor, and so
    // the joins, would not run.
    if (!listener) throw std::runtime_error("no listener: " + listener.error().message());
    // Read before the listener is moved into serve(); having bound port 0, only the socket knows
    // which port the system picked.
    port_ = listener->local_endpoint().port();
    auto shared = std::make_shared<const Router>(std::move(router));
    asio::co_spawn(io_, serve(std::move(*listener), std::move(shared), options), asio::detached);
    // With two threads, handlers of different connections can run at the same time, so state they
    // share with a test needs its own synchronization.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Dropping the guard alone would leave run() waiting for the accept loop and open connections;
  // stop() makes it return without finishing them. The joins come before the members go, since the
  // threads still use `io_`.
  ~TestServer() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  unsigned short port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  // Must stay declared before `guard_`, which is constructed from it and destroyed first.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  unsigned short port_ = 0;
};

// Polls `done` until it holds or a few seconds pass.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline, so a zero limit still tests the condition once.
  return done();
}

// Suspends only the calling coroutine; the io_context's thread stays free for other work.
inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

struct RawResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Returns the first match, ignoring case, while `headers` keeps duplicates in the order
  // received.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (same_name(n, name)) return v;
    }
    return std::nullopt;
  }
};

// A blocking HTTP/1.x client on a plain socket, for the cases a full client smooths over.
class RawClient {
 public:
  explicit RawClient(unsigned short port, std::optional<int> receive_buffer = std::nullopt) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connecting, because TCP settles the window scaling during the handshake.
    if (receive_buffer) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &*receive_buffer, sizeof(int));
    }
    // After five silent seconds recv fails, and the reading methods treat that like the end of the
    // stream.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Resetting the descriptor to -1 makes a second close, including the destructor's, do nothing.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Ends only the sending half: the server sees the end of the input, and its answer can still be
  // read.
  void shutdown_sending() { ::shutdown(fd_, SHUT_WR); }

  // A single ::send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns writing to
  // a closed connection into a false result instead of a SIGPIPE that would end the test process.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One response; `head_request` says no body follows whatever the head announces.
  std::optional<RawResponse> read_response(bool head_request = false) {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    RawResponse r;
    // The head keeps the last header's line break so that the loop below finds one after every
    // line. For "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", `end` is 21: the head takes 23 bytes and the
    // buffer drops 25.
    const std::string head = pending_.substr(0, end + 2);
    pending_.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    // Twelve characters is the length of "HTTP/1.1 200"; the status code is the three digits from
    // offset 9.
    if (status_line.size() < 12) return std::nullopt;
    r.status = static_cast<unsigned>(std::stoi(status_line.substr(9, 3)));
    std::size_t pos = line_end + 2;
    while (pos < head.size()) {
      const std::size_t next = head.find("\r\n", pos);
      const std::string line = head.substr(pos, next - pos);
      const std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
      pos = next + 2;
    }
    // These statuses carry no body. A 1xx answer is returned by itself, and the next call reads
    // the response that follows it.
    if (head_request || r.status < 200 || r.status == 204 || r.status == 304) return r;
    if (auto length = r.header("Content-Length")) {
      const auto n = static_cast<std::size_t>(std::stoul(*length));
      while (pending_.size() < n) {
        if (!fill()) return std::nullopt;
      }
      r.body = pending_.substr(0, n);
      pending_.erase(0, n);
    } else if (r.header("Transfer-Encoding") == "chunked") {
      for (;;) {
        auto piece = read_chunk();
        if (!piece) return std::nullopt;
        if (piece->empty()) break;
        r.body += *piece;
      }
    } else {
      // Without a length the body runs until the server closes; a receive timeout ends it the same
      // way.
      while (fill()) {
      }
      r.body = std::move(pending_);
      pending_.clear();
    }
    return r;
  }

  // The head of a chunked response without its body.
  std::optional<RawResponse> read_head() { return read_response(true); }

  // One chunk of a chunked body; empty at the last chunk.
  std::optional<std::string> read_chunk() {
    std::size_t end;
    while ((end = pending_.find("\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    // The size is hexadecimal, and stoul stops at the first other character, so "1a;x" reads as 26
    // and an extension is ignored.
    const std::size_t size = std::stoul(pending_.substr(0, end), nullptr, 16);
    // Waits for the size line, the data and both line breaks: "5\r\nhello\r\n" needs 1 + 2 + 5 + 2
    // = 10 bytes. The last chunk, "0\r\n\r\n", is consumed whole at 5.
    while (pending_.size() < end + 2 + size + 2) {
      if (!fill()) return std::nullopt;
    }
    std::string piece = pending_.substr(end + 2, size);
    pending_.erase(0, end + 2 + size + 2);
    return piece;
  }

  // Whatever arrives next (buffered bytes first); empty at the end of the stream.
  std::string read_some() {
    if (pending_.empty() && !fill()) return {};
    return std::exchange(pending_, std::string());
  }

  // Everything until the server closes (or stays silent for the receive timeout).
  std::string read_to_end() {
    while (fill()) {
    }
    return std::exchange(pending_, std::string());
  }

  // Whether the server closed the connection (end of stream) with nothing more to read.
  bool closed_by_server() {
    if (!pending_.empty()) return false;
    char c;
    const auto n = ::recv(fd_, &c, 1, 0);
    // A reset counts as closed, but a timeout does not: the connection is then still open, only
    // silent.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  // Makes one recv call and appends what came. End of stream, error and timeout all give false, so
  // callers cannot tell them apart.
  bool fill() {
    char chunk[16384];
    const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string pending_;
};

}  // namespace http::testing
