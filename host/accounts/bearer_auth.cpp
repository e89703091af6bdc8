/*
 * Extracts the secret from an Authorization value, tests the bytes of such a value, and hashes a
 * secret. The functions share no state and do not call each other, so a caller that wants the byte
 * test must make it besides parse_bearer.
 */
#include "host/accounts/bearer_auth.hpp"

#include "common/digest.hpp"
#include "common/text.hpp"

namespace host::bearer_auth {

std::expected<std::string, std::string> parse_bearer(std::optional<std::string_view> header) {
  const auto missing = [] { return std::unexpected(std::string("missing Authorization Bearer")); };
  if (!header) return missing();
  const std::string_view value = common::trim(*header);
  if (value.empty()) return missing();
  // The scheme ends at the first white-space character, which may be outside ASCII.
  std::size_t i = 0;
  std::size_t scheme_end = value.size();
  std::size_t rest_begin = value.size();
  while (i < value.size()) {
    const std::size_t at = i;
    // next_code_point moves i past the character it reads: "Bearer abc" gives scheme_end 6 and
    // rest_begin 7. Without white space both stay at the end, and the token comes out empty.
    if (common::is_white_space(common::next_code_point(value, i))) {
      scheme_end = at;
      rest_begin = i;
      break;
    }
  }
  if (common::ascii_lower(value.substr(0, scheme_end)) != "bearer") return missing();
  const std::string_view token = common::trim(value.substr(rest_begin));
  if (token.empty()) return missing();
  return std::string(token);
}

bool usable_authorization(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return true;
}

std::string hash_secret(std::string_view secret) { return common::sha256_hex(secret); }

}  // namespace host::bearer_auth
