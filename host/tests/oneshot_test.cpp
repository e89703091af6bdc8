// The one-shot commands as an operator runs them, against the sandbox backend.
#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/codec.hpp"
#include "host/tests/broken_stdout.hpp"
#include "http/client/curl_client.hpp"
#include "sdk/wire/deposit.hpp"
#include "sdk/wire/library.hpp"
#include "sdk/wire/query.hpp"
#include "sdk/wire/receipt.hpp"
#include "tests/support/node_peer.hpp"
#include "tests/support/process.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/sandbox_log.hpp"

namespace {

namespace wire = sdk::wire;
using common::json::decode;
using common::json::encode;
using test_support::LogEntry;
using ProcessRun = test_support::RunResult;
using test_support::clear_log;
using test_support::queue_faults;
using test_support::request_log;
using test_support::Sandbox;

// The sandbox, the commands' environment and the expected paths all use this tenant, so they must
// change together.
constexpr const char* kTenant = "acme";

// The single line a successful command prints, decoded; it must read back to the same text.
template <class T>
T one_line(const ProcessRun& r) {
  // These checks do not stop the function, because gtest's fatal assertions need a void return
  // type. A failure is recorded and the remaining checks still run.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.ends_with("\n"));
  // The first newline must also be the last character. With empty output both sides are the
  // largest size_t and compare equal, so it is the ends_with check above that catches a silent
  // command.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "more than one line";
  const std::string line = r.out.substr(0, r.out.size() - 1);
  auto decoded = decode<T>(line);
  EXPECT_TRUE(decoded) << decoded.error().message() << "\n" << line.substr(0, 200);
  // The default value lets the calling test carry on after the failure has been recorded.
  if (!decoded) return T{};
  // Encoding the decoded value must give the same bytes, so a member that the type drops, reorders
  // or prints differently shows up here.
  EXPECT_EQ(encode(*decoded), line);
  return std::move(*decoded);
}

// Runs the built program as a process of its own. Its path comes first as argv[0], followed by the
// arguments in the given order.
ProcessRun exe(const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv{LARCH_MCP_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  return test_support::run_program(argv, env);
}

// Each command is a separate process, so nothing in memory passes from one run to the next; what
// carries over within a test is the state of the sandbox, such as deposits, queued faults and the
// log. SetUp clears that before each test.
class OneShot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The sandbox knows one tenant and one key, which the failure tests rely on: another tenant
    // gets 404 and another key gets 401.
    sandbox_ = new Sandbox(Sandbox::Options{{kTenant}, {test_support::kTestSeedHex}, {}});
  }
  static void TearDownTestSuite() {
    delete sandbox_;
    sandbox_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests can use the
    // pointer without checking it.
    ASSERT_NE(sandbox_, nullptr);
    sandbox_->reset();
  }

  // Both services point at the same sandbox, so one log shows the requests to either unless a test
  // overrides an address.
  std::map<std::string, std::string> env() const {
    return {{"LARCH_API_URL", sandbox_->base_url()},
            {"GRANARY_API_URL", sandbox_->base_url()},
            {"TENANT_ID", kTenant},
            {"LARCH_TENANT_SERVICE_SIGNING_KEY", std::string(test_support::kTestSeedHex)}};
  }
  ProcessRun run(const std::vector<std::string>& args,
                 std::map<std::string, std::string> extra = {}) const {
    auto e = env();
    // An entry in extra replaces the default of the same name. An empty value leaves the variable
    // set but empty, which is not the same as leaving it out.
    for (auto& [k, v] : extra) e[k] = v;
    return exe(args, e);
  }
  // Builds the tenant's path, so "/library" becomes "/v1/tenants/acme/library".
  static std::string path(std::string_view suffix) {
    return "/v1/tenants/" + std::string(kTenant) + std::string(suffix);
  }
  // Every logged request was signed correctly and answered with the given statuses.
  static void expect_log(const std::vector<LogEntry>& log,
                         const std::vector<std::pair<std::string, int>>& path_status) {
    // Sizes must match before the entries are compared pairwise in order. The fatal check leaves
    // this helper only; the calling test goes on.
    ASSERT_EQ(log.size(), path_status.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
      EXPECT_EQ(log[i].path, path_status[i].first) << i;
      EXPECT_EQ(log[i].status, path_status[i].second) << i;
      // The verdict is independent of the status: a request answered with a queued 503 still has
      // to be accepted.
      EXPECT_EQ(log[i].verdict, "accepted") << i << " " << log[i].reason.value_or("");
    }
  }

