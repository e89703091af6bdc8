// Decodes arbitrary bytes as a search answer; whatever decodes must encode and decode again to
// the same value, in both output styles.
#include <cstdint>
#include <cstdlib>

#include "common/json/codec.hpp"
#include "sdk/wire/query.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto decoded = sdk::wire::decode_query_response(data, size);
  if (!decoded) {
    if (decoded.error().message().empty()) std::abort();
    return 0;
  }
  for (auto style : {common::json::Style::Compact, common::json::Style::Pretty}) {
    const std::string again = common::json::encode(*decoded, style);
    const auto redecoded = sdk::wire::decode_query_response(again);
    if (!redecoded || !(*redecoded == *decoded)) std::abort();
  }
  return 0;
}
