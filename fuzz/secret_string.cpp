// Signing-secret texts come from an outside store: any bytes must yield either an error or a
// list of 64-digit lower-case keys.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.hpp"
#include "sdk/signing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto keys = sdk::parse_signing_keys_from_secret_string(text);
  if (!keys) return 0;
  if (keys->empty()) std::abort();
  for (const auto& k : *keys) {
    if (!common::is_hex_digits(k, 64) || common::ascii_lower(k) != k) std::abort();
  }
  return 0;
}
