// Decodes arbitrary bytes as one of the backend's answers other than a search (the first byte
// picks which: block lookup, catalog, vein survey, family shortlist, short link, deposits).
// Whatever decodes must encode and decode again to the same value, in both output styles; what
// does not decode must say why.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json/codec.hpp"
#include "sdk/wire/deposit.hpp"
#include "sdk/wire/library.hpp"
#include "sdk/wire/links.hpp"
#include "sdk/wire/query.hpp"
#include "sdk/wire/survey.hpp"

namespace {

template <class Answer>
void round_trip(std::string_view bytes) {
  const auto decoded = common::json::decode<Answer>(bytes);
  if (!decoded) {
    if (decoded.error().message().empty()) std::abort();
    return;
  }
  for (auto style : {common::json::Style::Compact, common::json::Style::Pretty}) {
    const std::string again = common::json::encode(*decoded, style);
    const auto redecoded = common::json::decode<Answer>(again);
    if (!redecoded || !(*redecoded == *decoded)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      round_trip<sdk::wire::BlockLookupResponse>(bytes);
      break;
    case 1:
      round_trip<sdk::wire::LibraryResponse>(bytes);
      break;
    case 2:
      round_trip<sdk::wire::VeinSurveyResponse>(bytes);
      break;
    case 3:
      round_trip<sdk::wire::FamilyShortlistResponse>(bytes);
      break;
    case 4:
      round_trip<sdk::wire::LinkRecord>(bytes);
      break;
    case 5:
      round_trip<sdk::wire::DepositPresignResponse>(bytes);
      break;
    case 6:
      round_trip<sdk::wire::DepositCompleteResponse>(bytes);
      break;
    default:
      round_trip<sdk::wire::DepositSubmitResponse>(bytes);
      break;
  }
  return 0;
}
