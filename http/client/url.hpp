#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// Parsed parts of an absolute http(s) URL.
struct Url {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets for IPv6
  std::optional<std::uint16_t> port;
  std::string path;                  // "/" when none
  std::optional<std::string> query;  // after "?", without it

  // host, with brackets for IPv6, and ":port" when one was given.
  std::string authority() const;
  // scheme, authority and path: the query is left out.
  std::string to_string() const;
};
// Refuses any scheme but http and https, user information, an empty host and a port outside
// 1-65535.
std::optional<Url> parse_url(std::string_view text);

}  // namespace http
