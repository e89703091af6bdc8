// Authorization values come straight from clients: any bytes must give either the one refusal
// text or a token that is a trimmed, non-empty part of the value, and only a usable (visible
// ASCII) value may pass the gate's first check.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.hpp"
#include "host/accounts/bearer_auth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const bool usable = host::bearer_auth::usable_authorization(value);
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (usable && byte != '\t' && (byte < 0x20 || byte > 0x7e)) std::abort();
  }
  const auto token = host::bearer_auth::parse_bearer(value);
  if (!token) {
    if (token.error() != "missing Authorization Bearer") std::abort();
    return 0;
  }
  if (token->empty() || common::trim(*token) != *token) std::abort();
  if (value.find(*token) == std::string_view::npos) std::abort();
  if (common::ascii_lower(common::trim(value).substr(0, 6)) != "bearer") std::abort();
  if (host::bearer_auth::hash_secret(*token).size() != 64) std::abort();
  return 0;
}
