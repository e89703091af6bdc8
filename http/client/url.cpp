/*
 * Splits an absolute http or https URL into its parts and joins them again. Parsing cuts off the
 * scheme first, then separates the authority from path, query and fragment, and finally splits
 * host and port; the first part that breaks a rule ends it with nullopt.
 */
#include "http/client/url.hpp"

#include "common/text.hpp"

namespace http {

std::string Url::authority() const {
  // parse_url stores IPv6 hosts without brackets; a colon in the host brings them back, so that
  // ":port" cannot run into the address.
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string Url::to_string() const { return scheme + "://" + authority() + path; }

std::optional<Url> parse_url(std::string_view text) {
  Url url;
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  url.scheme = common::ascii_lower(text.substr(0, sep));
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  const auto path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  std::string_view path =
      path_at == std::string_view::npos ? std::string_view{} : rest.substr(path_at);
  // The fragment is cut first, so a "?" inside it is not taken for a query.
  path = path.substr(0, path.find('#'));
  if (const auto q = path.find('?'); q != std::string_view::npos) {
    url.query = std::string(path.substr(q + 1));
    path = path.substr(0, q);
  }
  url.path = path.empty() ? "/" : std::string(path);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    url.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (url.host.empty()) return std::nullopt;
  if (!port_text.empty()) {
    const auto port = common::parse_u32(port_text);
    if (!port || *port == 0 || *port > 65535 || port_text.front() == '+') return std::nullopt;
    url.port = static_cast<std::uint16_t>(*port);
  }
  return url;
}

}  // namespace http
