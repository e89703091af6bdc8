#pragma once

#include <optional>
#include <string>

namespace sdk {

// The text of a secret as the service returned it: the string when present and not empty,
// else the binary decoded as UTF-8 with replacement, else nothing.
std::optional<std::string> parse_secret_value(const std::optional<std::string>& secret_string,
                                              const std::optional<std::string>& secret_binary);

}  // namespace sdk
