/*
 * Tests timeout and URL handling, the HTTP transport, the signed retry cycle and the text forms of
 * client errors. A loopback server on its own thread plays scripted answers and records what
 * arrived, while a counting signer numbers its signatures. Tests queue answers first, send through
 * the client, then compare the recorded requests with the result. Transport exchanges and the
 * retry cycle are run both blocking and awaited, and the same expectations apply to both.
 */
#include "sdk/client.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "common/text.hpp"
#include "sdk/tests/fakes.hpp"

namespace sdk {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The constructor is not explicit, so tests can write `{503, "busy"}`. A default-constructed value
// is an immediate, empty 200, which the server also sends once its script has run out.
struct Scripted {
  Scripted(int status = 200, std::string body = {},
           std::vector<std::pair<std::string, std::string>> headers = {},
           std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : status(status), body(std::move(body)), headers(std::move(headers)), delay(delay) {}
  int status;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay;
};

struct Seen {
  std::string method, target, head, body;
};

// A loopback HTTP/1.1 server answering each connection with the next scripted answer.
class ScriptServer {
 public:
  // Port 0 lets the system pick a free port, which `base()` reads back. The thread starts in the
  // body, when every member exists: `stop_` and the mutex are declared after `thread_`, so
  // starting it in the initializer list would let the loop use them too early.
  ScriptServer() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~ScriptServer() {
    // Set before the wake-up connection, so that the loop sees it as soon as `accept` returns. The
    // join also waits out an answer still being delayed.
    stop_ = true;
    // Wake the blocking accept.
    try {
      tcp::socket s(io_);
      s.connect(acceptor_.local_endpoint());
    } catch (...) {
    }
    thread_.join();
  }
  std::string base() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  void push(Scripted s) {
    std::lock_guard l(m_);
    script_.push_back(std::move(s));
  }
  // Returns a copy, because the server thread may still be appending.
  std::vector<Seen> seen() {
    std::lock_guard l(m_);
    return seen_;
  }

