// Exchanges that wait on the I/O threads instead of holding a thread each. One libcurl multi
// handle per io_context drives them: its sockets wait in the io_context's reactor, its timer is
// an asio timer, and everything that touches the multi handle runs on one strand. Its kept
// connections serve every exchange of the process that asks for reuse.

#include <poll.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/client/curl_client.hpp"
#include "http/client/curl_exchange.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
using Result = std::expected<ClientResponse, ClientFailure>;

struct Transfer {
  explicit Transfer(ClientRequest r) : request(std::move(r)) {}
  ClientRequest request;
  detail::Exchange exchange{request};
  std::move_only_function<void(Result)> done;
};

class CurlMulti final : public asio::execution_context::service {
 public:
  using key_type = CurlMulti;
  static inline asio::execution_context::id id;

  explicit CurlMulti(asio::execution_context& context)
      : service(context),
        io_(static_cast<asio::io_context&>(context)),
        strand_(asio::make_strand(io_)),
        timer_(std::in_place, io_),
        multi_(curl_multi_init()) {
    if (multi_ == nullptr) return;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // Past a burst, the surplus connections close instead of being held.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxKept);
  }

  ~CurlMulti() override { shutdown(); }

  // Runs `transfer` and hands its outcome to its `done`, from the strand. Started right away
  // when the strand is free, so that an exchange costs no hop to another thread.
  void start(std::unique_ptr<Transfer> transfer) {
    asio::dispatch(strand_, [this, transfer = std::move(transfer)]() mutable {
      if (multi_ == nullptr) {
        transfer->done(std::unexpected(ClientFailure{"could not create an HTTP client handle"}));
        return;
      }
      CURL* handle = take_handle();
      if (handle == nullptr) {
        transfer->done(std::unexpected(ClientFailure{"could not create an HTTP client handle"}));
        return;
      }
      transfer->exchange.configure(handle);
      if (curl_multi_add_handle(multi_, handle) != CURLM_OK) {
        curl_easy_cleanup(handle);
        transfer->done(std::unexpected(ClientFailure{"could not start an HTTP exchange"}));
        return;
      }
      transfers_.emplace(handle, std::move(transfer));
      run_due();
    });
  }

 private:
  static constexpr long kMaxKept = 32;
  static constexpr std::size_t kMaxIdleHandles = 32;

  struct Socket {
    explicit Socket(asio::io_context& io) : fd(io) {}
    asio::posix::stream_descriptor fd;
    int what = 0;
    bool reading = false;
    bool writing = false;
    bool gone = false;
  };

  void shutdown() override {
    if (multi_ == nullptr) return;
    // The io_context is stopping: the exchanges still running end with it, unanswered.
    for (auto& [handle, transfer] : transfers_) {
      curl_multi_remove_handle(multi_, handle);
      curl_easy_cleanup(handle);
    }
    transfers_.clear();
    for (CURL* handle : idle_handles_) curl_easy_cleanup(handle);
    idle_handles_.clear();
    // Closing the kept connections reports each socket's removal, which releases it.
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
    for (auto& [fd, socket] : sockets_) forget_socket(*socket);
    sockets_.clear();
    timer_.reset();
  }

  CURL* take_handle() {
    if (idle_handles_.empty()) return curl_easy_init();
    CURL* handle = idle_handles_.back();
    idle_handles_.pop_back();
    return handle;
  }

  void give_back(CURL* handle) {
    if (idle_handles_.size() >= kMaxIdleHandles) {
      curl_easy_cleanup(handle);
      return;
    }
    // Drop the pointers into the finished exchange before another uses the handle.
    curl_easy_reset(handle);
    idle_handles_.push_back(handle);
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* self_ptr, void* known) {
    auto* self = static_cast<CurlMulti*>(self_ptr);
    if (what == CURL_POLL_REMOVE) {
      if (const auto it = self->sockets_.find(fd); it != self->sockets_.end()) {
        forget_socket(*it->second);
        self->sockets_.erase(it);
      }
      return 0;
    }
    std::shared_ptr<Socket>& socket = self->sockets_[fd];
    if (known == nullptr || !socket) {
      // A socket libcurl has not reported before. A record under the same number belongs to a
      // socket that was closed without a word; let it go.
      if (socket) forget_socket(*socket);
      socket = std::make_shared<Socket>(self->io_);
      boost::system::error_code ec;
      socket->fd.assign(fd, ec);
      if (ec) {
        self->sockets_.erase(fd);
        return -1;
      }
      curl_multi_assign(self->multi_, fd, socket.get());
    }
    socket->what = what;
    self->arm(fd, socket);
    return 0;
  }

  // The descriptor stays libcurl's to close.
  static void forget_socket(Socket& socket) {
    socket.gone = true;
    if (socket.fd.is_open()) socket.fd.release();
  }

