/*
 * Tests the AWS request signer: the canonical text and signature it derives, the headers it writes
 * into a request, and its agreement with the AWS JavaScript signer. Tests that look at
 * intermediate text use compute, while those about the finished request use sign, which changes
 * the request's headers in place. Time, credentials and scope are passed in as fixed values, so
 * each result can be repeated exactly. For the comparison, one table of requests is signed here
 * and also sent as JSON to a Node script, and the two lists of results are matched by position.
 */
#include "aws/sigv4.hpp"

#include <gtest/gtest.h>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "tests/support/node_peer.hpp"

namespace aws::sigv4 {
namespace {

// The example request of the public SigV4 documentation (IAM ListUsers, 2015-08-30 12:36:00Z).
TEST(Sigv4, MatchesThePublishedExample) {
  SignableRequest req;
  req.method = "GET";
  req.path = "/";
  // Version is given before Action, while the canonical text below expects them sorted by name.
  req.query = {{"Version", "2010-05-08"}, {"Action", "ListUsers"}};
  req.headers = {{"Host", "iam.amazonaws.com"},
                 {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                 {"X-Amz-Date", "20150830T123600Z"}};
  const Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", {}, ""};
  // The last argument is the same instant as the X-Amz-Date header above, in Unix seconds. Its
  // day, 20150830, also goes into the credential scope.
  const Signature sig = compute(req, creds, {"us-east-1", "iam"}, 1440938160);
  EXPECT_EQ(sig.amz_date, "20150830T123600Z");
  // The parts are method, path, sorted query, one line for each header in lower case, a blank
  // line, the list of signed names and the hash of the body, which is empty here.
  EXPECT_EQ(sig.canonical_request,
            "GET\n/\nAction=ListUsers&Version=2010-05-08\n"
            "content-type:application/x-www-form-urlencoded; charset=utf-8\n"
            "host:iam.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
            "content-type;host;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sig.signature, "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
  // The authorization value repeats the scope and the signed names, so the receiver can rebuild
  // the same text.
  EXPECT_EQ(sig.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, "
            "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

// A name that comes more than once, in any case, is one line with the values in the order they
// came (the documentation's get-header-key-duplicate request, with a second spelling added).
TEST(Sigv4, RepeatedHeadersAreOneLineInTheOrderTheyCame) {
  // No path is set, yet the canonical text must have a slash on its second line. The empty line
  // after it is the query.
  SignableRequest req;
  req.method = "GET";
  // Z-Last stands between two spellings of the repeated name, so the values must be gathered even
  // when they are not neighbours. They are trimmed and joined as value2,value2,value1: sorting
  // applies to names, not to a header's values.
  req.headers = {{"Host", "example.amazonaws.com"},
                 {"My-Header1", "value2"},
                 {"Z-Last", "z"},
                 {"my-header1", "value2"},
                 {"MY-HEADER1", " value1 "},
                 {"X-Amz-Date", "20150830T123600Z"}};
  const Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", {}, ""};
  const Signature sig = compute(req, creds, {"us-east-1", "service"}, 1440938160);
  EXPECT_EQ(sig.canonical_request,
            "GET\n/\n\n"
            "host:example.amazonaws.com\nmy-header1:value2,value2,value1\n"
            "x-amz-date:20150830T123600Z\nz-last:z\n\n"
            "host;my-header1;x-amz-date;z-last\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sig.signed_headers, "host;my-header1;x-amz-date;z-last");
}

TEST(Sigv4, EncodingAndDates) {
  // Letters, digits and -_.~ pass unchanged. All else is encoded byte by byte in upper-case hex,
  // so é becomes its two UTF-8 bytes, %C3%A9. A blank is %20, not a plus, and a slash is encoded
  // too, so a whole path cannot go through this function with its separators kept.
  EXPECT_EQ(uri_encode("aZ09-_.~ /+=&é*!'()"), "aZ09-_.~%20%2F%2B%3D%26%C3%A9%2A%21%27%28%29");
  // Pairs are sorted by name and then by value, so a=1 comes before a=x%20y although it was given
  // last.
  EXPECT_EQ(query_string({{"b", "2"}, {"a", "x y"}, {"a", "1"}}), "a=1&a=x%20y&b=2");
  EXPECT_EQ(amz_date(0), "19700101T000000Z");
  EXPECT_EQ(amz_date(951782400), "20000229T000000Z");
  EXPECT_EQ(amz_date(1798761599), "20261231T235959Z");
  // One second before the epoch belongs to the day before, so the split into days and seconds has
  // to round down: day -1, second 86399. Rounding towards zero would give day 0 and a negative
  // time.
  EXPECT_EQ(amz_date(-1), "19691231T235959Z");
  EXPECT_EQ(amz_date(253402300799), "99991231T235959Z");
  // One second after the last four-digit year the year simply takes a fifth digit and is not cut
  // short.
  EXPECT_EQ(amz_date(253402300800), "100000101T000000Z");
}

TEST(Sigv4, SigningReplacesAnEarlierSignature) {
  SignableRequest req;
  req.method = "POST";
  req.headers = {{"host", "example.test"}};
  // The session token is not empty, so that signing also writes the security token header, which
  // must be replaced as well.
  const Credentials creds{"AKID", "secret", "token-1", {}, ""};
  sign(req, creds, {"eu-west-1", "dynamodb"}, 1700000000);
  // The second call gets a request that already carries the first call's headers. If they were
  // kept, the old authorization would be signed or sent beside the new one.
  sign(req, creds, {"eu-west-1", "dynamodb"}, 1700000100);
  int auth = 0, date = 0, token = 0;
  for (const auto& [k, v] : req.headers) {
    // Each comparison adds 0 or 1. The names are matched in lower case, which is how sign writes
    // them.
    auth += k == "authorization";
    date += k == "x-amz-date";
    token += k == "x-amz-security-token";
    if (k == "x-amz-date") {
      // This is the second call's time. A date left from the first call, 100 seconds earlier,
      // would read 20231114T221320Z.
      EXPECT_EQ(v, "20231114T221500Z");
    }
  }
  EXPECT_EQ(auth, 1);
  EXPECT_EQ(date, 1);
  EXPECT_EQ(token, 1);
}

// One request with all that its signature depends on. The name serves only to tell which case
// failed.
struct Case {
  std::string name;
  SignableRequest request;
  Credentials credentials;
  Scope scope;
  std::int64_t unix_secs;
};

std::vector<Case> cases() {
  const Credentials plain{"AKIDLARCHTEST", "larch-test-secret-key", "", {}, ""};
  // Unlike the plain credentials, these carry a session token, so both signers must include it
  // among what they sign.
  const Credentials temp{"ASIALARCHTEMP", "larch-temporary-secret", "larch-session-token", {}, ""};
  // Builds a request from its five parts, so that each case below fits in one expression.
  const auto make = [](std::string method, std::string path,
                       std::vector<std::pair<std::string, std::string>> query,
                       http::Headers headers, std::string body) {
    SignableRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.query = std::move(query);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
  };
  const http::Headers dynamo = {{"host", "dynamodb.us-east-1.amazonaws.com"},
                                {"content-type", "application/x-amz-json-1.0"},
                                {"x-amz-target", "DynamoDB_20120810.Query"}};
  // Paths are given as they stand in the request, so %20 is already encoded here. The last two
  // cases differ only in time, by 86400 seconds, which moves the scope's day from 20231114 to
  // 20231115.
  return {
      {"dynamodb query",
       make("POST", "/", {}, dynamo, R"({"TableName":"t","Limit":1})"),
       plain,
       {"us-east-1", "dynamodb"},
       1700000000},
      {"session token",
       make("POST", "/", {}, dynamo, "{}"),
       temp,
       {"us-east-1", "dynamodb"},
       1700000000},
      {"empty body get",
       make("GET", "/", {}, {{"host", "h.test"}}, ""),
       plain,
       {"eu-central-1", "execute-api"},
       1600000000},
      {"nested path",
       make("GET", "/a/b/c.txt", {}, {{"host", "h.test"}}, ""),
       plain,
       {"us-west-2", "service"},
       1600000001},
      {"encoded path",
       make("GET", "/documents%20and%20settings/caf%C3%A9", {}, {{"host", "h.test"}}, ""),
       plain,
       {"us-west-2", "service"},
       1600000002},
      {"dot segments",
       make("GET", "/a/./b/../c/", {}, {{"host", "h.test"}}, ""),
       plain,
       {"us-west-2", "service"},
       1600000003},
      {"double slashes",
       make("GET", "//a//b", {}, {{"host", "h.test"}}, ""),
       plain,
       {"us-west-2", "service"},
       1600000004},
      {"query order and encoding",
       make("GET", "/", {{"b", "2"}, {"a", "x y"}, {"c", "é/+="}, {"A", ""}}, {{"host", "h.test"}},
            ""),
       plain,
       {"us-east-1", "service"},
       1600000005},
      {"repeated query name",
       make("GET", "/", {{"k", "z"}, {"k", "a"}, {"k", "m"}}, {{"host", "h.test"}}, ""),
       plain,
       {"us-east-1", "service"},
       1600000006},
      {"header folding",
       make("POST", "/", {},
            {{"Host", "h.test"},
             {"X-Custom", "  a   b\t\tc  "},
             {"X-Upper-Case", "Value"},
             {"x-one-blank", "a b c"},
             {"x-tab-at-end", "v\t"},
             {"x-tab-at-start", "\tv"},
             {"x-tab-inside", "a\tb"},
             {"x-only-blanks", "   "}},
            "body"),
       plain,
       {"ap-southeast-2", "service"},
       1600000007},
      {"unsignable headers skipped",
       make("POST", "/", {},
            {{"host", "h.test"},
             {"user-agent", "larch"},
             {"connection", "keep-alive"},
             {"expect", "100-continue"},
             {"x-amzn-trace-id", "Root=1"},
             {"x-kept", "1"}},
            "x"),
       plain,
       {"us-east-1", "service"},
       1600000008},
      {"unicode body",
       make("PUT", "/obj", {}, {{"host", "h.test"}}, "λ → ✓\n\u0001"),
       temp,
       {"us-east-1", "s3x"},
       1600000009},
      {"port in host",
       make("POST", "/", {}, {{"host", "127.0.0.1:8000"}}, "{}"),
       plain,
       {"us-east-1", "dynamodb"},
       1700000010},
      // The same key, region and service a day later: the day's derived key must not carry over.
      {"next day",
       make("POST", "/", {}, {{"host", "127.0.0.1:8000"}}, "{}"),
       plain,
       {"us-east-1", "dynamodb"},
       1700086410},
  };
}

// The signer must agree byte for byte with the AWS JavaScript signer on every case. The cases
// run in turn on one thread, changing key, day, region and service between neighbours.
TEST(Sigv4, AgreesWithTheJavaScriptSigner) {
  auto table = cases();
  // All cases go into one JSON array, so Node is started once for the whole table.
  common::json::Writer w;
  w.begin_array();
  std::vector<std::string> ours;
  for (auto& c : table) {
    w.begin_object();
    w.key("method").string(c.request.method).key("path").string(c.request.path);
    w.key("query").begin_array();
    // Pairs are written as two-element arrays, not as members of an object, so repeated names such
    // as the three k entries and their order survive the trip. The headers below are written
    // likewise.
    for (const auto& [k, v] : c.request.query) w.begin_array().string(k).string(v).end_array();
    w.end_array().key("headers").begin_array();
    for (const auto& [k, v] : c.request.headers) w.begin_array().string(k).string(v).end_array();
    w.end_array();
    w.key("body").string(c.request.body);
    w.key("access_key_id").string(c.credentials.access_key_id);
    w.key("secret_access_key").string(c.credentials.secret_access_key);
    w.key("session_token").string(c.credentials.session_token);
    w.key("region").string(c.scope.region).key("service").string(c.scope.service);
    w.key("unix_secs").integer(c.unix_secs);
    w.end_object();
    // A copy is signed, so the case keeps its original headers. The script too is given the
    // request without the headers that signing adds.
    SignableRequest signed_req = c.request;
    sign(signed_req, c.credentials, c.scope, c.unix_secs);
    // This one string covers the key id, the scope, the signed names and the signature, so
    // comparing it compares them all.
    ours.push_back(*http::find_header(signed_req.headers, "authorization"));
  }
  w.end_array();
  const std::string out = test_support::run_node("tests/support/sigv4_sign.mjs", w.take());
  auto doc = common::json::Document::parse(out);
  // A failed parse prints the script's raw output, which shows what it said instead of JSON.
  ASSERT_TRUE(doc) << out;
  common::json::Array theirs;
  ASSERT_EQ(doc->root().get_array().get(theirs), simdjson::SUCCESS);
  // The sizes must agree before the loop, because ours is indexed by the position in theirs. The
  // script has to answer in the order it was asked.
  ASSERT_EQ(theirs.size(), table.size());
  std::size_t i = 0;
  for (const auto el : theirs) {
    EXPECT_EQ(ours[i], std::string(el.get_string().value())) << table[i].name;
    ++i;
  }
}

}  // namespace
}  // namespace aws::sigv4
