#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace host::bearer_auth {

// The token of an `Authorization` value "Bearer <token>": the scheme in any letter case, white
// space after it, and the rest trimmed (white space inside the token stays). Anything else,
// including no header, fails with the one text "missing Authorization Bearer".
std::expected<std::string, std::string> parse_bearer(std::optional<std::string_view> header);

// An Authorization value is used only when it is visible ASCII (tab allowed); a value with any
// other byte counts as absent, at the HTTP gate and in the tool layer alike.
bool usable_authorization(std::string_view value);

// The token hash: 64 lower-case hexadecimal digits of the SHA-256 digest of the token's bytes.
// Token records are stored and found under it; the token itself is never kept.
std::string hash_secret(std::string_view secret);

}  // namespace host::bearer_auth
