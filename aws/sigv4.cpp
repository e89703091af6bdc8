#include "aws/sigv4.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "common/digest.hpp"
#include "common/text.hpp"
#include "common/time.hpp"

namespace aws::sigv4 {
namespace {

using Digest = std::array<std::uint8_t, 32>;

Digest hmac(std::string_view key, std::string_view data) { return common::hmac_sha256(key, data); }

std::string_view as_text(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// The key of one day, region and service: four HMACs that every request of that day would
// repeat. Each thread keeps the last one it derived.
Digest signing_key(const std::string& secret, std::string_view date, std::string_view region,
                   std::string_view service) {
  struct Derived {
    std::string secret, date, region, service;
    Digest key{};
  };
  thread_local Derived last;
  if (!last.date.empty() && last.date == date && last.region == region && last.service == service &&
      last.secret == secret)
    return last.key;
  const Digest k_date = hmac("AWS4" + secret, date);
  const Digest k_region = hmac(as_text(k_date), region);
  const Digest k_service = hmac(as_text(k_region), service);
  last = {secret, std::string(date), std::string(region), std::string(service),
          hmac(as_text(k_service), "aws4_request")};
  return last.key;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Headers that proxies and clients add or rewrite on the way: signing them would break the
// signature in transit.
bool is_unsignable(std::string_view lower_name) {
  static constexpr std::string_view kNever[] = {
      "authorization", "cache-control",     "connection", "expect",     "from",
      "keep-alive",    "max-forwards",      "pragma",     "referer",    "te",
      "trailer",       "transfer-encoding", "upgrade",    "user-agent", "x-amzn-trace-id"};
  if (std::find(std::begin(kNever), std::end(kNever), lower_name) != std::end(kNever)) return true;
  return lower_name.starts_with("proxy-") || lower_name.starts_with("sec-");
}

bool is_blank(char c) { return c == '\r' || c == '\n' || c == ' ' || c == '\t'; }

// Header values are signed with line breaks turned into blanks, runs of blanks and tabs
// folded to one blank, and one blank trimmed at either end. Whether `v` is already in that
// form, as nearly every value is.
bool is_canonical_value(std::string_view v) {
  if (v.empty()) return true;
  if (v.front() == ' ' || v.back() == ' ') return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == ' ') {
      if (is_blank(v[i + 1])) return false;  // not the last byte: that one is no blank
    } else if (is_blank(c)) {
      return false;
    }
  }
  return true;
}

// `v` in that form.
std::string canonical_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool in_space = false;
  for (char c : v) {
    if (is_blank(c)) {
      if (!in_space) out.push_back(' ');
      in_space = true;
    } else {
      out.push_back(c);
      in_space = false;
    }
  }
  if (!out.empty() && out.front() == ' ') out.erase(out.begin());
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Path segments "." and ".." are resolved and empty segments dropped before the path, already
// encoded once for the wire, is encoded a second time.
std::string canonical_path(std::string_view path) {
  if (path == "/") return std::string(path);  // every JSON-protocol request
  std::vector<std::string_view> segments;
  std::string_view rest = path;
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string normalized = path.starts_with('/') ? "/" : "";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) normalized += '/';
    normalized += segments[i];
  }
  if (!segments.empty() && path.ends_with('/')) normalized += '/';
  std::string out;
  for (std::size_t i = 0; i < normalized.size();) {
    const auto slash = normalized.find('/', i);
    out += uri_encode(std::string_view(normalized).substr(i, slash - i));
    if (slash == std::string::npos) break;
    out += '/';
    i = slash + 1;
  }
  return out;
}

std::vector<std::string> encoded_query_pairs(
    const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [k, v] : query) {
    if (common::ascii_lower(k) == "x-amz-signature") continue;
    encoded.emplace_back(uri_encode(k), uri_encode(v));
  }
  std::sort(encoded.begin(), encoded.end());
  std::vector<std::string> out;
  out.reserve(encoded.size());
  for (auto& [k, v] : encoded) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

std::string uri_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string query_string(const std::vector<std::pair<std::string, std::string>>& query) {
  std::string out;
  for (const auto& pair : encoded_query_pairs(query)) {
    if (!out.empty()) out += '&';
    out += pair;
  }
  return out;
}

namespace {

// The stamp of `unix_secs` in place of what `out` held.
void put_amz_date(std::string& out, std::int64_t unix_secs) {
  const common::CivilTime t = common::civil_from_unix(unix_secs);
  if (t.date.year < 0 || t.date.year > 9999) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%04lld%02u%02uT%02u%02u%02uZ",
                  static_cast<long long>(t.date.year), t.date.month, t.date.day, t.hour, t.minute,
                  t.second);
    out.assign(buf);
    return;
  }
  // Every request is stamped; setting the digits by hand costs a fraction of formatting them.
  out.assign(16, '0');
  const auto put = [&out](std::size_t at, unsigned width, unsigned value) {
    for (std::size_t i = at + width; i > at; value /= 10)
      out[--i] = static_cast<char>('0' + value % 10);
  };
  put(0, 4, static_cast<unsigned>(t.date.year));
  put(4, 2, t.date.month);
  put(6, 2, t.date.day);
  out[8] = 'T';
  put(9, 2, t.hour);
  put(11, 2, t.minute);
  put(13, 2, t.second);
  out[15] = 'Z';
}

