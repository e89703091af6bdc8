#include "host/accounts/bearer_auth.hpp"

#include "common/digest.hpp"

namespace host::bearer_auth {

std::string hash_secret(std::string_view secret) { return common::sha256_hex(secret); }

}  // namespace host::bearer_auth
