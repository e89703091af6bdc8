#include "mcp/stdio.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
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
#include <boost/asio/write.hpp>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "mcp/session.hpp"

namespace mcp {
namespace {

constexpr std::string_view kTarget = "mcp::stdio";

// Lines waiting for the output. A full queue makes senders wait rather than buffer without
// bound behind a client that reads slowly.
constexpr std::size_t kQueuedLines = 64;

// Writes whole lines from one writer task, so no I/O thread ever blocks on the output and
// concurrent senders never interleave within a line.
class LineWriter final : public Peer {
 public:
  explicit LineWriter(const asio::any_io_executor& ex)
      : out_(ex), queue_(ex, kQueuedLines), done_(ex, 1) {}

  // Takes a duplicate of `fd`, so that closing the stream leaves the caller's descriptor alone.
  std::expected<void, std::string> open(int fd) {
    fd_ = ::dup(fd);
    if (fd_ < 0) return std::unexpected(std::string("cannot write the output"));
    boost::system::error_code ec;
    // A regular file cannot be watched for readiness; it is written from the blocking pool.
    if (out_.assign(fd_, ec) && ec != boost::system::errc::operation_not_permitted) {
      ::close(fd_);
      fd_ = -1;
      return std::unexpected("cannot write the output: " + ec.message());
    }
    return {};
  }

  ~LineWriter() override {
    if (!out_.is_open() && fd_ >= 0) ::close(fd_);
  }

  bool failed() const { return failed_.load(); }

  asio::awaitable<std::expected<void, std::string>> send(std::string message) override {
    if (failed()) co_return std::unexpected(std::string("the output is closed"));
    message.push_back('\n');
    const boost::system::error_code no_error;
    auto [ec] = co_await queue_.async_send(no_error, std::move(message),
                                           asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(std::string("the output is closed"));
    co_return std::expected<void, std::string>{};
  }

  // The writer task: runs until `finish`, writing each line whole.
  static asio::awaitable<void> drain(std::shared_ptr<LineWriter> self) {
    for (;;) {
      auto [ec, line] = co_await self->queue_.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec || line.empty()) break;  // the empty line is the end marker of `finish`
      // After a failure the queue is still emptied, so that no sender waits for ever.
      if (self->failed()) continue;
      auto written = co_await self->write(std::move(line));
      if (!written) {
        self->failed_.store(true);
        common::log::warn_error(kTarget, "stdout write failed", written.error());
      }
    }
    self->queue_.close();
    self->done_.try_send(boost::system::error_code{});
  }

  // Writes what is queued, ends the writer task and waits for it; later sends fail.
  asio::awaitable<void> finish() {
    std::string end_marker;
    const boost::system::error_code no_error;
    auto [ec] = co_await queue_.async_send(no_error, std::move(end_marker),
                                           asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the writer has already ended
    auto [done] = co_await done_.async_receive(asio::as_tuple(asio::use_awaitable));
    (void)done;
  }

 private:
  asio::awaitable<std::expected<void, std::string>> write(std::string line) {
    if (out_.is_open()) {
      auto [ec, n] =
          co_await asio::async_write(out_, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return std::unexpected("write failed: " + ec.message());
      co_return std::expected<void, std::string>{};
    }
    auto write_all = [fd = fd_, line = std::move(line)]() -> std::expected<void, std::string> {
      std::string_view rest = line;
      while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(std::string("write failed: ") + std::strerror(errno));
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      return {};
    };
    co_return co_await common::spawn_blocking(std::move(write_all));
  }

  int fd_ = -1;
  asio::posix::stream_descriptor out_;
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)> queue_;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done_;
  std::atomic<bool> failed_{false};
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

  // A failed write is logged by the writer and ends the serving loop.
  asio::awaitable<void> write(std::string message) const {
    auto sent = co_await writer->send(std::move(message));
    (void)sent;
  }
};

asio::awaitable<void> run_request(Connection conn, Session::Pending pending) {
  auto reply = co_await conn.session->run(std::move(pending));
  // A cancelled request gets no answer.
  if (reply) co_await conn.write(std::move(*reply));
  conn.in_flight->done();
}

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

asio::awaitable<void> take_line(const Connection& conn, std::string_view line,
                                const asio::any_io_executor& ex) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (blank(line)) co_return;
  Session::Step step = conn.session->receive(line);
  if (step.reply) co_await conn.write(std::move(*step.reply));
  if (step.pending) {
    conn.in_flight->add();
    auto task = run_request(conn, std::move(*step.pending));
    asio::co_spawn(ex, std::move(task), asio::detached);
  }
}

}  // namespace

asio::awaitable<std::expected<QuitReason, StdioError>> serve_stdio(
    std::shared_ptr<ServerHandler> handler, StdioOptions options) {
  auto ex = co_await asio::this_coro::executor;

  Connection conn;
  conn.writer = std::make_shared<LineWriter>(ex);
  if (auto opened = conn.writer->open(options.output_fd); !opened)
    co_return std::unexpected(StdioError{opened.error()});
  asio::co_spawn(ex, LineWriter::drain(conn.writer), asio::detached);
  conn.session = std::make_shared<Session>(std::move(handler), conn.writer);
  conn.in_flight = std::make_shared<InFlight>(ex);

  asio::posix::stream_descriptor input(ex);
  boost::system::error_code assign_error;
  // A duplicate, so that closing the stream leaves the process's own descriptor alone.
  const int fd = ::dup(options.input_fd);
  if (fd < 0) {
    co_await conn.writer->finish();
    co_return std::unexpected(StdioError{"cannot read the input"});
  }
  if (input.assign(fd, assign_error)) {
    ::close(fd);
    co_await conn.writer->finish();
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
        std::string too_large =
            encode_error(RequestId::null(), ErrorData::invalid_request("the message is too large"));
        co_await conn.write(std::move(too_large));
      } else {
        const std::string_view line = std::string_view(buffer).substr(start, nl - start);
        co_await take_line(conn, line, ex);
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
  if (reason == QuitReason::InputClosed && !discarding) {
    const std::string_view line = buffer;
    co_await take_line(conn, line, ex);
  }

  co_await conn.in_flight->wait_all();
  co_await conn.writer->finish();
  if (reason == QuitReason::InputClosed && conn.writer->failed()) reason = QuitReason::OutputFailed;
  if (!conn.session->established())
    co_return std::unexpected(StdioError{"the client closed the connection before initializing"});
  co_return reason;
}

}  // namespace mcp
