#include "http/server/message.hpp"

#include <algorithm>

namespace http {

bool same_name(std::string_view a, std::string_view b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(static_cast<unsigned char>(x)) == lower(static_cast<unsigned char>(y));
         });
}

namespace {

std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name) {
  for (const auto& h : headers)
    if (same_name(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  return find_header(headers, name);
}

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::with_body(unsigned status, std::string content_type, std::string body) {
  Response r;
  r.status = status;
  r.headers.push_back(Header{"Content-Type", std::move(content_type)});
  r.body = std::move(body);
  return r;
}

Response& Response::set(std::string name, std::string value) {
  for (auto& h : headers) {
    if (same_name(h.name, name)) {
      h.value = std::move(value);
      return *this;
    }
  }
  headers.push_back(Header{std::move(name), std::move(value)});
  return *this;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  return find_header(headers, name);
}

}  // namespace http
