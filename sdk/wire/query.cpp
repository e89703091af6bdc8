#include "sdk/wire/query.hpp"

#include <algorithm>

namespace sdk::wire {

namespace {

bool listed(const std::vector<FamilyId>& list, unsigned family) {
  return std::find(list.begin(), list.end(), family) != list.end();
}

}  // namespace

float FamilyContourBuckets::max_weight_for_mask(FamilyMask mask) const {
  if (mask == 0) return 1.0f;
  float best = 0.0f;
  for (unsigned n = 0; n < 32; ++n) {
    if ((mask & (FamilyMask{1} << n)) == 0) continue;
    float weight = 1.0f;
    if (listed(preferred, n)) {
      weight = 1.0f;
    } else if (listed(acceptable, n)) {
      weight = 0.5f;
    } else if (listed(avoided, n)) {
      weight = 0.25f;
    }
    best = std::max(best, weight);
  }
  return best;
}

std::expected<QueryResponse, common::json::Error> decode_query_response(std::string_view bytes) {
  return common::json::decode<QueryResponse>(bytes);
}

std::expected<QueryResponse, common::json::Error> decode_query_response(const std::uint8_t* data,
                                                                        std::size_t size) {
  return decode_query_response(std::string_view(reinterpret_cast<const char*>(data), size));
}

}  // namespace sdk::wire
