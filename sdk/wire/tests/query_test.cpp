/*
 * Pins the exact JSON text and the error messages of the request and response types for queries,
 * family shortlists and block lookups. The request is only encoded. Query and shortlist responses
 * go through tables, where check_cases decodes the input, compares the encoded text and decodes
 * that text again; the string constants supply the default text those tables expect. Malformed
 * bodies and oversized numbers are also decoded directly, where a test looks at single members or
 * only at the failure. The final test leaves JSON aside and checks how family lists turn a mask
 * into a weight.
 */
#include "sdk/wire/query.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "sdk/wire/tests/codec_cases.hpp"

namespace sdk::wire {
namespace {

using common::json::decode;
using common::json::encode;
using testing::check_cases;
using testing::CodecCase;

// Follows the `q` member and closes the object. Empty lists and a false flag are written out, but
// an unset chain cap, preprocessing mode, weight or cosine floor leaves no key at all, so a
// request must not start sending null for them.
constexpr std::string_view kDefaultRequestTail =
    R"("corpus_scopes":[],"corpus_roles":[],"skip_family_contour":false,"family_preferred":[],)"
    R"("family_acceptable":[],"family_avoided":[],"target_families":[]})";

TEST(QueryRequest, Encoding) {
  QueryRequest r;
  r.q = "abc";
  EXPECT_EQ(encode(r), R"({"q":"abc",)" + std::string(kDefaultRequestTail));

  // A chain cap of 0 is a value, not an absence.
  r.max_chain = 0;
  EXPECT_EQ(encode(r),
            R"({"q":"abc","corpus_scopes":[],"corpus_roles":[],"skip_family_contour":false,)"
            R"("family_preferred":[],"family_acceptable":[],"family_avoided":[],)"
            R"("target_families":[],"max_chain":0})");

  // Sets the optional members too. The comparison is on the whole text, so the order of the keys
  // is pinned along with their values.
  QueryRequest full;
  full.q = "q";
  full.corpus_scopes = {CorpusScope("default", "main")};
  full.corpus_roles = {"default"};
  full.skip_family_contour = true;
  full.family_preferred = {1, 255};
  full.family_acceptable = {2};
  full.family_avoided = {0};
  full.target_families = {8};
  // The largest 32-bit unsigned value has to come out digit for digit; passing through a signed
  // 32-bit type would turn it into -1.
  full.max_chain = 4294967295u;
  full.preprocessing = Preprocessing::Hyde;
  // Floats are written with the shortest digits that read back to the same float: 0.1f gives 0.1,
  // not 0.10000000149, and a whole value keeps its fraction, as in 1.0. The cosine floor of 0.0 is
  // set, so it is written.
  full.contour_weight_preferred = 1.0f;
  full.contour_weight_acceptable = 0.5f;
  full.contour_weight_avoided = 0.1f;
  full.min_cosine = 0.0f;
  EXPECT_EQ(encode(full),
            R"({"q":"q","corpus_scopes":[{"role":"default","department":"main"}],)"
            R"("corpus_roles":["default"],"skip_family_contour":true,"family_preferred":[1,255],)"
            R"("family_acceptable":[2],"family_avoided":[0],"target_families":[8],)"
            R"("max_chain":4294967295,"preprocessing":"hyde","contour_weight_preferred":1.0,)"
            R"("contour_weight_acceptable":0.5,"contour_weight_avoided":0.1,"min_cosine":0.0})");

  EXPECT_TRUE(is_direct_preprocessing(Preprocessing::Direct));
  EXPECT_FALSE(is_direct_preprocessing(Preprocessing::Hyde));
}

// What `{}` decodes to and encodes as. The text has to end in `null}`, because the table below
// cuts those characters off to put a debug object in their place.
constexpr std::string_view kEmptyResponse =
    R"({"query":"","display_query":"","pipeline":{"prefixes_loaded":0,"chunks_scanned":0,)"
    R"("chunks_after_mv6_filter":0,"corpus_version":""},"receipts":[],"search_debug":null})";

// The text of a debug object that is present but empty. It differs from a null `search_debug`:
// preprocessing falls back to `direct`, and the stage times appear as an object of nulls.
constexpr std::string_view kDefaultDebug =
    R"({"retrieval_mode":"","preprocessing":"direct","target_family_ids":[],)"
    R"("target_family_names":[],"excluded_family_ids":[],"excluded_family_names":[],)"
    R"("preferred_family_ids":[],"preferred_family_names":[],"acceptable_family_ids":[],)"
    R"("acceptable_family_names":[],"primary_qid_stem":"","neighbor_qid_stems":[],)"
    R"("qid_probes":[],"stage_ms":{"embed":null,"family_shortlist":null,"retrieval":null},)"
    R"("request_id":"","min_cosine":0.0,"hits_dropped_below_min_cosine":0,)"
    R"("contour_weight_preferred":0.0,"contour_weight_acceptable":0.0,)"
    R"("contour_weight_avoided":0.0,"shortlist_prompt_version":"","query_family_mask":0})";

TEST(QueryResponse, Table) {
  // `null}` is five characters, so the cut leaves the text ending in `"search_debug":`, ready for
  // the object and a new closing brace.
  const std::string with_debug = std::string(kEmptyResponse.substr(0, kEmptyResponse.size() - 5)) +
                                 std::string(kDefaultDebug) + "}";
  const std::string full_debug =
      R"({"retrieval_mode":"contour","preprocessing":"hyde","target_family_ids":[1],)"
      R"("target_family_names":["law"],"excluded_family_ids":[8],)"
      R"("excluded_family_names":["apocalypse"],"preferred_family_ids":[1,2],)"
      R"("preferred_family_names":["law","history"],"acceptable_family_ids":[3],)"
      R"("acceptable_family_names":["wisdom"],"primary_qid_stem":"ab",)"
      R"("neighbor_qid_stems":["ac","ad"],"qid_probes":[{"stem":"ab","volume_resolved":true,)"
      R"("chunks_scanned":40}],"stage_ms":{"embed":1,"family_shortlist":null,"retrieval":3},)"
      R"("request_id":"req","min_cosine":0.35,"hits_dropped_below_min_cosine":2,)"
      R"("contour_weight_preferred":1.0,"contour_weight_acceptable":0.5,)"
      R"("contour_weight_avoided":0.25,"shortlist_prompt_version":"v1",)"
      R"("query_family_mask":6})";
  // This text serves as both input and expected output, so its keys must stand in the order the
  // encoder uses. The scanned count is the u64 maximum, which a detour through double would round.
  const std::string full =
      R"({"query":"light","display_query":"Light","pipeline":{"prefixes_loaded":1,)"
      R"("chunks_scanned":18446744073709551615,"chunks_after_mv6_filter":2,)"
      R"("corpus_version":"kjv-1"},"receipts":[],"search_debug":)" +
      full_debug + "}";
  // Unknown keys are skipped whatever they hold, and null is accepted for `search_debug` but
  // refused for `pipeline` and `receipts`. A repeated key fails even when both values agree.
  // Messages carry the path to the bad value with array indexes counted from zero, so the second
  // receipt is `receipts[1]`. The same key can have different widths: `chunks_scanned` is u64 in
  // the pipeline but u32 in a probe.
  const CodecCase cases[] = {
      {"{}", kEmptyResponse},
      {R"({"search_debug":null,"receipts":[],"extra":{"deep":[[[]]]}})", kEmptyResponse},
      {R"({"search_debug":{}})", with_debug},
      {full, full},
      {R"({"receipts":[{"id":"a"},{"quote":"no id"}]})", "", "receipts[1]: missing key `id`"},
      {R"({"receipts":[{"id":"a","forensics":{"block_mv6_family_mask":4294967296}}]})", "",
       "receipts[0].forensics.block_mv6_family_mask: 4294967296 is out of range for u32"},
      {R"({"search_debug":{"preferred_family_ids":[1,256]}})", "",
       "search_debug.preferred_family_ids[1]: 256 is out of range for u8"},
      {R"({"search_debug":{"preprocessing":"HyDE"}})", "",
       "search_debug.preprocessing: unknown value `HyDE`, expected one of `direct`, `hyde`"},
      {R"({"search_debug":{"stage_ms":{"embed":-5}}})", "",
       "search_debug.stage_ms.embed: -5 is out of range for u64"},
      {R"({"search_debug":{"qid_probes":[{"chunks_scanned":4294967296}]}})", "",
       "search_debug.qid_probes[0].chunks_scanned: 4294967296 is out of range for u32"},
      {R"({"pipeline":null})", "", "pipeline: expected object, found null"},
      {R"({"receipts":null})", "", "receipts: expected array, found null"},
      {R"({"receipts":{}})", "", "receipts: expected array, found object"},
      {R"({"query":"a","query":"b"})", "", "duplicate key `query`"},
      {R"({"pipeline":{"corpus_version":"a","corpus_version":"a"}})", "",
       "pipeline: duplicate key `corpus_version`"},
  };
  check_cases<QueryResponse>(cases);
}

// Asks only that each body is refused with some message; the wording is left open here, unlike in
// the tables.
TEST(QueryResponse, HostileBodiesFailCleanly) {
  // The brackets balance and `sentences` takes arrays, so the depth of 3000 is the one reason for
  // this body to fail.
  const std::string deep = R"({"receipts":[{"id":"a","forensics":{"sentences":[)" +
                           std::string(3000, '[') + std::string(3000, ']') + "]}}]}";
  // A 1 and 40 zeros make a well-formed number, but one far beyond the u64 that `chunks_scanned`
  // holds.
  const std::string huge_number =
      R"({"pipeline":{"chunks_scanned":1)" + std::string(40, '0') + "}}";
  const std::string truncated = R"({"query":"x","receipts":[{"id":"a","quote":"In the beg)";
  // 0xC3 opens a two-byte UTF-8 sequence, and 0x28 is a plain `(` rather than a continuation byte.
  const std::string bad_utf8 = "{\"query\":\"\xC3\x28\"}";
  // The NUL is appended as a char because a literal converted through a C string would end there.
  // JSON does not allow a raw control character inside a string.
  const std::string nul_in_text = std::string(R"({"query":"a)") + '\0' + R"("})";
  // The views keep the full length of the strings above, embedded NUL included, and those strings
  // must outlive the loop. The last two entries also stop before their closing brace; a complete
  // body with a lone surrogate does decode, as a later test shows.
  const std::string_view inputs[] = {"",
                                     "   ",
                                     "null",
                                     "[]",
                                     "\"x\"",
                                     "{",
                                     "{}}",
                                     deep,
                                     huge_number,
                                     truncated,
                                     bad_utf8,
                                     nul_in_text,
                                     R"({"query":"\ud800)",
                                     R"({"query":1e400)"};
  for (const std::string_view input : inputs) {
    // The cut keeps thousands of brackets out of a failure report.
    SCOPED_TRACE(std::string(input.substr(0, 60)));
    const auto r = decode_query_response(input);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message().empty());
  }
  // The overload for raw bytes takes its length from the caller, so 2 covers the braces without
  // the literal's terminating NUL.
  const auto r = decode_query_response(reinterpret_cast<const std::uint8_t*>("{}"), 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(encode(*r), kEmptyResponse);
  // A null pointer with length zero is refused just as empty text is.
  EXPECT_FALSE(decode_query_response(nullptr, 0));
}

// Numbers beyond 64 bits or the double range are valid JSON: an answer carrying them decodes,
// wherever they stand, and a field that cannot hold one names it.
TEST(QueryResponse, NumbersBeyondSixtyFourBits) {
  // Places the wide numbers under unknown keys, in scores and inside sentences. Two sit just past
  // a limit: 18446744073709551616 is the u64 maximum plus one, and -9223372036854775809 is the i64
  // minimum minus one.
  const std::string answer =
      R"({"query":"light","unknown":100000000000000000000,"receipts":[{"id":"a","score":1e400,)"
      R"("rank":-1e400,"forensics":{"sentences":[{"ref":"1:1","chars":100000000000000000000},)"
      R"(-1E+400],"extra":[18446744073709551616]}},{"id":"b","score":100000000000000000000}],)"
      R"("search_debug":{"stage_ms":{"embed":1,"unknown":-9223372036854775809}}})";
  const auto r = decode_query_response(answer);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->receipts.size(), 2u);
  EXPECT_EQ(r->query, "light");
  // A score beyond the float range is clamped to the largest float instead of becoming infinity,
  // which JSON cannot express. The second score, 1e20, is within range and is simply converted.
  EXPECT_EQ(r->receipts[0].score, std::numeric_limits<float>::max());
  EXPECT_EQ(r->receipts[1].score, 1e20f);
  const auto& sentences = r->receipts[0].forensics.sentences;
  ASSERT_EQ(sentences.size(), 2u);
  // Sentences keep such numbers as text, so no digit is lost and even the capital E and plus sign
  // of `-1E+400` remain.
  EXPECT_EQ(sentences[0].text, R"({"ref":"1:1","chars":100000000000000000000})");
  EXPECT_EQ(sentences[1].text, "-1E+400");
  ASSERT_TRUE(r->search_debug);
  EXPECT_EQ(r->search_debug->stage_ms.embed, 1u);
  const std::string text = encode(*r);
  EXPECT_NE(text.find(R"("score":3.4028235e38)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("sentences":[{"ref":"1:1","chars":100000000000000000000},-1E+400])"),
            std::string::npos)
      << text;
  // Compares the whole results, so this fails if the encoded text no longer decodes or if any
  // compared member shifts. The clamped score must therefore be stable on a second pass.
  EXPECT_EQ(decode_query_response(text), r);

