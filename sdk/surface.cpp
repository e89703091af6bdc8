/*
 * Builds query requests from the search text and, unless the contour is skipped, copies a family
 * shortlist into them. The shorter function delegates to the fuller one with `Direct`
 * preprocessing, so the field mapping lives in one place.
 */
#include "sdk/surface.hpp"

#include <string>

namespace sdk {

wire::QueryRequest search_request_with_preprocessing(std::string_view q, bool skip_family_contour,
                                                     std::optional<std::uint32_t> max_chain,
                                                     const wire::FamilyShortlistResponse* shortlist,
                                                     wire::Preprocessing preprocessing) {
  wire::QueryRequest out;
  out.q = std::string(q);
  out.skip_family_contour = skip_family_contour;
  out.max_chain = max_chain;
  out.preprocessing = preprocessing;
  // Must come before the shortlist is read, since the pointer may be null. On this path the three
  // family fields keep the defaults of `QueryRequest`.
  if (skip_family_contour || shortlist == nullptr) return out;
  // The expected families are the service's own guess and stay out of the request.
  out.family_preferred = shortlist->preferred_family_ids;
  out.family_acceptable = shortlist->acceptable_family_ids;
  // The names differ on the two sides: what the shortlist excludes, the request calls avoided.
  out.family_avoided = shortlist->excluded_family_ids;
  return out;
}

wire::QueryRequest search_request(std::string_view q, bool skip_family_contour,
                                  std::optional<std::uint32_t> max_chain,
                                  const wire::FamilyShortlistResponse* shortlist) {
  return search_request_with_preprocessing(q, skip_family_contour, max_chain, shortlist,
                                           wire::Preprocessing::Direct);
}

}  // namespace sdk
