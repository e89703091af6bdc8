#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/client.hpp"

namespace sdk::testing {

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
