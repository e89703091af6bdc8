#include "sdk/surface.hpp"

#include <gtest/gtest.h>

#include "common/json/codec.hpp"

namespace sdk {
namespace {

using common::json::encode;

wire::FamilyShortlistResponse shortlist() {
  wire::FamilyShortlistResponse s;
  s.query = "q";
  s.expected_family_ids = {1, 2, 3};
  s.expected_family_names = {"law", "history", "wisdom"};
  s.preferred_family_ids = {1};
  s.acceptable_family_ids = {2};
  s.excluded_family_ids = {7, 8};
  s.stage_ms = 12;
  s.shortlist_prompt_version = "v";
  return s;
}

TEST(SearchRequest, Builders) {
  const auto s = shortlist();
  const std::string tail_empty =
      R"("family_preferred":[],"family_acceptable":[],"family_avoided":[],"target_families":[])";
  struct Case {
    wire::QueryRequest request;
    std::string encoded;
  } cases[] = {
      // The contour is skipped: a given shortlist is not read.
      {search_request("light", true, std::nullopt, &s),
       R"({"q":"light","corpus_scopes":[],"corpus_roles":[],"skip_family_contour":true,)" +
           tail_empty + "}"},
      {search_request_with_preprocessing("light", true, 0, &s, wire::Preprocessing::Hyde),
       R"({"q":"light","corpus_scopes":[],"corpus_roles":[],"skip_family_contour":true,)" +
           tail_empty + R"(,"max_chain":0,"preprocessing":"hyde"})"},
      // Contour: preferred, acceptable and excluded families steer; expected ones do not.
      {search_request(" light ", false, 3, &s),
       R"({"q":" light ","corpus_scopes":[],"corpus_roles":[],"skip_family_contour":false,)"
       R"("family_preferred":[1],"family_acceptable":[2],"family_avoided":[7,8],)"
       R"("target_families":[],"max_chain":3})"},
      // Contour without a shortlist: nothing steers.
      {search_request("", false, std::nullopt, nullptr),
       R"({"q":"","corpus_scopes":[],"corpus_roles":[],"skip_family_contour":false,)" + tail_empty +
           "}"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.request), c.encoded);

  const auto contour = search_request("x", false, std::nullopt, &s);
  EXPECT_EQ(contour.preprocessing, wire::Preprocessing::Direct);
  EXPECT_FALSE(contour.contour_weight_preferred || contour.min_cosine);
}

}  // namespace
}  // namespace sdk
