/*
 * Looks headers up by name for requests and responses alike, and builds responses. Lookups scan
 * the list in order and return a view into the first match's stored value, so a result is usable
 * only while that header list stays alive and unchanged.
 */
#include "http/server/message.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace http {
namespace {

std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name) {
  for (const auto& h : headers) {
    if (same_name(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

}  // namespace

bool same_name(std::string_view a, std::string_view b) { return common::ascii_iequals(a, b); }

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
  // Erasing first leaves a single header of this name: setting "allow" drops every "Allow". Done
  // after the push it would drop the new header too.
  std::erase_if(headers, [&](const Header& h) { return same_name(h.name, name); });
  headers.push_back(Header{std::move(name), std::move(value)});
  return *this;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  return find_header(headers, name);
}

}  // namespace http