  // libcurl moves its deadline after nearly every call, and clears it when no exchange is left.
  // A deadline of now runs once the call returns. Otherwise the timer's wait is kept whenever
  // it is due no later than the deadline (an early wake only looks again), and a cleared
  // deadline leaves it to lapse: moving or cancelling a wait costs a wake-up of another thread.
  static int on_timer(CURLM*, long timeout_ms, void* self_ptr) {
    auto* self = static_cast<CurlMulti*>(self_ptr);
    if (timeout_ms < 0) {
      self->deadline_.reset();
      return 0;
    }
    if (timeout_ms == 0) {
      self->deadline_.reset();
      self->due_.push_back({CURL_SOCKET_TIMEOUT, 0, nullptr});
      return 0;
    }
    const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    self->deadline_ = at;
    if (self->timer_ && (!self->timer_waiting_ || self->timer_->expiry() > at))
      self->wait_timer(at);
    return 0;
  }

  void wait_timer(std::chrono::steady_clock::time_point at) {
    timer_waiting_ = true;
    timer_->expires_at(at);
    timer_->async_wait(asio::bind_executor(strand_, [this](boost::system::error_code ec) {
      if (ec == asio::error::operation_aborted) return;  // moved earlier, or shutting down
      timer_waiting_ = false;
      if (!deadline_ || multi_ == nullptr) return;
      if (*deadline_ > std::chrono::steady_clock::now()) {
        wait_timer(*deadline_);
        return;
      }
      deadline_.reset();
      act(CURL_SOCKET_TIMEOUT, 0);
      run_due();
    }));
  }

  void arm(curl_socket_t fd, const std::shared_ptr<Socket>& socket) {
    if ((socket->what & CURL_POLL_IN) != 0 && !socket->reading) wait(fd, socket, true);
    if ((socket->what & CURL_POLL_OUT) != 0 && !socket->writing) wait(fd, socket, false);
  }

  void wait(curl_socket_t fd, const std::shared_ptr<Socket>& socket, bool read) {
    (read ? socket->reading : socket->writing) = true;
    const int events = read ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
    socket->fd.async_wait(
        read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
        asio::bind_executor(strand_,
                            [this, fd, socket, read, events](boost::system::error_code ec) {
                              (read ? socket->reading : socket->writing) = false;
                              if (ec) return;
                              on_ready({fd, events, socket});
                              run_due();
                            }));
    // The reactor reports a change of readiness, and one that came before this wait was queued
    // (the answer of a fast peer) would not be reported again: look once now, and act on it
    // once the call of libcurl that asked for the wait returned.
    pollfd p{fd, static_cast<short>(read ? POLLIN : POLLOUT), 0};
    if (::poll(&p, 1, 0) > 0) due_.push_back({fd, events, socket});
  }

  struct Due {
    curl_socket_t fd;
    int events;
    std::shared_ptr<Socket> socket;  // none for the timer
  };

  void on_ready(const Due& due) {
    const int wanted = due.events == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
    if (due.socket->gone || (due.socket->what & wanted) == 0) return;
    act(due.fd, due.events);
    if (!due.socket->gone) arm(due.fd, due.socket);
  }

  // What came due during calls of libcurl, each of which may bring more.
  void run_due() {
    while (!due_.empty() && multi_ != nullptr) {
      Due due = std::move(due_.front());
      due_.pop_front();
      if (due.socket) {
        on_ready(due);
      } else {
        act(CURL_SOCKET_TIMEOUT, 0);
      }
    }
  }

  void act(curl_socket_t fd, int events) {
    if (multi_ == nullptr) return;
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    int left = 0;
    std::vector<std::pair<std::unique_ptr<Transfer>, Result>> finished;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* handle = message->easy_handle;
      const CURLcode code = message->data.result;
      const auto it = transfers_.find(handle);
      if (it == transfers_.end()) continue;
      std::unique_ptr<Transfer> transfer = std::move(it->second);
      transfers_.erase(it);
      curl_multi_remove_handle(multi_, handle);
      Result result = transfer->exchange.outcome(handle, code);
      give_back(handle);
      finished.emplace_back(std::move(transfer), std::move(result));
    }
    // The callers may go on here, on this thread, and start their next exchange.
    for (auto& [transfer, result] : finished) transfer->done(std::move(result));
  }

  asio::io_context& io_;
  asio::strand<asio::io_context::executor_type> strand_;
  std::optional<asio::steady_timer> timer_;
  bool timer_waiting_ = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::deque<Due> due_;
  CURLM* multi_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> transfers_;
  std::vector<CURL*> idle_handles_;
};

}  // namespace

asio::awaitable<std::expected<ClientResponse, ClientFailure>> async_perform(ClientRequest request) {
  detail::global_init();
  auto executor = co_await asio::this_coro::executor;
  // The process's executors all belong to an io_context (see the header).
  CurlMulti& multi = asio::use_service<CurlMulti>(asio::query(executor, asio::execution::context));
  auto transfer = std::make_unique<Transfer>(std::move(request));
  auto initiation = [&multi, executor](auto handler, std::unique_ptr<Transfer> t) {
    auto work = asio::make_work_guard(executor);
    t->done = [handler = std::move(handler), executor, work = std::move(work)](Result r) mutable {
      // Resumes the caller here when this thread may run it, rather than waking another.
      asio::dispatch(executor, [handler = std::move(handler), r = std::move(r)]() mutable {
        std::move(handler)(std::move(r));
      });
      work.reset();
    };
    multi.start(std::move(t));
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      std::move(initiation), asio::use_awaitable, std::move(transfer));
}

}  // namespace http
