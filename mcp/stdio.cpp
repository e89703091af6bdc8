#include "mcp/stdio.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "mcp/session.hpp"

namespace mcp {
namespace {

constexpr std::string_view kTarget = "mcp::stdio";

// Writes whole lines; concurrent senders never interleave within a line.
class LineWriter final : public Peer {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}

  std::expected<void, std::string> write_line(std::string message) {
    message.push_back('\n');
    std::lock_guard lock(mutex_);
    if (failed_) return std::unexpected(std::string("the output is closed"));
    std::string_view rest = message;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n >= 0) {
        rest.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      failed_ = true;
      return std::unexpected(std::string("write failed: ") + std::strerror(errno));
    }
    return {};
  }

  bool failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
  }

  asio::awaitable<std::expected<void, std::string>> send(std::string message) override {
    co_return write_line(std::move(message));
  }

 private:
  int fd_;
  mutable std::mutex mutex_;
  bool failed_ = false;
};

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Counts the requests still running, so that the end of the input can wait for them.
class InFlight {
 public:
  explicit InFlight(const asio::any_io_executor& ex) : drained_(ex, 1) {}

  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0 && waiting_) drained_.try_send(boost::system::error_code{});
  }
  asio::awaitable<void> wait_all() {
    {
      std::lock_guard lock(mutex_);
      if (count_ == 0) co_return;
      waiting_ = true;
    }
    co_await drained_.async_receive(asio::as_tuple(asio::use_awaitable));
  }

 private:
  std::mutex mutex_;
  std::size_t count_ = 0;
  bool waiting_ = false;
  Signal drained_;
};

struct Connection {
  std::shared_ptr<LineWriter> writer;
  std::shared_ptr<Session> session;
  std::shared_ptr<InFlight> in_flight;

  void write(std::string message) const {
    if (auto written = writer->write_line(std::move(message)); !written)
      common::log::warn_error(kTarget, "stdout write failed", written.error());
  }
};

asio::awaitable<void> run_request(Connection conn, Session::Pending pending) {
  std::string reply = co_await conn.session->run(std::move(pending));
  conn.write(std::move(reply));
  conn.in_flight->done();
}

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

void take_line(const Connection& conn, std::string_view line, const asio::any_io_executor& ex) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (blank(line)) return;
  Session::Step step = conn.session->receive(line);
  if (step.reply) conn.write(std::move(*step.reply));
  if (step.pending) {
    conn.in_flight->add();
    auto task = run_request(conn, std::move(*step.pending));
    asio::co_spawn(ex, std::move(task), asio::detached);
  }
}

}  // namespace

asio::awaitable<std::expected<QuitReason, StdioError>> serve_stdio(
    std::shared_ptr<ServerHandler> handler, StdioOptions options) {
  // A client that goes away must not kill the process through a write to its closed pipe.
  std::signal(SIGPIPE, SIG_IGN);
  auto ex = co_await asio::this_coro::executor;

  Connection conn;
  conn.writer = std::make_shared<LineWriter>(options.output_fd);
  conn.session = std::make_shared<Session>(std::move(handler), conn.writer);
  conn.in_flight = std::make_shared<InFlight>(ex);

  asio::posix::stream_descriptor input(ex);
  boost::system::error_code assign_error;
  // A duplicate, so that closing the stream leaves the process's own descriptor alone.
  const int fd = ::dup(options.input_fd);
  if (fd < 0) co_return std::unexpected(StdioError{"cannot read the input"});
  if (input.assign(fd, assign_error)) {
    ::close(fd);
    co_return std::unexpected(StdioError{"cannot read the input: " + assign_error.message()});
  }

  QuitReason reason = QuitReason::InputClosed;
  std::string buffer;
  std::size_t scanned = 0;
  bool discarding = false;  // inside a line that is too long to keep
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    auto [ec, n] =
        co_await input.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    buffer.append(chunk.data(), n);
    std::size_t start = 0;
    for (;;) {
      const std::size_t nl = buffer.find('\n', scanned);
      if (nl == std::string::npos) break;
      if (discarding || nl - start > options.max_message_bytes) {
        discarding = false;
        conn.write(encode_error(RequestId::null(),
                                ErrorData::invalid_request("the message is too large")));
      } else {
        take_line(conn, std::string_view(buffer).substr(start, nl - start), ex);
      }
      start = nl + 1;
      scanned = start;
    }
    buffer.erase(0, start);
    scanned = buffer.size();
    if (buffer.size() > options.max_message_bytes) {
      discarding = true;
      buffer.clear();
      scanned = 0;
    }
    if (conn.writer->failed()) {
      reason = QuitReason::OutputFailed;
      break;
    }
    if (ec) {
      if (ec != asio::error::eof) {
        reason = QuitReason::InputFailed;
        common::log::warn_error(kTarget, "stdin read failed", ec.message());
      }
      break;
    }
  }
  // A last line without its newline still counts as a message.
  if (reason == QuitReason::InputClosed && !discarding) take_line(conn, buffer, ex);

  co_await conn.in_flight->wait_all();
  if (!conn.session->established())
    co_return std::unexpected(StdioError{"the client closed the connection before initializing"});
  co_return reason;
}

}  // namespace mcp