 private:
  // Serves one connection at a time, so recorded requests and scripted answers pair up in order of
  // arrival.
  void loop() {
    while (!stop_) {
      tcp::socket sock(io_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      // Checked again after the accept, so the destructor's own connection is neither recorded nor
      // given an answer.
      if (ec || stop_) return;
      serve(sock);
    }
  }
  void serve(tcp::socket& sock) {
    boost::system::error_code ec;
    asio::streambuf buf;
    asio::read_until(sock, buf, "\r\n\r\n", ec);
    if (ec) return;
    // `read_until` may read past the blank line, so the start of the body can already be in this
    // buffer.
    std::string data(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    const auto head_end = data.find("\r\n\r\n") + 4;
    Seen s;
    s.head = data.substr(0, head_end);
    std::size_t len = 0;
    const auto cl = common::ascii_lower(s.head).find("content-length:");
    // 15 is the length of "content-length:". The position was found in the lower-cased copy but
    // fits the original, since lower-casing ASCII keeps offsets. `strtoul` skips the space before
    // the number.
    if (cl != std::string::npos) len = std::strtoul(s.head.c_str() + cl + 15, nullptr, 10);
    s.body = data.substr(head_end);
    // Reads only what is still missing; waiting for the end of the stream would hang, as the
    // client keeps its side open for the answer.
    while (s.body.size() < len) {
      char tmp[4096];
      const std::size_t n = sock.read_some(asio::buffer(tmp), ec);
      if (ec) break;
      s.body.append(tmp, n);
    }
    // For "GET /v1/g HTTP/1.1" the spaces are at 3 and 9, so the target is the 5 characters from
    // position 4.
    const auto sp1 = s.head.find(' '), sp2 = s.head.find(' ', sp1 + 1);
    s.method = s.head.substr(0, sp1);
    s.target = s.head.substr(sp1 + 1, sp2 - sp1 - 1);
    Scripted answer;
    {
      // The request is recorded before the answer goes out, so a test that has its answer also
      // finds the request in `seen()`. The lock ends before the delay, leaving `push` and `seen`
      // free meanwhile.
      std::lock_guard l(m_);
      seen_.push_back(s);
      if (!script_.empty()) {
        answer = std::move(script_.front());
        script_.pop_front();
      }
    }
    std::this_thread::sleep_for(answer.delay);
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\n";
    for (const auto& [k, v] : answer.headers) out += k + ": " + v + "\r\n";
    // Closing after each answer makes every attempt open a new connection, which `serve` relies on
    // by reading a single request.
    out +=
        "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += answer.body;
    // Errors are ignored because the client may have given up already, as in the time-out test.
    asio::write(sock, asio::buffer(out), ec);
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::deque<Scripted> script_;
  std::vector<Seen> seen_;
};

// Records every signing call; hands out a numbered header so attempts can be told apart.
class CountingSigner : public Signer {
 public:
  std::expected<std::string, SignError> authorize(std::string_view tenant, std::string_view method,
                                                  std::string_view path,
                                                  std::string_view body) const override {
    std::lock_guard l(m_);
    // Recorded before the failure check, so refused calls count too. The first header is "sig-1",
    // as the size is taken after the push.
    calls.push_back(std::string(tenant) + " " + std::string(method) + " " + std::string(path) +
                    " " + std::string(body));
    if (fail) return std::unexpected(SignError::Missing);
    return "sig-" + std::to_string(calls.size());
  }
  // Mutable because `authorize` is const in the interface yet has to lock and record.
  mutable std::mutex m_;
  mutable std::vector<std::string> calls;
  bool fail = false;
};

TEST(HttpTimeout, ParsesWholeSecondsWithDefault) {
  using std::chrono::seconds;
  // Surrounding space and a plus sign are accepted. Zero, negative, fractional and non-numeric
  // values fall back to 180 seconds, and 99999 shows that large values are not capped.
  struct Case {
    std::optional<std::string> raw;
    seconds expected;
  } cases[] = {{std::nullopt, seconds(180)}, {"", seconds(180)},   {" 30 ", seconds(30)},
               {"0", seconds(180)},          {"-5", seconds(180)}, {"abc", seconds(180)},
               {"99999", seconds(99999)},    {"+7", seconds(7)},   {"1.5", seconds(180)}};
  for (const auto& c : cases)
    EXPECT_EQ(http_timeout_from_raw(c.raw), c.expected) << c.raw.value_or("(unset)");
  ::setenv("LARCH_HTTP_TIMEOUT_SECS", "\t12\n", 1);
  EXPECT_EQ(http_timeout_from_env(), seconds(12));
  ::unsetenv("LARCH_HTTP_TIMEOUT_SECS");
  EXPECT_EQ(http_timeout_from_env(), seconds(180));
  EXPECT_EQ(normalize_http_timeout(seconds(0)), seconds(180));
  EXPECT_EQ(HttpTransport::with_timeout("http://x", seconds(0))->timeout(), seconds(180));
}

TEST(BaseUrl, BlankUsesThePlaceholderAndSlashesAreTrimmed) {
  EXPECT_EQ(effective_base_url("  "), "http://127.0.0.1:9");
  // Only blank input is replaced; other text comes back untouched, spaces and slash included.
  // Trailing slashes are removed by the transport, as the next check shows.
  EXPECT_EQ(effective_base_url(" http://h/ "), " http://h/ ");
  EXPECT_EQ(HttpTransport::with_timeout("http://h///", std::chrono::seconds(1))->base_url(),
            "http://h");
  EXPECT_EQ(nonempty(std::optional<std::string>(" a ")), "a");
  EXPECT_EQ(nonempty(std::optional<std::string>("  ")), std::nullopt);
  EXPECT_EQ(nonempty(std::nullopt), std::nullopt);
}

TEST(TransportFromEnv, TenantFallbackWhenUnsetOrEmpty) {
  ::unsetenv("TENANT_ID");
  ::unsetenv("LARCH_API_URL");
  auto t = transport_from_env("fallback");
  EXPECT_EQ(t.tenant_id, "fallback");
  EXPECT_EQ(t.base_url, "");
  ::setenv("TENANT_ID", "", 1);
  ::setenv("LARCH_API_URL", "http://x", 1);
  t = transport_from_env("fallback");
  EXPECT_EQ(t.tenant_id, "fallback");
  EXPECT_EQ(t.base_url, "http://x");
  ::setenv("TENANT_ID", " ", 1);
  // A single space is not empty, so it is kept as the tenant id and the fallback is not used.
  EXPECT_EQ(transport_from_env("fallback").tenant_id, " ");
  ::unsetenv("TENANT_ID");
  ::unsetenv("LARCH_API_URL");
}

// The transport's answer to one request, blocking or awaited on an io_context of its own.
TransportResult transport_send(testing::Way way, const Transport& t, const HttpRequest& request) {
  if (way == testing::Way::Blocking) return t.send(request);
  // `run()` returns once the coroutine has finished, so capturing the locals and the request by
  // reference is sound here.
  asio::io_context io;
  std::optional<TransportResult> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto sending = t.async_send(request);
        out = co_await std::move(sending);
      },
      asio::detached);
  io.run();
  // Still empty if the coroutine ended without storing a result; reported as an error so that the
  // test fails with a message.
  if (!out) return std::unexpected(TransportError{"the awaited send never finished", false});
  return std::move(*out);
}

TEST(Transport, SendsHeadersAndBodyKeepsStatusLocationAndContentType) {
  for (const auto way : {testing::Way::Blocking, testing::Way::Awaited}) {
    SCOPED_TRACE(testing::way_name(way));
    ScriptServer server;
    // A 404 is still a successful exchange for the transport; turning statuses into errors is left
    // to the request cycle.
    server.push(
        {404, "nope", {{"Content-Type", "text/plain"}, {"X-Other", "1"}, {"Location", "/l/x"}}});
    server.push({200, "{}", {}});
    const auto t = HttpTransport::with_timeout(server.base() + "//", std::chrono::seconds(5));

    HttpRequest post{"POST", "/v1/a?b=c", {{"X-Test", "yes"}}, "payload"};
    auto r = transport_send(way, *t, post);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "nope");
    // `X-Other` is dropped, and `Location` comes first although the server sent it last, so the
    // order is the transport's own.
    EXPECT_EQ(r->headers, (HeaderList{{"Location", "/l/x"}, {"Content-Type", "text/plain"}}));

    // The body given here must not reach the server, which the last check of this test confirms.
    HttpRequest get{"GET", "/v1/g", {}, "ignored"};
    r = transport_send(way, *t, get);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->headers.empty());

    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v1/a?b=c");
    EXPECT_EQ(seen[0].body, "payload");
    EXPECT_NE(seen[0].head.find("X-Test: yes\r\n"), std::string::npos);
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].body, "");
  }
}