// Fills `sig` for `request`, reusing the room its texts already have.
void compute_into(Signature& sig, const SignableRequest& request, const Credentials& credentials,
                  const Scope& scope, std::int64_t unix_secs) {
  put_amz_date(sig.amz_date, unix_secs);
  const std::string_view date = std::string_view(sig.amz_date).substr(0, 8);

  // Names are case-insensitive; repeated headers are signed as one comma-joined value, their
  // values in the order they came. A request carries a handful of headers, nearly always with
  // lower-case names and values already in canonical form: they are signed as they stand, and
  // only the others copied into their canonical form. The lists are kept per thread.
  thread_local std::vector<std::string> rewritten;
  thread_local std::vector<std::pair<std::string_view, std::string_view>> canonical;
  rewritten.clear();
  canonical.clear();
  // Room for every rewrite up front: the list never moves, so the views into it hold.
  if (rewritten.capacity() < 2 * request.headers.size())
    rewritten.reserve(2 * request.headers.size());
  for (const auto& [name, value] : request.headers) {
    std::string_view lower = name;
    if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
      lower = rewritten.emplace_back(common::ascii_lower(name));
    if (is_unsignable(lower)) continue;
    std::string_view signed_value = value;
    if (!is_canonical_value(value)) signed_value = rewritten.emplace_back(canonical_value(value));
    // Sorted as they come in (stably, for the order of repeated names): there are few.
    auto at = canonical.end();
    while (at != canonical.begin() && lower < std::prev(at)->first) --at;
    canonical.emplace(at, lower, signed_value);
  }

  std::string& request_text = sig.canonical_request;
  request_text.clear();
  sig.signed_headers.clear();
  request_text.append(request.method).push_back('\n');
  request_text.append(canonical_path(request.path)).push_back('\n');
  if (!request.query.empty()) request_text.append(query_string(request.query));
  request_text.push_back('\n');
  for (std::size_t i = 0; i < canonical.size(); ++i) {
    const auto& [name, value] = canonical[i];
    if (i > 0 && canonical[i - 1].first == name) {
      request_text.back() = ',';  // the line of the same name, continued
    } else {
      if (!sig.signed_headers.empty()) sig.signed_headers.push_back(';');
      sig.signed_headers.append(name);
      request_text.append(name).push_back(':');
    }
    request_text.append(value).push_back('\n');
  }
  request_text.push_back('\n');
  request_text.append(sig.signed_headers).push_back('\n');
  common::append_hex_lower(request_text, common::sha256(request.body));

  thread_local std::string credential_scope;
  credential_scope.clear();
  credential_scope.append(date).append("/").append(scope.region).append("/");
  credential_scope.append(scope.service).append("/aws4_request");

  sig.string_to_sign.clear();
  sig.string_to_sign.append("AWS4-HMAC-SHA256\n").append(sig.amz_date).push_back('\n');
  sig.string_to_sign.append(credential_scope).push_back('\n');
  common::append_hex_lower(sig.string_to_sign, common::sha256(request_text));

  const Digest k_signing =
      signing_key(credentials.secret_access_key, date, scope.region, scope.service);
  sig.signature.clear();
  common::append_hex_lower(sig.signature, hmac(as_text(k_signing), sig.string_to_sign));

  std::string& auth = sig.authorization;
  auth.clear();
  auth.append("AWS4-HMAC-SHA256 Credential=").append(credentials.access_key_id).push_back('/');
  auth.append(credential_scope).append(", SignedHeaders=").append(sig.signed_headers);
  auth.append(", Signature=").append(sig.signature);
}

}  // namespace

std::string amz_date(std::int64_t unix_secs) {
  std::string out;
  put_amz_date(out, unix_secs);
  return out;
}

Signature compute(const SignableRequest& request, const Credentials& credentials,
                  const Scope& scope, std::int64_t unix_secs) {
  Signature sig;
  compute_into(sig, request, credentials, scope, unix_secs);
  return sig;
}

void sign(SignableRequest& request, const Credentials& credentials, const Scope& scope,
          std::int64_t unix_secs) {
  // Drop any earlier signature (a retried request is signed anew).
  std::erase_if(request.headers, [](const auto& h) {
    return common::ascii_iequals(h.first, "authorization") ||
           common::ascii_iequals(h.first, "x-amz-date") ||
           common::ascii_iequals(h.first, "x-amz-security-token");
  });
  // The pieces of each thread's last signature are kept: their room serves the next.
  thread_local Signature sig;
  put_amz_date(sig.amz_date, unix_secs);
  request.headers.emplace_back("x-amz-date", sig.amz_date);
  if (!credentials.session_token.empty())
    request.headers.emplace_back("x-amz-security-token", credentials.session_token);
  compute_into(sig, request, credentials, scope, unix_secs);
  request.headers.emplace_back("authorization", sig.authorization);
}

}  // namespace aws::sigv4