  static Sandbox* sandbox_;
};

Sandbox* OneShot::sandbox_ = nullptr;

TEST_F(OneShot, Library) {
  const auto catalog = one_line<wire::LibraryResponse>(run({"library"}));
  EXPECT_FALSE(catalog.books.empty());
  EXPECT_TRUE(catalog.serve_configured);
  const auto log = request_log(*sandbox_);
  expect_log(log, {{path("/library"), 200}});
  EXPECT_EQ(log[0].method, "GET");
  // A missing body and an empty one are both fine for this GET.
  EXPECT_EQ(log[0].body.value_or(""), "");
  EXPECT_EQ(log[0].header("Accept"), "application/json");
}

TEST_F(OneShot, SearchContourAllResultsAndFetch) {
  // Without --all-results the command makes two requests, and the second is built from the answer
  // to the first.
  const auto contour = one_line<wire::QueryResponse>(run({"search", "--q", "shepherd"}));
  ASSERT_FALSE(contour.receipts.empty());
  auto log = request_log(*sandbox_);
  expect_log(log, {{path("/family-shortlist"), 200}, {path("/queries"), 200}});
  EXPECT_EQ(log[0].body, R"({"q":"shepherd"})");
  // The search is steered by the shortlist the service just proposed: "shepherd" is a word of
  // the poetry family (4), and every other family scores nothing and is excluded.
  EXPECT_EQ(log[1].body,
            R"({"q":"shepherd","corpus_scopes":[],"corpus_roles":[],"skip_family_contour":false,)"
            R"("family_preferred":[4],"family_acceptable":[],"family_avoided":[1,2,3,5,6,7,8],)"
            R"("target_families":[]})");

  clear_log(*sandbox_);
  // With --all-results the shortlist request is left out and the family lists stay empty. The
  // explicit --max-chain 0 must reach the body as a zero, whereas the search above, which did not
  // give the option, has no such key.
  const auto all = one_line<wire::QueryResponse>(
      run({"search", "--q", "shepherd", "--all-results", "--max-chain", "0"}));
  ASSERT_FALSE(all.receipts.empty());
  log = request_log(*sandbox_);
  expect_log(log, {{path("/queries"), 200}});
  EXPECT_EQ(log[0].body,
            R"({"q":"shepherd","corpus_scopes":[],"corpus_roles":[],"skip_family_contour":true,)"
            R"("family_preferred":[],"family_acceptable":[],"family_avoided":[],)"
            R"("target_families":[],"max_chain":0})");

  // Every receipt's ISA leads back to that block.
  for (const auto& receipt : all.receipts) {
    // The address is optional in a receipt and is dereferenced just below, so its absence ends the
    // test here.
    ASSERT_TRUE(receipt.forensics.isa);
    // Clearing the log for every receipt lets the check below expect exactly one lookup per fetch.
    clear_log(*sandbox_);
    const std::string isa = receipt.forensics.isa->canonical;
    const auto fetched = one_line<wire::Receipt>(run({"fetch", "--isa", isa}));
    ASSERT_TRUE(fetched.forensics.isa);
    EXPECT_EQ(fetched.forensics.isa->canonical, isa);
    EXPECT_EQ(fetched.quote, receipt.quote);
    log = request_log(*sandbox_);
    expect_log(log, {{path("/blocks/lookup"), 200}});
    EXPECT_EQ(log[0].body, R"({"corpus_scopes":[],"isa":")" + isa + R"("})");
  }
}