  // The field's type decides the message. An integer too large for u64 is out of range, `-1e400`
  // counts as fractional because of its exponent, and a huge integer in a string field is still
  // reported as an integer.
  const CodecCase errors[] = {
      {R"({"pipeline":{"chunks_scanned":100000000000000000000}})", "",
       "pipeline.chunks_scanned: 100000000000000000000 is out of range for u64"},
      {R"({"receipts":[{"id":"a","page":-1e400}]})", "",
       "receipts[0].page: expected u16, found a fractional number"},
      {R"({"receipts":[{"id":100000000000000000000}]})", "",
       "receipts[0].id: expected string, found integer"},
  };
  check_cases<QueryResponse>(errors);
}

// An escaped lone surrogate reads as U+FFFD: skipped with an unknown key, kept in a text field.
TEST(QueryResponse, LoneSurrogatesReadAsReplacementCharacter) {
  const auto r = decode_query_response(
      R"({"\ud800":"\udc00","query":"a\ud800","receipts":[{"id":"x","note":"\udfff"}]})");
  ASSERT_TRUE(r) << r.error().message();
  // EF BF BD is U+FFFD in UTF-8.
  EXPECT_EQ(r->query, "a\xEF\xBF\xBD");
  ASSERT_EQ(r->receipts.size(), 1u);
  EXPECT_EQ(r->receipts[0].id, "x");
}

