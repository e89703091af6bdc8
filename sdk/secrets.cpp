/*
 * Chooses which form of a secret to use, treating an empty string or empty binary the same as an
 * absent one.
 */
#include "sdk/secrets.hpp"

#include "common/text.hpp"

namespace sdk {

std::optional<std::string> parse_secret_value(const std::optional<std::string>& secret_string,
                                              const std::optional<std::string>& secret_binary) {
  if (secret_string && !secret_string->empty()) return *secret_string;
  if (secret_binary && !secret_binary->empty()) return common::utf8_lossy(*secret_binary);
  return std::nullopt;
}

}  // namespace sdk