// Walks two deposits through presign, upload and complete, then submits both. The order matters: a
// submit for a deposit that was not completed is refused with 409, as the next test shows.
TEST_F(OneShot, DepositFlow) {
  struct Book {
    std::string id, key, content;
  } books[] = {{"kjv-ruth", "ruth.pdf", "%PDF-1.4 ruth"}, {"kjv-jude", "a/jude.pdf", "%PDF jude"}};
  // The second object key contains a slash, which has to arrive in the request body unchanged.
  for (const auto& b : books) {
    const auto presign = one_line<wire::DepositPresignResponse>(
        run({"presign", "--book-id", b.id, "--object-key", b.key, "--size",
             std::to_string(b.content.size())}));
    ASSERT_FALSE(presign.put_url.empty());
    EXPECT_GT(presign.expires_in_secs, 0u);
    // The command only obtains the upload address; the bytes are sent by the test itself, as a
    // user of the command would do.
    http::ClientRequest put{"PUT", presign.put_url, {}, b.content, std::chrono::seconds(10)};
    const auto uploaded = http::perform(put);
    ASSERT_TRUE(uploaded);
    ASSERT_EQ(uploaded->status, 200) << uploaded->body;

    const auto complete = one_line<wire::DepositCompleteResponse>(
        run({"complete", "--book-id", b.id, "--object-key", b.key}));
    EXPECT_EQ(complete.status, "uploaded");
    EXPECT_TRUE(complete.pdf_sha256.has_value());
  }
  // The ids are given in the reverse order of the deposits, so the body checked below proves that
  // the order of the command line is kept.
  const auto submitted = one_line<wire::DepositSubmitResponse>(
      run({"submit", "--book-id", "kjv-jude", "--book-id", "kjv-ruth"}));
  EXPECT_FALSE(submitted.job_id.empty());

  // Filtering by path picks these requests out of a log in which the steps of both books
  // alternate.
  const auto presigns = request_log(*sandbox_, path("/deposit/presign"));
  ASSERT_EQ(presigns.size(), 2u);
  // The size is that of "%PDF-1.4 ruth": 8 characters, a space and 4 more make 13. The rights flag
  // is sent as true although no option on the command line mentions it.
  EXPECT_EQ(presigns[0].body, R"({"book_id":"kjv-ruth","object_key":"ruth.pdf",)"
                              R"("rights_attested":true,"declared_size_bytes":13})");
  const auto completes = request_log(*sandbox_, path("/deposit/complete"));
  ASSERT_EQ(completes.size(), 2u);
  // Index 1 is the second pass of the loop, the book with the slash in its key.
  EXPECT_EQ(completes[1].body,
            R"({"book_id":"kjv-jude","object_key":"a/jude.pdf","rights_attested":true})");
  const auto submits = request_log(*sandbox_, path("/deposit/submit"));
  expect_log(submits, {{path("/deposit/submit"), 200}});
  EXPECT_EQ(submits[0].body, R"({"book_ids":["kjv-jude","kjv-ruth"]})");

  // Without a declared size the key is left out.
  clear_log(*sandbox_);
  one_line<wire::DepositPresignResponse>(
      run({"presign", "--book-id", "b", "--object-key", "k.pdf"}));
  EXPECT_EQ(request_log(*sandbox_)[0].body,
            R"({"book_id":"b","object_key":"k.pdf","rights_attested":true})");
}

TEST_F(OneShot, DepositsUseTheGranaryAddressOnly) {
  // This second sandbox accepts the same tenant and key, so a request sent to the wrong side would
  // not be rejected; only the two logs reveal where it went.
  const Sandbox granary(Sandbox::Options{{kTenant}, {test_support::kTestSeedHex}, {}});
  // The address ends in a slash and a blank, and the request must still arrive, which the 409 and
  // the single log entry confirm.
  const auto r =
      run({"submit", "--book-id", "none"}, {{"GRANARY_API_URL", granary.base_url() + "/ "}});
  EXPECT_EQ(r.status, 1);
  // The deposit was never completed, so Granary refuses it; the Larch side saw nothing.
  EXPECT_TRUE(r.err.starts_with("Error: Http { status: 409, body: ")) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(request_log(granary).size(), 1u);
  EXPECT_TRUE(request_log(*sandbox_).empty());

  const auto lib = run({"library"}, {{"GRANARY_API_URL", granary.base_url()}});
  EXPECT_EQ(lib.status, 0);
  // Still the one request from the submit above: library does not use the Granary address even
  // when it is set.
  EXPECT_TRUE(request_log(granary).size() == 1u);
  EXPECT_EQ(request_log(*sandbox_).size(), 1u);
}

TEST_F(OneShot, AnEmptyTenantIsNoTenantAndNothingIsSent) {
  // An empty tenant would otherwise be signed into "/v1/tenants//..." and sent.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"library"}, {"submit", "--book-id", "b"}, {"search", "--q", "x"}}) {
    const ProcessRun r = run(args, {{"TENANT_ID", ""}});
    EXPECT_EQ(r.status, 1) << args[0];
    // This message comes without the "Error: " prefix that failures of the requests themselves
    // carry.
    EXPECT_EQ(r.err, "TENANT_ID is required\n") << args[0];
    EXPECT_EQ(r.out, "") << args[0];
  }
  // Checked once after the loop, so it covers all three commands.
  EXPECT_TRUE(request_log(*sandbox_).empty());
}

