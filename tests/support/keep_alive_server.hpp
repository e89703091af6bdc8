#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "common/text.hpp"

namespace test_support {

// A loopback HTTP/1.1 server that keeps connections open and follows a script, one step per
// request: answer it, answer 503, read it and close the connection without a word, or hold the
// answer until `release` (or for ever, if never released).
class KeepAliveServer {
  using tcp = boost::asio::ip::tcp;

 public:
  enum class Step { Answer, Close, Busy, Hold };

  KeepAliveServer() : acceptor_(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~KeepAliveServer() {
    stop_ = true;
    release();
    boost::system::error_code ec;
    {
      // Wake the blocking accept.
      tcp::socket s(io_);
      s.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port_), ec);
    }
    thread_.join();
    // The client may still keep a connection: end it so its reader wakes.
    for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
    for (auto& t : connections_) t.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void script(std::deque<Step> steps) {
    std::lock_guard l(m_);
    steps_ = std::move(steps);
  }
  // Lets every held answer go, and the answers held from now on.
  void release() {
    std::lock_guard l(m_);
    released_ = true;
    cv_.notify_all();
  }
  // Every request read, as (connection number from 1, raw bytes).
  std::vector<std::pair<int, std::string>> seen() {
    std::lock_guard l(m_);
    return seen_;
  }

 private:
  void accept_loop() {
    int number = 0;
    while (!stop_) {
      auto sock = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*sock, ec);
      if (ec || stop_) return;
      sockets_.push_back(sock);
      connections_.emplace_back([this, sock, n = ++number] { serve(*sock, n); });
    }
  }
  void serve(tcp::socket& sock, int number) {
    boost::system::error_code ec;
    boost::asio::streambuf buf;
    while (!stop_) {
      const std::size_t head = boost::asio::read_until(sock, buf, "\r\n\r\n", ec);
      if (ec) return;
      std::string data(boost::asio::buffers_begin(buf.data()),
                       boost::asio::buffers_end(buf.data()));
      std::size_t length = 0;
      const auto cl = common::ascii_lower(data.substr(0, head)).find("content-length:");
      if (cl != std::string::npos) length = std::strtoul(data.c_str() + cl + 15, nullptr, 10);
      if (buf.size() < head + length)
        boost::asio::read(sock, buf, boost::asio::transfer_exactly(head + length - buf.size()), ec);
      if (ec) return;
      std::string request(
          boost::asio::buffers_begin(buf.data()),
          boost::asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(head + length));
      buf.consume(head + length);
      Step step = Step::Answer;
      {
        std::lock_guard l(m_);
        seen_.emplace_back(number, std::move(request));
        if (!steps_.empty()) {
          step = steps_.front();
          steps_.pop_front();
        }
      }
      if (step == Step::Hold) {
        std::unique_lock l(m_);
        cv_.wait(l, [this] { return released_; });
        if (stop_) return;
      }
      if (step == Step::Close) {
        ::shutdown(sock.native_handle(), SHUT_RDWR);
        return;
      }
      const std::string answer =
          step == Step::Busy
              ? "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy"
              : "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
      boost::asio::write(sock, boost::asio::buffer(answer), ec);
      if (ec) return;
    }
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = acceptor_.local_endpoint().port();
  std::thread thread_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> connections_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
  std::deque<Step> steps_;
  std::vector<std::pair<int, std::string>> seen_;
};

}  // namespace test_support