TEST(Transport, NoResponseIsATransportErrorInTheSameWordsBothWays) {
  // Nothing listens on the discard port of the placeholder.
  const auto t = HttpTransport::with_timeout(effective_base_url(""), std::chrono::seconds(5));
  HttpRequest req{"GET", "/v1/x", {}, ""};
  const auto blocking = transport_send(testing::Way::Blocking, *t, req);
  const auto awaited = transport_send(testing::Way::Awaited, *t, req);
  ASSERT_FALSE(blocking);
  ASSERT_FALSE(awaited);
  // "Failed to connect to 127.0.0.1 port 9 after N ms: Couldn't connect to server"
  const auto without_time = [](const std::string& m) { return m.substr(0, m.find(" after ")); };
  EXPECT_EQ(without_time(awaited.error().message), without_time(blocking.error().message));
  EXPECT_TRUE(awaited.error().message.ends_with(": Couldn't connect to server"))
      << awaited.error().message;
}

TEST(Transport, TimeOutWhileWaitingIsATransportError) {
  for (const auto way : {testing::Way::Blocking, testing::Way::Awaited}) {
    SCOPED_TRACE(testing::way_name(way));
    ScriptServer server;
    // The answer takes 2.5 seconds against a 1-second limit, so the client gives up while waiting.
    // The server's destructor still sits out the delay, which makes each pass last about 2.5
    // seconds.
    server.push({200, "late", {}, std::chrono::milliseconds(2500)});
    const auto t = HttpTransport::with_timeout(server.base(), std::chrono::seconds(1));
    HttpRequest req{"GET", "/slow", {}, ""};
    const auto r = transport_send(way, *t, req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Operation timed out after ")) << r.error().message;
  }
}

// Every case runs both ways, blocking and awaited: the same requests, retries and errors.
class Cycle : public ::testing::TestWithParam<testing::Way> {
 protected:
  RequestCycle cycle(std::uint32_t attempts) {
    return RequestCycle(HttpTransport::with_timeout(server.base(), std::chrono::seconds(5)), signer,
                        "t1", RetryPolicy{attempts});
  }
  RequestCycle::Answer send(const RequestCycle& rc, std::string method, std::string path,
                            std::string body) {
    return testing::send_by(GetParam(), rc, std::move(method), std::move(path), std::move(body));
  }
  ScriptServer server;
  std::shared_ptr<CountingSigner> signer = std::make_shared<CountingSigner>();
};

INSTANTIATE_TEST_SUITE_P(Ways, Cycle,
                         ::testing::Values(testing::Way::Blocking, testing::Way::Awaited),
                         [](const auto& info) { return testing::way_name(info.param); });

// The 503 uses up the first answer and the retry gets the 200. Distinct "sig-1" and "sig-2"
// headers prove that the second attempt was signed anew, not resent.
TEST_P(Cycle, GatewayErrorsAreRetriedWithAFreshSignature) {
  server.push({503, "busy"});
  server.push({200, "second"});
  const auto r = send(cycle(3), "POST", "/v1/tenants/t1/search?x=1", "{}");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "second");
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].head.find("Authorization: sig-1\r\n"), std::string::npos);
  EXPECT_NE(seen[1].head.find("Authorization: sig-2\r\n"), std::string::npos);
  EXPECT_NE(seen[0].head.find("Accept: application/json\r\n"), std::string::npos);
  EXPECT_NE(seen[0].head.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(seen[0].target, "/v1/tenants/t1/search?x=1");
  // Signed without the query.
  EXPECT_EQ(signer->calls[0], "t1 POST /v1/tenants/t1/search {}");
}