TEST_F(OneShot, AnAnswerThatCannotBeWrittenIsAFailure) {
  using host_test::BrokenStdout;
  // The backend did its part (the job exists), but the caller never gets its id: that must not
  // look like success to a script.
  for (const BrokenStdout how : {BrokenStdout::Full, BrokenStdout::Closed}) {
    // Each round begins with no deposits, so the second one cannot lean on the upload of the
    // first.
    sandbox_->reset();
    const auto presign = one_line<wire::DepositPresignResponse>(
        run({"presign", "--book-id", "kjv-ruth", "--object-key", "ruth.pdf"}));
    http::ClientRequest put{"PUT", presign.put_url, {}, "%PDF ruth", std::chrono::seconds(10)};
    const auto uploaded = http::perform(put);
    ASSERT_TRUE(uploaded && uploaded->status == 200);
    one_line<wire::DepositCompleteResponse>(
        run({"complete", "--book-id", "kjv-ruth", "--object-key", "ruth.pdf"}));
    // Drops the requests of the preparation, leaving submit as the only one the log can show.
    clear_log(*sandbox_);

    std::vector<std::string> argv{LARCH_MCP_EXE, "submit", "--book-id", "kjv-ruth"};
    const ProcessRun r = host_test::run_with_broken_stdout(argv, env(), how);
    EXPECT_EQ(r.status, 1) << name(how) << " " << r.err;
    // A full device and a closed descriptor fail with different system errors, and the message
    // must carry the matching text.
    EXPECT_EQ(r.err, how == BrokenStdout::Full
                         ? "Error: cannot write standard output: No space left on device\n"
                         : "Error: cannot write standard output: Bad file descriptor\n")
        << name(how);
    // The 200 shows that the service had already accepted the job when the output failed.
    expect_log(request_log(*sandbox_), {{path("/deposit/submit"), 200}});

    argv = {LARCH_MCP_EXE, "library"};
    const ProcessRun lib = host_test::run_with_broken_stdout(argv, env(), how);
    EXPECT_EQ(lib.status, 1) << name(how) << " " << lib.err;
    EXPECT_TRUE(lib.err.starts_with("Error: cannot write standard output: ")) << lib.err;
  }
  // With no reader left the write cannot succeed either way: whether SIGPIPE ends the process
  // or the write reports EPIPE, the status is never success.
  std::vector<std::string> argv{LARCH_MCP_EXE, "library"};
  const ProcessRun r = host_test::run_with_broken_stdout(argv, env(), BrokenStdout::ReaderGone);
  // A process ended by a signal is reported as 128 plus the signal number; SIGPIPE is 13 on Linux,
  // which gives 141.
  EXPECT_TRUE(r.status == 128 + SIGPIPE ||
              (r.status == 1 && r.err == "Error: cannot write standard output: Broken pipe\n"))
      << r.status << " " << r.err;
}

