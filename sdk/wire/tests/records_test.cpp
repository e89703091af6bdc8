// Catalog, survey, deposit, verification, link and scope records.
#include <gtest/gtest.h>

#include "sdk/wire/deposit.hpp"
#include "sdk/wire/library.hpp"
#include "sdk/wire/links.hpp"
#include "sdk/wire/scope.hpp"
#include "sdk/wire/survey.hpp"
#include "sdk/wire/tests/codec_cases.hpp"
#include "sdk/wire/verification.hpp"

namespace sdk::wire {
namespace {

using common::json::decode;
using common::json::encode;
using testing::check_cases;
using testing::CodecCase;

// The encoding expected for a book decoded from its title alone. Members the input leaves out come
// back as null instead of being dropped, in the encoder's own order. The adjacent literals join
// into one string without spaces between members.
constexpr std::string_view kTitleOnlyBook =
    R"({"title":"T","author":null,"edition":null,"kind":null,"translation":null,)"
    R"("purchase_url":null,"purchase_label":null,"stored_object_url":null,)"
    R"("distribution_model":null,"license_note":null,"sample_pages":null,"sample_words":null,)"
    R"("sample_chunks":null,"sample_clipboard_percent_90d":null,"total_chars":null,)"
    R"("source_basename":null,"page_offset_elected":null,"page_display_offset":null,)"
    R"("publication_year":null,"page_count":null,"book_id":null,"content_hash":null})";

// Each row holds the input JSON and the text expected once it has been decoded and encoded again.
// Rows that must fail leave the second text empty and give the error as a third, led by the path
// of the offending member, such as `books[0].sample_pages`.
TEST(LibraryRecords, Table) {
  // What `{}` decodes to: an absent `serve_configured` counts as true, while the version falls
  // back to 0 and the list to empty.
  const std::string empty_catalog =
      R"({"catalog_version":0,"generated_at":null,"books":[],"serve_configured":true})";
  // Several numbers sit on the edge of their type: 4294967295 is the largest u32,
  // 18446744073709551615 the largest u64 and -2147483648 the smallest i32. The 0 in
  // `sample_chunks` and the false in `page_offset_elected` show that a present zero or false does
  // not turn into null.
  const std::string full_book =
      R"({"title":"Genesis","author":"Moses","edition":"KJV","kind":"scripture",)"
      R"("translation":"en","purchase_url":"https://shop/x","purchase_label":"Buy",)"
      R"("stored_object_url":"https://store/x.pdf","distribution_model":"sample",)"
      R"("license_note":"PD","sample_pages":10,"sample_words":4294967295,"sample_chunks":0,)"
      R"("sample_clipboard_percent_90d":25,"total_chars":18446744073709551615,)"
      R"("source_basename":"kjv_genesis.pdf","page_offset_elected":false,)"
      R"("page_display_offset":-2147483648,"publication_year":-300,"page_count":50,)"
      R"("book_id":"kjv-genesis","content_hash":"abc"})";
  // Written in the encoder's member order, so the same text can serve as input and as expected
  // output. `serve_configured` is false here because true is also its default and would not show
  // that the value was read.
  const std::string full_catalog = R"({"catalog_version":7,"generated_at":"2024-01-01T00:00:00Z",)"
                                   R"("books":[)" +
                                   full_book + "," + std::string(kTitleOnlyBook) +
                                   R"(],"serve_configured":false})";
  // Unknown keys are skipped together with their nested values. Null equals absence for
  // `generated_at`, but is refused for `books` and `serve_configured`, although both may be left
  // out. The range rows step just past the limit: 4294967296 is 2^32 and 2147483648 is 2^31. A
  // repeated key fails even when both values are equal, as with the two `catalog_version` entries
  // of 1.
  const CodecCase catalog[] = {
      {"{}", empty_catalog},
      {R"({"serve_configured":true,"other":[1,{"x":null}],"generated_at":null})", empty_catalog},
      {full_catalog, full_catalog},
      {R"({"books":[{"author":"x"}]})", "", "books[0]: missing key `title`"},
      {R"({"books":null})", "", "books: expected array, found null"},
      {R"({"serve_configured":null})", "", "serve_configured: expected boolean, found null"},
      {R"({"catalog_version":-1})", "", "catalog_version: -1 is out of range for u32"},
      {R"({"catalog_version":4294967296})", "",
       "catalog_version: 4294967296 is out of range for u32"},
      {R"({"books":[{"title":"a","sample_pages":-1}]})", "",
       "books[0].sample_pages: -1 is out of range for u32"},
      {R"({"books":[{"title":"a","total_chars":1.5}]})", "",
       "books[0].total_chars: expected u64, found a fractional number"},
      {R"({"books":[{"title":"a","page_display_offset":2147483648}]})", "",
       "books[0].page_display_offset: 2147483648 is out of range for i32"},
      {R"({"books":[{"title":"a","title":"b"}]})", "", "books[0]: duplicate key `title`"},
      {R"({"catalog_version":1,"catalog_version":1})", "", "duplicate key `catalog_version`"},
  };
  check_cases<LibraryResponse>(catalog);

  // Key matching is case-sensitive, so `Title` is an unknown key and is ignored. A key missing at
  // the top level is reported without a path, where the same error inside a catalog starts with
  // `books[0]: `.
  const CodecCase book[] = {
      {R"({"title":"T"})", kTitleOnlyBook},
      {R"({"title":"T","author":null,"Title":"ignored"})", kTitleOnlyBook},
      {full_book, full_book},
      {"{}", "", "missing key `title`"},
      {R"({"title":null})", "", "title: expected string, found null"},
  };
  check_cases<LibraryBook>(book);
}

TEST(SurveyRecords, Table) {
  // Both counts are required, while `rows` and `next_cursor` may be absent and are then written as
  // an empty list and null. The second row puts `next_cursor` before `rows` in its input to show
  // that the output order does not follow the input. A missing member is reported against its row,
  // `rows[0]`, but a bad value against the member itself, `rows[0].size`.
  const CodecCase cases[] = {
      {R"({"total_veins":0,"returned_veins":0})",
       R"({"total_veins":0,"returned_veins":0,"rows":[],"next_cursor":null})"},
      {R"({"total_veins":3,"returned_veins":1,"next_cursor":null,"rows":[)"
       R"({"identifier":"v","size":65536,"timestamp":"t","description":"d","hash":"h"}]})",
       R"({"total_veins":3,"returned_veins":1,"rows":[{"identifier":"v","size":65536,)"
       R"("timestamp":"t","description":"d","hash":"h"}],"next_cursor":null})"},
      {R"({"total_veins":3,"returned_veins":0,"next_cursor":"abc"})",
       R"({"total_veins":3,"returned_veins":0,"rows":[],"next_cursor":"abc"})"},
      {R"({"returned_veins":0})", "", "missing key `total_veins`"},
      {R"({"total_veins":0})", "", "missing key `returned_veins`"},
      {R"({"total_veins":0,"returned_veins":0,"rows":[{"identifier":"v","size":1,)"
       R"("timestamp":"t","description":"d"}]})",
       "", "rows[0]: missing key `hash`"},
      {R"({"total_veins":0,"returned_veins":0,"rows":[{"identifier":"v","size":-1,)"
       R"("timestamp":"t","description":"d","hash":"h"}]})",
       "", "rows[0].size: -1 is out of range for u64"},
      {R"({"total_veins":0,"returned_veins":0,"next_cursor":5})", "",
       "next_cursor: expected string, found integer"},
  };
  check_cases<VeinSurveyResponse>(cases);
}

TEST(DepositRecords, ResponsesTable) {
  // No member is required: an absent text becomes empty and an absent expiry 0. A null text is
  // still an error, so null and absence are not interchangeable here.
  const CodecCase presign[] = {
      {"{}", R"({"put_url":"","expires_in_secs":0})"},
      {R"({"put_url":"https://u/1","expires_in_secs":900,"extra":true})",
       R"({"put_url":"https://u/1","expires_in_secs":900})"},
      {R"({"expires_in_secs":4294967296})", "",
       "expires_in_secs: 4294967296 is out of range for u32"},
      {R"({"put_url":null})", "", "put_url: expected string, found null"},
  };
  check_cases<DepositPresignResponse>(presign);

  // Of the three members only `pdf_sha256` can be null, and it is written as null when absent. The
  // other two fall back to empty text.
  const CodecCase complete[] = {
      {"{}", R"({"status":"","pdf_uploaded_at":"","pdf_sha256":null})"},
      {R"({"status":"uploaded","pdf_uploaded_at":"t","pdf_sha256":"ab"})",
       R"({"status":"uploaded","pdf_uploaded_at":"t","pdf_sha256":"ab"})"},
      {R"({"pdf_sha256":null,"status":"s"})",
       R"({"status":"s","pdf_uploaded_at":"","pdf_sha256":null})"},
      {R"({"status":1})", "", "status: expected string, found integer"},
  };
  check_cases<DepositCompleteResponse>(complete);

  // The two `job_id` values differ, and the decoder reports the repetition instead of letting the
  // first or last one win.
  const CodecCase submit[] = {
      {"{}", R"({"job_id":"","work_set_uri":""})"},
      {R"({"job_id":"j","work_set_uri":"w"})", R"({"job_id":"j","work_set_uri":"w"})"},
      {R"({"job_id":"j","job_id":"k"})", "", "duplicate key `job_id`"},
  };
  check_cases<DepositSubmitResponse>(submit);
}

// In these requests an unset optional member is left out altogether, unlike the records above,
// which write null for it.
TEST(DepositRecords, RequestsAreWrittenInOrder) {
  DepositPresignRequest presign{"b1", "k/1.pdf", true, std::nullopt};
  EXPECT_EQ(encode(presign), R"({"book_id":"b1","object_key":"k/1.pdf","rights_attested":true})");
  // Zero is a declared size like any other: the member is dropped only when the optional is empty,
  // not when its value is 0.
  presign.declared_size_bytes = 0;
  EXPECT_EQ(encode(presign), R"({"book_id":"b1","object_key":"k/1.pdf","rights_attested":true,)"
                             R"("declared_size_bytes":0})");
  // The largest u64, 2^64 - 1, has to come out digit for digit. Passing it through a double would
  // round it up to 2^64.
  presign.declared_size_bytes = 18446744073709551615ull;
  EXPECT_NE(encode(presign).find(R"("declared_size_bytes":18446744073709551615})"),
            std::string::npos);

  EXPECT_EQ(encode(DepositCompleteRequest{"b", "k", false}),
            R"({"book_id":"b","object_key":"k","rights_attested":false})");
  // The list is sent as given: `b2` stays ahead of `b1` and its repetition is kept. An empty list
  // is still written, as `[]`.
  EXPECT_EQ(encode(DepositSubmitRequest{{"b2", "b1", "b2"}}), R"({"book_ids":["b2","b1","b2"]})");
  EXPECT_EQ(encode(DepositSubmitRequest{}), R"({"book_ids":[]})");
}

TEST(VerificationRecords, Table) {
  // The defaults pull in opposite directions: an envelope without a status is `passed`, but a
  // check without `passed` counts as false, so `{}` inside `checks` becomes an unnamed failed
  // check. Status texts must match exactly, which is why `Passed` is refused.
  const CodecCase cases[] = {
      {"{}", R"({"status":"passed","checks":[]})"},
      {R"({"status":"failed","checks":[{"name":"sig","passed":false},{}]})",
       R"({"status":"failed","checks":[{"name":"sig","passed":false},{"name":"","passed":false}]})"},
      {R"({"checks":[{"passed":true,"name":"crc","why":null}]})",
       R"({"status":"passed","checks":[{"name":"crc","passed":true}]})"},
      {R"({"status":"Passed"})", "",
       "status: unknown value `Passed`, expected one of `passed`, `failed`"},
      {R"({"status":null})", "", "status: expected string, found null"},
      {R"({"status":1})", "", "status: expected string, found integer"},
      {R"({"checks":[{"passed":"yes"}]})", "", "checks[0].passed: expected boolean, found string"},
  };
  check_cases<VerificationEnvelope>(cases);
}

// `target_url` is the one member written from a request where nothing else is set, so the others
// must be real optionals and not empty defaults.
TEST(LinkRecords, ShortNameRequestOmitsEveryAbsentMember) {
  ShortNameRequest r;
  r.target_url = "https://x/y";
  EXPECT_EQ(encode(r), R"({"target_url":"https://x/y"})");
  // The initializers are positional and follow the same order as the members in the expected text,
  // so reordering the struct's fields would affect both.
  r = ShortNameRequest{"Title", "https://t", "lbl:purchase", LinkKind::Purchase, "buy_", "s1"};
  EXPECT_EQ(encode(r), R"({"document_title":"Title","target_url":"https://t",)"
                       R"("catalog_key":"lbl:purchase","kind":"purchase","slug_prefix":"buy_",)"
                       R"("slug":"s1"})");
  // Empty text is still present: blank values are the client's to drop.
  r = ShortNameRequest{"", "", std::nullopt, LinkKind::Generic, std::nullopt, std::nullopt};
  EXPECT_EQ(encode(r), R"({"document_title":"","target_url":"","kind":"generic"})");
}

TEST(LinkRecords, LinkRecordTable) {
  // Holds just the keys a link record requires. The first row below shows what is filled in for
  // the rest: null for `kind`, `catalog_key` and `public_url`, and 0 for `hit_count`.
  constexpr std::string_view kMinimal =
      R"({"link_zone":"z","slug":"s","target_url":"https://t","delivery":"proxy_pdf",)"
      R"("enabled":true,"created_at":"c","updated_at":"u"})";
  // `hit_count` may be absent but not null, whereas `kind` accepts either. `enabled` has no
  // default, so leaving it out is an error and never silently turns a link on or off. When several
  // required keys are missing, as in `{"slug":"s"}`, only the first in record order is named, here
  // `link_zone`.
  const CodecCase cases[] = {
      {kMinimal, R"({"link_zone":"z","slug":"s","target_url":"https://t","delivery":"proxy_pdf",)"
                 R"("kind":null,"enabled":true,"catalog_key":null,"public_url":null,"hit_count":0,)"
                 R"("created_at":"c","updated_at":"u"})"},
      {R"({"link_zone":"z","slug":"s","target_url":"https://t","delivery":"redirect",)"
       R"("kind":"download","enabled":false,"catalog_key":"k","public_url":"https://p/l/s",)"
       R"("hit_count":12,"created_at":"c","updated_at":"u","tenant":"ignored"})",
       R"({"link_zone":"z","slug":"s","target_url":"https://t","delivery":"redirect",)"
       R"("kind":"download","enabled":false,"catalog_key":"k","public_url":"https://p/l/s",)"
       R"("hit_count":12,"created_at":"c","updated_at":"u"})"},
      {R"({"link_zone":"z","slug":"s","target_url":"https://t","delivery":"proxy_pdf",)"
       R"("created_at":"c","updated_at":"u"})",
       "", "missing key `enabled`"},
      {R"({"link_zone":"z","slug":"s","target_url":"https://t","delivery":"email",)"
       R"("enabled":true,"created_at":"c","updated_at":"u"})",
       "", "delivery: unknown value `email`, expected one of `redirect`, `proxy_pdf`"},
      {R"({"link_zone":"z","slug":"s","target_url":"https://t","delivery":"redirect",)"
       R"("kind":"Purchase","enabled":true,"created_at":"c","updated_at":"u"})",
       "",
       "kind: unknown value `Purchase`, expected one of `purchase`, `download`, `view`, "
       "`generic`"},
      {R"({"link_zone":"z","slug":"s","target_url":"https://t","delivery":"redirect",)"
       R"("enabled":true,"hit_count":null,"created_at":"c","updated_at":"u"})",
       "", "hit_count: expected u64, found null"},
      {R"({"slug":"s"})", "", "missing key `link_zone`"},
  };
  check_cases<LinkRecord>(cases);
}

TEST(ScopeRecord, WritesRoleThenDepartment) {
  const CorpusScope scope("e2e", "main");
  EXPECT_EQ(scope.role(), "e2e");
  EXPECT_EQ(scope.department(), "main");
  EXPECT_EQ(encode(scope), R"({"role":"e2e","department":"main"})");
  // A quote inside a value must be escaped on output; the expected text is a raw literal, so its
  // backslash is a real character. An empty department is still written.
  EXPECT_EQ(encode(std::vector{scope, CorpusScope("a\"b", "")}),
            R"([{"role":"e2e","department":"main"},{"role":"a\"b","department":""}])");
}

}  // namespace
}  // namespace sdk::wire
