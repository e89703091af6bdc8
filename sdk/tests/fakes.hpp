#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "sdk/client.hpp"

namespace sdk::testing {

// The two ways a request cycle is run: on the calling thread, or awaited.
enum class Way { Blocking, Awaited };

inline const char* way_name(Way way) { return way == Way::Blocking ? "blocking" : "awaited"; }

// The cycle's answer to one request, the awaited way on an io_context of its own, run until it
// runs out of work.
inline RequestCycle::Answer send_by(Way way, const RequestCycle& cycle, std::string method,
                                    std::string path, std::string body) {
  if (way == Way::Blocking) return cycle.send(method, path, body);
  boost::asio::io_context io;
  std::optional<RequestCycle::Answer> out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto sending = cycle.async_send(std::move(method), std::move(path), std::move(body));
        out = co_await std::move(sending);
      },
      boost::asio::detached);
  io.run();
  if (!out) return std::unexpected(ClientError::transport("the awaited send never finished"));
  return std::move(*out);
}

// Answers from a script and keeps every request it was handed.
class FakeTransport final : public Transport {
 public:
  void push(std::uint16_t status, std::string body) {
    std::lock_guard l(m_);
    script_.push_back(HttpResponse{status, {}, std::move(body)});
  }
  std::expected<HttpResponse, TransportError> send(const HttpRequest& request) const override {
    std::lock_guard l(m_);
    requests_.push_back(request);
    if (script_.empty()) return std::unexpected(TransportError{"no scripted answer", false});
    HttpResponse r = std::move(script_.front());
    script_.pop_front();
    return r;
  }
  std::vector<HttpRequest> requests() const {
    std::lock_guard l(m_);
    return requests_;
  }

 private:
  mutable std::mutex m_;
  mutable std::deque<HttpResponse> script_;
  mutable std::vector<HttpRequest> requests_;
};

// Signs with a readable header naming what it signed.
class EchoSigner final : public Signer {
 public:
  std::expected<std::string, SignError> authorize(std::string_view tenant, std::string_view method,
                                                  std::string_view path,
                                                  std::string_view) const override {
    return "signed " + std::string(tenant) + " " + std::string(method) + " " + std::string(path);
  }
};

}  // namespace sdk::testing
