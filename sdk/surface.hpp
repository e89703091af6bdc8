#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "sdk/wire/query.hpp"

namespace sdk {

// A search request for the query text: with the contour skipped the shortlist is ignored;
// otherwise its preferred, acceptable and excluded families steer the ranking (none given
// means no steering). Scopes, roles, weights and the cosine floor are left for the caller.
wire::QueryRequest search_request_with_preprocessing(std::string_view q, bool skip_family_contour,
                                                     std::optional<std::uint32_t> max_chain,
                                                     const wire::FamilyShortlistResponse* shortlist,
                                                     wire::Preprocessing preprocessing);

// The same with the question embedded as typed.
wire::QueryRequest search_request(std::string_view q, bool skip_family_contour,
                                  std::optional<std::uint32_t> max_chain,
                                  const wire::FamilyShortlistResponse* shortlist);

}  // namespace sdk