TEST_F(OneShot, BackendFailuresPrintTheDebugFormOnly) {
  // The expected text is a prefix, since the rest may hold details such as a response body or the
  // transport's own wording. The first case spells out its whole line, up to the newline.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> extra;
    std::string err_prefix;
  } cases[] = {
      {{"fetch", "--isa", "isa_v1:00000000000000000000000000000000:0:0000000000000000"},
       {},
       "Error: Http { status: 404, body: \"empty lookup\" }\n"},
      {{"fetch", "--isa", "not-an-isa"}, {}, "Error: Http { status: 400, body: \"{\\\"error\\\":"},
      {{"library"}, {{"TENANT_ID", "nobody"}}, "Error: Http { status: 404, body: "},
      {{"library"},
       {{"LARCH_TENANT_SERVICE_SIGNING_KEY", std::string(64, '3')}},
       "Error: Http { status: 401, body: "},
      {{"library"}, {{"LARCH_API_URL", "http://127.0.0.1:9"}}, "Error: Transport(\""},
      {{"library"}, {{"LARCH_API_URL", ""}}, "Error: Transport(\""},
      {{"presign", "--book-id", "b", "--object-key", "k"},
       {{"GRANARY_API_URL", " "}},
       "Error: Transport(\""},
  };
  // The cases pair each kind of failure with its printed form: a refusal by the service gives Http
  // with its status, and an address that cannot be used gives Transport. An empty or blank address
  // falls in the second group and has no message of its own, unlike an empty tenant.
  for (const auto& c : cases) {
    const ProcessRun r = run(c.args, c.extra);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(OneShot, GatewayErrorsAreRetriedThroughTheFaultQueue) {
  // The first answer is the queued 503; the "pass" entry then lets the next request through to the
  // normal handler.
  queue_faults(*sandbox_,
               R"({"path":")" + path("/library") +
                   R"(","responses":[{"status":503,"json":{"error":"busy"}},{"kind":"pass"}]})");
  // one_line also demands an empty standard error, so a retry that succeeds must leave no trace
  // there.
  one_line<wire::LibraryResponse>(run({"library"}));
  auto log = request_log(*sandbox_);
  expect_log(log, {{path("/library"), 503}, {path("/library"), 200}});
  // Each attempt carries its own signature.
  EXPECT_NE(log[0].header("Authorization"), log[1].header("Authorization"));

  clear_log(*sandbox_);
  // Three failures are queued with different bodies, which shows both that the command stops after
  // three attempts and that it reports the last answer, "third".
  queue_faults(*sandbox_, R"({"path":")" + path("/queries") +
                              R"(","responses":[{"status":502,"body":"first"},)"
                              R"({"status":502,"body":"second"},{"status":502,"body":"third"}]})");
  const ProcessRun r = run({"search", "--q", "light", "--all-results"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Http { status: 502, body: \"third\" }\n");
  EXPECT_EQ(r.out, "");
  expect_log(request_log(*sandbox_),
             {{path("/queries"), 502}, {path("/queries"), 502}, {path("/queries"), 502}});

  // Other failures are not retried.
  clear_log(*sandbox_);
  queue_faults(*sandbox_, R"({"path":")" + path("/library") +
                              R"(","responses":[{"status":500,"body":"down"}]})");
  EXPECT_EQ(run({"library"}).err, "Error: Http { status: 500, body: \"down\" }\n");
  // Had the command tried again, it would have got past the single queued fault, and the log would
  // hold two requests.
  EXPECT_EQ(request_log(*sandbox_).size(), 1u);
}

TEST_F(OneShot, AFailedShortlistSendsNoSearch) {
  // The search depends on the shortlist, so a refusal there ends the command with that error, and
  // the log holds no request to /queries.
  queue_faults(*sandbox_, R"({"path":")" + path("/family-shortlist") +
                              R"(","responses":[{"status":400,"body":"no"}]})");
  const ProcessRun r = run({"search", "--q", "light"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Http { status: 400, body: \"no\" }\n");
  expect_log(request_log(*sandbox_), {{path("/family-shortlist"), 400}});
}

TEST_F(OneShot, AnswersThatDoNotDecodeAreJsonErrors) {
  // The answers range from text that is not JSON or not UTF-8 to values of the wrong type, a
  // repeated member, 3000 opening brackets and a negative count. The repeated member must be
  // refused rather than settled by taking either value.
  const std::string rules[] = {
      R"({"kind":"malformed_json"})",
      R"({"kind":"non_utf8"})",
      R"({"json":{"query":1}})",
      R"({"json":{"receipts":[{"id":"a","forensics":{"mv6":[1,2,3]}}]}})",
      R"({"body":"{\"query\":\"a\",\"query\":\"b\"}"})",
      R"({"body":")" + std::string(3000, '[') + R"("})",
      R"({"json":{"pipeline":{"chunks_scanned":-1}}})",
  };
  for (const auto& rule : rules) {
    // Each rule queues a single bad answer. An answer that does not decode must not be retried,
    // since a second request would get the normal reply and the command would succeed.
    queue_faults(*sandbox_, R"({"path":")" + path("/queries") + R"(","responses":[)" + rule + "]}");
    const ProcessRun r = run({"search", "--q", "light", "--all-results"});
    EXPECT_EQ(r.status, 1) << rule;
    EXPECT_TRUE(r.err.starts_with("Error: Json(\"")) << rule << " -> " << r.err;
    EXPECT_EQ(r.out, "") << rule;
  }
}

