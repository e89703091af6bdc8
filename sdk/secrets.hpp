#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sdk {

// The text of a secret as the service returned it: the string when present and not empty,
// else the binary decoded as UTF-8 with replacement, else nothing.
std::optional<std::string> parse_secret_value(const std::optional<std::string>& secret_string,
                                              const std::optional<std::string>& secret_binary);

// The signing secret's text, or nothing when there is none or it cannot be fetched.
std::optional<std::string> fetch_signing_secret(const std::string& secret_id);

}  // namespace sdk
