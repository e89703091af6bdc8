#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aws/credentials.hpp"
#include "http/client/curl_client.hpp"

namespace aws::sigv4 {

// One request as it will be sent: `path` exactly as on the wire (already percent-encoded),
// `query` as decoded name/value pairs, `headers` including `host`.
struct SignableRequest {
  std::string method;
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> query;
  http::Headers headers;
  std::string body;
};

struct Scope {
  std::string region;
  std::string service;
};

// The pieces of one signature, kept apart so that tests can look at each step.
struct Signature {
  std::string amz_date;  // 20150830T123600Z
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;
  std::string signature;  // 64 lower-case hex digits
  std::string authorization;
};

// The percent-encoding of the canonical forms: every byte outside A-Z a-z 0-9 - _ . ~ as %XY.
std::string uri_encode(std::string_view s);
// The query string as sent: the same encoding and order as the canonical query.
std::string query_string(const std::vector<std::pair<std::string, std::string>>& query);
// "YYYYMMDDTHHMMSSZ" of a Unix time.
std::string amz_date(std::int64_t unix_secs);

Signature compute(const SignableRequest& request, const Credentials& credentials,
                  const Scope& scope, std::int64_t unix_secs);

// Adds `x-amz-date`, `x-amz-security-token` (with a session token) and `authorization` to the
// request's headers.
void sign(SignableRequest& request, const Credentials& credentials, const Scope& scope,
          std::int64_t unix_secs);

}  // namespace aws::sigv4