TEST_F(OneShot, TimeOutIsATransportError) {
  // The answer itself would be good but is held back for 4000 ms, while the command is told to
  // wait 1 second, so only the time limit can make it fail.
  queue_faults(*sandbox_, R"({"path":")" + path("/library") +
                              R"(","responses":[{"kind":"pass","delay_ms":4000}]})");
  const ProcessRun r = run({"library"}, {{"LARCH_HTTP_TIMEOUT_SECS", "1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: Transport(\"")) << r.err;
  EXPECT_NE(r.err.find("timed out"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(OneShotRealCorpus, SearchReceiptsLeadToTheirBlocks) {
  std::string why;
  const std::string corpus = test_support::full_corpus_path(&why);
  // The corpus may be missing on a machine; the test is then skipped with the reason instead of
  // failing.
  if (corpus.empty()) GTEST_SKIP() << why;
  // A sandbox of its own is needed because the shared one of the fixture is started without this
  // corpus.
  const Sandbox sandbox(Sandbox::Options{{kTenant}, {test_support::kTestSeedHex}, corpus});
  // GRANARY_API_URL is left out because search and fetch do not go to that service.
  const std::map<std::string, std::string> env{
      {"LARCH_API_URL", sandbox.base_url()},
      {"TENANT_ID", kTenant},
      {"LARCH_TENANT_SERVICE_SIGNING_KEY", std::string(test_support::kTestSeedHex)}};
  const auto search = exe({"search", "--q", "the lord is my shepherd I shall not want"}, env);
  const auto response = one_line<wire::QueryResponse>(search);
  ASSERT_FALSE(response.receipts.empty());
  // Only the best placed receipt has to contain the word; the others merely have to lead back to
  // their blocks.
  EXPECT_NE(response.receipts[0].quote.find("shepherd"), std::string::npos);
  for (const auto& receipt : response.receipts) {
    ASSERT_TRUE(receipt.forensics.isa);
    const auto fetched =
        one_line<wire::Receipt>(exe({"fetch", "--isa", receipt.forensics.isa->canonical}, env));
    // The id is compared along with the text, so a different block with the same wording would not
    // pass.
    EXPECT_EQ(fetched.id, receipt.id);
    EXPECT_EQ(fetched.quote, receipt.quote);
  }
}

}  // namespace

namespace {

// The tenant key held by the stand-in's "larch/signing-string" secret.
const std::string kSecretKey = [] {
  std::string k;
  // 32 pairs of hex digits make 64 characters, which is a key of 32 bytes.
  for (int i = 0; i < 32; ++i) k += "1f";
  return k;
}();

TEST(OneShotSecretKey, ACommandSignsWithTheSecretsKeyAndTheSandboxAcceptsIt) {
  const test_support::NodePeer aws("tests/support/aws_standin.mjs");
  // The sandbox accepts only the key held in the secret, so an accepted request proves that the
  // command fetched and used it.
  const Sandbox sandbox(Sandbox::Options{{kTenant}, {kSecretKey}, {}});
  // No signing key is given directly, only the id of the secret, so the command has to ask Secrets
  // Manager for it. The configuration paths that do not exist and the disabled metadata service
  // keep the AWS settings and credentials of the machine out of the test.
  std::map<std::string, std::string> env{
      {"LARCH_API_URL", sandbox.base_url()},
      {"TENANT_ID", kTenant},
      {"LARCH_TENANT_SERVICE_SIGNING_SECRET_ID", "larch/signing-string"},
      {"AWS_ENDPOINT_URL_SECRETS_MANAGER", aws.url()},
      {"AWS_REGION", "us-east-1"},
      {"AWS_ACCESS_KEY_ID", "AKIDLARCHTEST"},
      {"AWS_SECRET_ACCESS_KEY", "larch-test-secret-key"},
      {"AWS_CONFIG_FILE", "/nonexistent/aws-config"},
      {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/aws-credentials"},
      {"AWS_EC2_METADATA_DISABLED", "true"}};
  const auto catalog = one_line<wire::LibraryResponse>(exe({"library"}, env));
  EXPECT_FALSE(catalog.books.empty());
  const auto log = request_log(sandbox);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].verdict, "accepted");

  // A secret the caller may not read gives no key at all.
  env["LARCH_TENANT_SERVICE_SIGNING_SECRET_ID"] = "larch/denied";
  const ProcessRun denied = exe({"library"}, env);
  EXPECT_EQ(denied.status, 1);
  EXPECT_NE(denied.err.find("Sign(Missing)"), std::string::npos) << denied.err;
  // The error output must not contain the key that the previous run used.
  EXPECT_EQ(denied.err.find(kSecretKey), std::string::npos);
  // The count is still the one from the first command: without a key no request is sent, not even
  // an unsigned one.
  EXPECT_EQ(request_log(sandbox).size(), 1u);
}

}  // namespace