// Here `stage_ms` is a single nullable number, not the object of stage times found in the query's
// debug data. Family ids must be written as integers: 1.0 is refused although its value is whole.
TEST(FamilyShortlistResponse, Table) {
  const std::string defaults =
      R"({"query":"","expected_family_ids":[],"expected_family_names":[],)"
      R"("excluded_family_ids":[],"excluded_family_names":[],"preferred_family_ids":[],)"
      R"("preferred_family_names":[],"acceptable_family_ids":[],"acceptable_family_names":[],)"
      R"("stage_ms":null,"shortlist_prompt_version":""})";
  const std::string full =
      R"({"query":"q","expected_family_ids":[1,3],"expected_family_names":["law","wisdom"],)"
      R"("excluded_family_ids":[0,255],"excluded_family_names":["x","y"],)"
      R"("preferred_family_ids":[1],"preferred_family_names":["law"],)"
      R"("acceptable_family_ids":[3],"acceptable_family_names":["wisdom"],)"
      R"("stage_ms":18446744073709551615,"shortlist_prompt_version":"v"})";
  const CodecCase cases[] = {
      {"{}", defaults},
      {R"({"stage_ms":null,"model":"ignored"})", defaults},
      {full, full},
      {R"({"expected_family_ids":[256]})", "",
       "expected_family_ids[0]: 256 is out of range for u8"},
      {R"({"excluded_family_ids":[1.0]})", "",
       "excluded_family_ids[0]: expected u8, found a fractional number"},
      {R"({"preferred_family_names":[null]})", "",
       "preferred_family_names[0]: expected string, found null"},
      {R"({"acceptable_family_ids":null})", "",
       "acceptable_family_ids: expected array, found null"},
  };
  check_cases<FamilyShortlistResponse>(cases);
  // A default-constructed response must match a decoded `{}`, so the member defaults and the
  // decoder's handling of absent keys cannot drift apart.
  EXPECT_EQ(encode(FamilyShortlistResponse{}), defaults);
}

