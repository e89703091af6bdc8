#pragma once

#include <string>
#include <string_view>

namespace host::bearer_auth {

// The token hash: 64 lower-case hexadecimal digits of the SHA-256 digest of the token's bytes.
// Token records are stored and found under it; the token itself is never kept.
std::string hash_secret(std::string_view secret);

}  // namespace host::bearer_auth