TEST_P(Cycle, AttemptLimitsAndWhatIsNeverRetried) {
  // `requests` is how many attempts must reach the server; answers beyond that stay unused. 502,
  // 503 and 504 are retried, 500 and 429 are not, and a limit of 0 still sends once. With three
  // attempts and three 502s the last body, "3", is the one reported.
  struct Case {
    std::uint32_t attempts;
    std::vector<Scripted> answers;
    std::size_t requests;
    std::expected<std::string, std::pair<int, std::string>> result;
  } cases[] = {
      {1, {{503, "a"}, {200, "b"}}, 1, std::unexpected(std::pair{503, "a"})},
      {0, {{503, "a"}, {200, "b"}}, 1, std::unexpected(std::pair{503, "a"})},
      {2, {{504, "a"}, {200, "b"}}, 2, "b"},
      {3,
       {{502, "1"}, {502, "2"}, {502, "3"}, {200, "x"}},
       3,
       std::unexpected(std::pair{502, "3"})},
      {3, {{500, "e"}, {200, "x"}}, 1, std::unexpected(std::pair{500, "e"})},
      {3, {{429, "slow"}, {200, "x"}}, 1, std::unexpected(std::pair{429, "slow"})},
      {3, {{204, ""}}, 1, ""},
  };
  for (auto& c : cases) {
    // A new server per case keeps unused answers from leaking into the next one.
    ScriptServer fresh;
    for (auto& a : c.answers) fresh.push(a);
    RequestCycle rc(HttpTransport::with_timeout(fresh.base(), std::chrono::seconds(5)), signer,
                    "t1", RetryPolicy{c.attempts});
    const auto r = send(rc, "GET", "/v1/x", "");
    EXPECT_EQ(fresh.seen().size(), c.requests);
    if (c.result) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ClientError::Kind::Http);
      EXPECT_EQ(r.error().status(), c.result.error().first);
      EXPECT_EQ(r.error().text(), c.result.error().second);
    }
  }
}

TEST_P(Cycle, ErrorBodiesAreLossyTextAndSigningFailuresStopBeforeSending) {
  // 0xFF cannot occur in UTF-8, so it becomes the replacement character U+FFFD, the bytes EF BF BD
  // expected below.
  server.push({404, "bad \xFF byte"});
  auto r = send(cycle(3), "GET", "/v1/x", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "http 404: bad \xEF\xBF\xBD byte");

  signer->fail = true;
  r = send(cycle(3), "GET", "/v1/x", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "sign: missing signing key");
  EXPECT_EQ(r.error().debug(), "Sign(Missing)");
  // Still the one request from the first part: the failed signature stopped the second before
  // anything was sent.
  EXPECT_EQ(server.seen().size(), 1u);

  signer->fail = false;
  // An empty base URL leads to the placeholder address, so this fails without any HTTP status and
  // must be reported as a transport error.
  RequestCycle nowhere(build_transport(""), signer, "t1");
  r = send(nowhere, "GET", "/v1/x", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Transport);
  EXPECT_TRUE(r.error().display().starts_with("transport: "));
}

TEST(ClientErrorForms, DisplayAndDebug) {
  // The debug form quotes and escapes its text: the quotes gain backslashes and the newline shows
  // as a backslash and an n. The display form below prints the text as it is after a short prefix.
  EXPECT_EQ(ClientError::http(502, "bad \"gw\"\n").debug(),
            R"(Http { status: 502, body: "bad \"gw\"\n" })");
  EXPECT_EQ(ClientError::http(502, "x").display(), "http 502: x");
  EXPECT_EQ(ClientError::transport("timed out").debug(), R"(Transport("timed out"))");
  EXPECT_EQ(ClientError::json("expected value").display(), "json: expected value");
  EXPECT_EQ(ClientError::config("no url").display(), "config: no url");
  EXPECT_EQ(ClientError::config("no url").debug(), R"(Config("no url"))");
  EXPECT_EQ(ClientError::sign(SignError::InvalidHex).display(), "sign: invalid hex");
}

}  // namespace
}  // namespace sdk