TEST(BlockLookupResponse, Table) {
  const auto r = decode<BlockLookupResponse>(R"({"results":[{"id":"a"},{"id":"b"}],"n":2})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->results.size(), 2u);
  EXPECT_EQ(r->results[1].id, "b");
  EXPECT_TRUE(decode<BlockLookupResponse>("{}")->results.empty());
  // Wide numbers under the unknown keys `x` and `n` are skipped, while the known score is clamped.
  const auto wide = decode<BlockLookupResponse>(
      R"({"results":[{"id":"a","score":1e400,"x":100000000000000000000}],"n":-1e400})");
  ASSERT_TRUE(wide) << wide.error().message();
  ASSERT_EQ(wide->results.size(), 1u);
  EXPECT_EQ(wide->results[0].score, std::numeric_limits<float>::max());
  // One result without an id fails the entire decode; the good one before it is not returned.
  const auto bad = decode<BlockLookupResponse>(R"({"results":[{"id":"a"},{}]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "results[1]: missing key `id`");
}

TEST(FamilyContourBuckets, MaxWeightForMask) {
  const FamilyContourBuckets b{{5, 9}, {2, 9}, {3, 2, 31}};
  struct Case {
    FamilyMask mask;
    float weight;
  } cases[] = {
      {0, 1.0f},                      // empty mask
      {1u << 3, 0.25f},               // only an avoided family
      {(1u << 3) | (1u << 7), 1.0f},  // avoided plus a family on no list
      {1u << 2, 0.5f},                // acceptable comes before avoided
      {1u << 9, 1.0f},                // preferred comes before acceptable
      {(1u << 2) | (1u << 3), 0.5f},  // the best weight wins
      {(1u << 2) | (1u << 5), 1.0f},  //
      {1u << 31, 0.25f},              // the top bit counts
      {1u << 0, 1.0f},                // family 0 on no list
      {0xFFFFFFFFu, 1.0f},            //
  };
  for (const auto& c : cases) EXPECT_EQ(b.max_weight_for_mask(c.mask), c.weight) << c.mask;

  // Without lists nothing is held back, so an empty mask and an unlisted family both give full
  // weight.
  const FamilyContourBuckets empty;
  EXPECT_EQ(empty.max_weight_for_mask(0), 1.0f);
  EXPECT_EQ(empty.max_weight_for_mask(1u << 4), 1.0f);
}

}  // namespace
}  // namespace sdk::wire
