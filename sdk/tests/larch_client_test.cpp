/*
 * Tests LarchClient without a network: FakeTransport hands out scripted answers and records each
 * request, and EchoSigner returns a readable header that shows which tenant, method and path were
 * signed. A typical test scripts an answer, makes a call, then checks both the decoded result and
 * the recorded request. The order matters, because a call with no answer left in the script gets a
 * transport error. The later tests cover the survey path, percent-encoding and the builder's
 * choice of signer.
 */
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "sdk/client.hpp"
#include "sdk/tests/fakes.hpp"

namespace sdk {
namespace {

using testing::EchoSigner;
using testing::FakeTransport;

// The fixture and the client share one transport, so a test can go on scripting answers and
// reading requests after the client is built. GoogleTest makes a new fixture for each test, so no
// script or request carries over.
class LarchClientTest : public ::testing::Test {
 protected:
  // EXPECT_TRUE is used because ASSERT_TRUE needs a function returning void. The client is moved
  // out even after a failed expectation, so the build has to succeed.
  LarchClient make(std::string tenant = "acme") {
    auto client = LarchClient::builder()
                      .base_url("http://unused")
                      .tenant_id(std::move(tenant))
                      .transport_arc(transport)
                      .signer_arc(std::make_shared<EchoSigner>())
                      .build();
    EXPECT_TRUE(client);
    return std::move(*client);
  }
  // Needs at least one recorded request, since back() on an empty vector is undefined. It returns
  // a copy because requests() itself returns a temporary.
  HttpRequest last() const { return transport->requests().back(); }

  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
};

TEST_F(LarchClientTest, EveryOperationSendsItsMethodPathAndBody) {
  const LarchClient c = make();
  struct Expect {
    std::string method, path, body;
  };
  // Compares the most recent request only, so it must run before the next call.
  const auto check = [&](const Expect& e) {
    const HttpRequest r = last();
    EXPECT_EQ(r.method, e.method);
    EXPECT_EQ(r.path, e.path);
    EXPECT_EQ(r.body, e.body);
    // The signature covers the path without its query: for
    // "/v1/tenants/acme/cob/survey?scope=e2e:main" the signer sees the part before the question
    // mark.
    const std::string signing_path = e.path.substr(0, e.path.find('?'));
    // Headers are compared as a list, so their order counts. The GET requests carry Content-Type
    // too.
    EXPECT_EQ(r.headers,
              (HeaderList{{"Accept", "application/json"},
                          {"Content-Type", "application/json"},
                          {"Authorization", "signed acme " + e.method + " " + signing_path}}));
  };

  transport->push(200, R"({"query":"light"})");
  // Lists and the flag that are left alone still go out, as empty arrays and false.
  wire::QueryRequest q;
  q.q = "light";
  q.max_chain = 2;
  auto search = c.query_request(q);
  ASSERT_TRUE(search) << search.error().display();
  EXPECT_EQ(search->query, "light");
  check({"POST", "/v1/tenants/acme/queries",
         R"({"q":"light","corpus_scopes":[],"corpus_roles":[],"skip_family_contour":false,)"
         R"("family_preferred":[],"family_acceptable":[],"family_avoided":[],)"
         R"("target_families":[],"max_chain":2})"});

  transport->push(200, R"({"preferred_family_ids":[3]})");
  auto shortlist = c.family_shortlist("abc");
  ASSERT_TRUE(shortlist);
  EXPECT_EQ(shortlist->preferred_family_ids, std::vector<wire::FamilyId>{3});
  check({"POST", "/v1/tenants/acme/family-shortlist", R"({"q":"abc"})"});

  transport->push(200, R"({"results":[{"id":"a"},{"id":"b"},{"id":"c"}]})");
  // Of several results the first is returned. The scope's constructor takes the role first and the
  // department second, while the JSON names them.
  auto block = c.block_by_isa_scopes("isa_v1:x", {wire::CorpusScope("default", "main")});
  ASSERT_TRUE(block);
  EXPECT_EQ(block->id, "a");
  check({"POST", "/v1/tenants/acme/blocks/lookup",
         R"({"corpus_scopes":[{"role":"default","department":"main"}],"isa":"isa_v1:x"})"});

  transport->push(200, R"({"catalog_version":3})");
  // serve_configured is missing from this answer and must then read as true.
  auto library = c.library();
  ASSERT_TRUE(library);
  EXPECT_EQ(library->catalog_version, 3u);
  EXPECT_TRUE(library->serve_configured);
  check({"GET", "/v1/tenants/acme/library", ""});

  transport->push(200, R"({"total_veins":1,"returned_veins":0})");
  auto survey = c.survey_veins(SurveyArgs{}, {wire::CorpusScope("e2e", "main")});
  ASSERT_TRUE(survey);
  EXPECT_EQ(survey->total_veins, 1u);
  check({"GET", "/v1/tenants/acme/cob/survey?scope=e2e:main", ""});

  transport->push(200, R"({"put_url":"https://u","expires_in_secs":900})");
  // rights_attested is sent as true although the caller passes nothing for it. The size is
  // optional: without one, the key is left out rather than sent as null.
  auto presign = c.deposit_presign("b1", "k.pdf", 1234);
  ASSERT_TRUE(presign);
  EXPECT_EQ(presign->expires_in_secs, 900u);
  check({"POST", "/v1/tenants/acme/deposit/presign",
         R"({"book_id":"b1","object_key":"k.pdf","rights_attested":true,)"
         R"("declared_size_bytes":1234})"});
  transport->push(200, "{}");
  ASSERT_TRUE(c.deposit_presign("b1", "k.pdf", std::nullopt));
  check({"POST", "/v1/tenants/acme/deposit/presign",
         R"({"book_id":"b1","object_key":"k.pdf","rights_attested":true})"});

  transport->push(200, R"({"status":"uploaded"})");
  auto complete = c.deposit_complete("b1", "k.pdf");
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->status, "uploaded");
  check({"POST", "/v1/tenants/acme/deposit/complete",
         R"({"book_id":"b1","object_key":"k.pdf","rights_attested":true})"});

  transport->push(200, R"({"job_id":"j"})");
  // The ids keep the caller's order; they are not sorted.
  auto submit = c.deposit_submit({"b2", "b1"});
  ASSERT_TRUE(submit);
  EXPECT_EQ(submit->job_id, "j");
  check({"POST", "/v1/tenants/acme/deposit/submit", R"({"book_ids":["b2","b1"]})"});

  // One link record answers the three short-name calls below, which differ only in what they send.
  const std::string link =
      R"({"link_zone":"z","slug":"buy_1","target_url":"https://t","delivery":"redirect",)"
      R"("enabled":true,"public_url":"https://s/l/buy_1","created_at":"c","updated_at":"u"})";
  transport->push(200, link);
  // The title and slug are trimmed, so " Title " goes out as "Title" and " s " as "s". The blank
  // third and fifth arguments leave no key behind. The target URL is sent exactly as given, spaces
  // included.
  auto record = c.generate_short_name(std::string(" Title "), "  https://t ", std::string("  "),
                                      wire::LinkKind::View, std::string("\t"), std::string(" s "));
  ASSERT_TRUE(record) << record.error().display();
  EXPECT_EQ(record->public_url, "https://s/l/buy_1");
  check({"POST", "/v1/tenants/acme/links/short-name",
         R"({"document_title":"Title","target_url":"  https://t ","kind":"view","slug":"s"})"});

  transport->push(200, link);
  // A purchase link gets the slug prefix "buy_" without the caller asking; the download link below
  // gets none.
  ASSERT_TRUE(c.issue_short_name(std::nullopt, "https://t", std::string("lbl:purchase"),
                                 wire::LinkKind::Purchase));
  check({"POST", "/v1/tenants/acme/links/short-name",
         R"({"target_url":"https://t","catalog_key":"lbl:purchase","kind":"purchase",)"
         R"("slug_prefix":"buy_"})"});
  transport->push(200, link);
  // Called through the interface, to show that the client can stand in wherever an issuer is
  // expected.
  const ShortNameIssuer& issuer = c;
  ASSERT_TRUE(issuer.issue_short_name(std::string("T"), "https://t", std::nullopt,
                                      wire::LinkKind::Download));
  check({"POST", "/v1/tenants/acme/links/short-name",
         R"({"document_title":"T","target_url":"https://t","kind":"download"})"});
}

TEST_F(LarchClientTest, TenantIdGoesIntoThePathAsConfigured) {
  // The slash and the space reach the path unencoded, unlike survey scopes and cursors, which are
  // percent-encoded.
  const LarchClient c = make("a/b c");
  EXPECT_EQ(c.tenant_id(), "a/b c");
  transport->push(200, "{}");
  ASSERT_TRUE(c.library());
  EXPECT_EQ(last().path, "/v1/tenants/a/b c/library");
}

TEST_F(LarchClientTest, EmptyLookupIsA404) {
  const LarchClient c = make();
  // An empty list and a missing one are treated alike. The transport answered 200, so the 404 and
  // its text are made by the client.
  for (const char* body : {R"({"results":[]})", "{}"}) {
    transport->push(200, body);
    const auto r = c.block_by_isa_scopes("isa_v1:x", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ClientError::Kind::Http);
    EXPECT_EQ(r.error().status(), 404);
    EXPECT_EQ(r.error().text(), "empty lookup");
  }
}

TEST_F(LarchClientTest, BadAnswersAreJsonErrorsAndFailuresPassThrough) {
  const LarchClient c = make();
  // display is only the start of the expected message, since what follows "invalid JSON: " is the
  // parser's own wording. Schema errors name the place, counting from zero: the second receipt
  // without an id is receipts[1]. 70000 fails because a u16 ends at 65535. The other bodies cover
  // cut-off text, a byte that is not UTF-8, nesting 2000 deep, a number too large for 64 bits, and
  // an empty answer.
  struct Case {
    std::string body;
    std::string display;
  } cases[] = {
      {R"({"receipts":[{"id":"a"},{"score":1}]})", "json: receipts[1]: missing key `id`"},
      {R"({"query":"a","query":"b"})", "json: duplicate key `query`"},
      {R"({"receipts":[{"id":"a","page":70000}]})",
       "json: receipts[0].page: 70000 is out of range for u16"},
      {R"({"receipts":[{"id":"a","forensics":{"mv6":[1,2]}}]})",
       "json: receipts[0].forensics.mv6: expected an array of exactly 8 items, found 2"},
      {R"({"query":"x","receipts":[{"id":"a)", "json: invalid JSON: "},
      {"{\"query\":\"\xFF\"}", "json: invalid JSON: "},
      {std::string(2000, '[') + std::string(2000, ']'), "json: invalid JSON: "},
      {R"({"pipeline":{"chunks_scanned":123456789012345678901234567890}})", "json: "},
      {"", "json: invalid JSON: "},
  };
  for (const auto& k : cases) {
    // Every bad body comes with status 200, so the error can only stem from decoding.
    transport->push(200, k.body);
    const auto r = c.query_request(wire::QueryRequest{});
    ASSERT_FALSE(r) << k.body.substr(0, 60);
    EXPECT_EQ(r.error().kind(), ClientError::Kind::Json);
    EXPECT_TRUE(r.error().display().starts_with(k.display)) << r.error().display();
  }

  // A failure status keeps its code and body text and is not decoded as JSON.
  transport->push(500, "boom");
  auto r = c.library();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "http 500: boom");
  r = c.library();  // nothing scripted: the fake reports a transport failure
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "transport: no scripted answer");
}

TEST_F(LarchClientTest, SurveyChecksComeBeforeSending) {
  const LarchClient c = make();
  auto r = c.survey_veins(SurveyArgs{}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "config: corpus_scopes required");
  // A cursor made only of whitespace counts as empty. A scope is given here so that the check on
  // scopes, tested above, does not answer first.
  r = c.survey_veins(SurveyArgs{std::nullopt, std::nullopt, " \t"}, {wire::CorpusScope("a", "b")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "config: cursor must not be empty");
  // Both calls must fail before anything reaches the transport.
  EXPECT_TRUE(transport->requests().empty());
}

// The order in the path is fixed: rows, min_size_bytes, cursor, then one scope per entry, although
// the table lists the size before the rows. A size of 0 is sent, not taken as absent. The cursor
// is encoded with its outer spaces kept. The colon between role and department stays literal while
// one inside a name is encoded, so "ma:in" becomes "ma%3Ain" and the two cannot be confused.
TEST(SurveyPath, ParametersInOrderAndEncoded) {
  const std::vector<wire::CorpusScope> two{wire::CorpusScope("default", "main"),
                                           wire::CorpusScope("e 2/e", "ma:in")};
  struct Case {
    std::optional<std::uint64_t> min_size_bytes, rows;
    const char* cursor;  // nullptr: none
    std::vector<wire::CorpusScope> scopes;
    std::string path;
  } cases[] = {
      {std::nullopt,
       std::nullopt,
       nullptr,
       {wire::CorpusScope("default", "main")},
       "/v1/tenants/t/cob/survey?scope=default:main"},
      {65536, 10, " a/b c ", two,
       "/v1/tenants/t/cob/survey?rows=10&min_size_bytes=65536&cursor=%20a%2Fb%20c%20"
       "&scope=default:main&scope=e%202%2Fe:ma%3Ain"},
      {0, std::nullopt, nullptr, two,
       "/v1/tenants/t/cob/survey?min_size_bytes=0&scope=default:main&scope=e%202%2Fe:ma%3Ain"},
      {std::nullopt,
       18446744073709551615ull,
       "c",
       {wire::CorpusScope("", "")},
       "/v1/tenants/t/cob/survey?rows=18446744073709551615&cursor=c&scope=:"},
  };
  for (const auto& c : cases) {
    SurveyArgs args;
    args.min_size_bytes = c.min_size_bytes;
    args.rows = c.rows;
    // A null pointer must not be turned into a string, so the cursor stays unset in those cases.
    if (c.cursor) args.cursor = c.cursor;
    const auto p = survey_path("t", args, c.scopes);
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(*p, c.path);
  }
}

TEST(UrlEncode, KeepsOnlyUnreservedBytes) {
  // Encoding works byte by byte with upper-case digits, so a character of two UTF-8 bytes, such as
  // é, gives two escapes, %C3%A9.
  EXPECT_EQ(url_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(url_encode(" /?#&=+%:"), "%20%2F%3F%23%26%3D%2B%25%3A");
  EXPECT_EQ(url_encode("é\x01\xFF"), "%C3%A9%01%FF");
  // The explicit length keeps the NUL and the b after it in the string.
  EXPECT_EQ(url_encode(std::string("a\0b", 3)), "a%00b");
  EXPECT_EQ(url_encode(""), "");
}

// Clears every source of a signing key for the test's lifetime.
class NoKeyEnvironment {
 public:
  // The variables are removed and not put back by this class, so a test that needs one has to set
  // it after constructing this object.
  NoKeyEnvironment() {
    for (const char* name : kNames) ::unsetenv(name);
  }
  static constexpr const char* kNames[] = {"LARCH_TENANT_SERVICE_SIGNING_KEY",
                                           "LARCH_TENANT_SERVICE_SIGNING_KEYS",
                                           "CREDENTIALS_DIRECTORY",
                                           "LARCH_SIGNING_KEY_DIR",
                                           "LARCH_SIGNING_KEY_USE_SSH_DIR",
                                           "LARCH_TENANT_SERVICE_SIGNING_SECRET_ID"};
};

TEST(LarchClientBuilder, SignerFromTheEnvironmentOnlyWhenNoneIsGiven) {
  // Must come before the build, which looks in the environment for a key when no signer is given.
  NoKeyEnvironment no_key;
  auto without = LarchClient::builder().base_url("http://x").tenant_id("t").build();
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().debug(), "Sign(Missing)");

  // With a signer given, the build succeeds although the environment holds no key.
  auto with =
      LarchClient::builder().tenant_id("t").signer_arc(std::make_shared<EchoSigner>()).build();
  ASSERT_TRUE(with);
  EXPECT_EQ(with->base_url(), "");
  // An empty base URL is kept and fails only when something is sent.
  const auto r = with->library();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Transport);

  ::setenv("LARCH_TENANT_SERVICE_SIGNING_KEY", std::string(64, '1').c_str(), 1);
  // The same kind of build without a signer succeeds once a key of 64 hex digits is in the
  // environment.
  EXPECT_TRUE(LarchClient::builder().tenant_id("t").build());
  ::unsetenv("LARCH_TENANT_SERVICE_SIGNING_KEY");
}

}  // namespace
}  // namespace sdk
