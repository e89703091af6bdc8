// Backend exchanges keep their connections: how many the backend sees over many searches, how
// many sockets linger in TIME_WAIT, and what happens when the backend closes a kept connection.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <sys/socket.h>

#include <boost/asio.hpp>

#include "common/runtime.hpp"
#include "common/text.hpp"
#include "sdk/document.hpp"
#include "sdk/surface.hpp"
#include "sdk/tests/fakes.hpp"
#include "tests/support/keep_alive_server.hpp"
#include "tests/support/sandbox.hpp"

namespace sdk {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using test_support::KeepAliveServer;
using test_support::Sandbox;

const std::string kTenant = "theological-studies";

std::uint64_t json_count(const std::string& body, const std::string& key) {
  const auto at = body.find("\"" + key + "\":");
  if (at == std::string::npos) return ~0ull;
  return std::strtoull(body.c_str() + at + key.size() + 3, nullptr, 10);
}

// TCP sockets in TIME_WAIT with the given port on either end, from the kernel's table.
std::size_t time_wait_sockets(std::uint16_t port) {
  std::size_t n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state;
      row >> slot >> local >> remote >> state;
      const auto port_of = [](const std::string& addr) {
        return std::strtoul(addr.substr(addr.find(':') + 1).c_str(), nullptr, 16);
      };
      if (state == "06" && (port_of(local) == port || port_of(remote) == port)) ++n;
    }
  }
  return n;
}

class SandboxConnections : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sandbox_ = new Sandbox(); }
  static void TearDownTestSuite() {
    delete sandbox_;
    sandbox_ = nullptr;
  }
  void SetUp() override {
    sandbox_->reset();
    ::setenv("LARCH_TENANT_SERVICE_SIGNING_KEY", test_support::kTestSeedHex, 1);
  }
  void TearDown() override { ::unsetenv("LARCH_TENANT_SERVICE_SIGNING_KEY"); }

  // Connections the sandbox accepted since the reset that carried a service request.
  static std::uint64_t service_connections() {
    return json_count(sandbox_->control("GET", "/__sandbox/connections"), "service");
  }
  static std::uint16_t port() {
    const auto& url = sandbox_->base_url();
    return static_cast<std::uint16_t>(std::stoul(url.substr(url.rfind(':') + 1)));
  }

  static Sandbox* sandbox_;
};

Sandbox* SandboxConnections::sandbox_ = nullptr;

TEST_F(SandboxConnections, FourHundredSearchesShareAHandfulOfConnections) {
  common::Runtime rt;
  auto client = DocumentClient::for_mcp_http_base(sandbox_->base_url(), kTenant);
  ASSERT_TRUE(client) << client.error().display();
  const std::size_t lingering_before = time_wait_sockets(port());

  // Each search is two exchanges (shortlist, then query), run as the host runs them.
  auto run = [&]() -> asio::awaitable<int> {
    int ok = 0;
    for (int i = 0; i < 400; ++i) {
      std::string q = i % 2 == 0 ? "light" : "shepherd";
      auto r = co_await client->search(q, false, std::nullopt);
      ok += r ? 1 : 0;
    }
    co_return ok;
  };
  EXPECT_EQ(rt.block_on(run()), 400);

  EXPECT_LE(service_connections(), 4u);
  // A connection per exchange would leave one socket per exchange in TIME_WAIT.
  EXPECT_LE(time_wait_sockets(port()), lingering_before + 4);
}

TEST_F(SandboxConnections, AConnectionTheSandboxClosedWhileIdleIsReplacedUnseen) {
  auto client = LarchClient::builder()
                    .base_url(sandbox_->base_url())
                    .tenant_id(kTenant)
                    .signer_arc(*ModeBSigner::from_key_hex(test_support::kTestSeedHex))
                    .build();
  ASSERT_TRUE(client) << client.error().display();
  for (int round = 1; round <= 3; ++round) {
    const auto library = client->library();
    ASSERT_TRUE(library) << "round " << round << ": " << library.error().display();
    const auto shortlist = client->family_shortlist("light");
    ASSERT_TRUE(shortlist) << "round " << round << ": " << shortlist.error().display();
    EXPECT_EQ(service_connections(), static_cast<std::uint64_t>(round));
    sandbox_->control("POST", "/__sandbox/connections/close-idle", "{}");
  }

  // The same, awaited as the host awaits its calls: the io_context's kept connection is closed
  // by the sandbox between rounds, and the next call still succeeds on a new one.
  sandbox_->reset();
  common::Runtime rt;
  auto docs = DocumentClient::for_mcp_http_base(sandbox_->base_url(), kTenant);
  ASSERT_TRUE(docs) << docs.error().display();
  auto rounds = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> failures;
    for (int round = 1; round <= 3; ++round) {
      auto library = co_await docs->library();
      if (!library) failures.push_back(library.error().display());
      std::string q = "light";
      auto searched = co_await docs->search(q, false, std::nullopt);
      if (!searched) failures.push_back(searched.error().display());
      if (service_connections() != static_cast<std::uint64_t>(round))
        failures.push_back("round " + std::to_string(round) + ": " +
                           std::to_string(service_connections()) + " connections");
      sandbox_->control("POST", "/__sandbox/connections/close-idle", "{}");
    }
    co_return failures;
  };
  EXPECT_EQ(rt.block_on(rounds()), std::vector<std::string>{});
}

// Signs each request with a header of its own: "sig-1", "sig-2", ...
class CountingSigner final : public Signer {
 public:
  std::expected<std::string, SignError> authorize(std::string_view, std::string_view,
                                                  std::string_view,
                                                  std::string_view) const override {
    return "sig-" + std::to_string(++count_);
  }

 private:
  mutable std::atomic<int> count_{0};
};

std::string authorization_of(const std::string& raw) {
  const auto at = common::ascii_lower(raw).find("\r\nauthorization: ");
  if (at == std::string::npos) return {};
  const auto start = at + 17;
  return raw.substr(start, raw.find("\r\n", start) - start);
}

TEST(KeptConnection, ClosedUnderARequestIsSignedAnewAndSentOnceMoreOnANewConnection) {
  using Step = KeepAliveServer::Step;
  struct Case {
    const char* name;
    std::deque<Step> steps;  // after one answered request that leaves a kept connection
    bool ok;
    // Of every request the server read after the first: (connection, Authorization).
    std::vector<std::pair<int, std::string>> seen;
  } cases[] = {
      // The kept connection dies under the request after the server read it: the request goes
      // once more, with a new signature, on a connection of its own.
      {"closed under the request", {Step::Close, Step::Answer}, true, {{1, "sig-2"}, {2, "sig-3"}}},
      // The new connection fails too: that is the transport failure, and nothing more is sent.
      {"the new connection closes too",
       {Step::Close, Step::Close, Step::Answer},
       false,
       {{1, "sig-2"}, {2, "sig-3"}}},
      // The resend is part of the attempt; the gateway retry that follows a 503 still comes.
      {"then a gateway answer",
       {Step::Close, Step::Busy, Step::Answer},
       true,
       {{1, "sig-2"}, {2, "sig-3"}, {2, "sig-4"}}},
  };
  for (const auto way : {testing::Way::Blocking, testing::Way::Awaited}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::way_name(way));
      KeepAliveServer server;
      const RequestCycle cycle(HttpTransport::with_timeout(server.base(), std::chrono::seconds(5)),
                               std::make_shared<CountingSigner>(), kTenant);
      // The awaited way keeps its connections per io_context: both sends run on one.
      std::optional<RequestCycle::Answer> first, second_answer;
      if (way == testing::Way::Blocking) {
        first = cycle.send("POST", "/v1/x", R"({"q":"light"})");
        ASSERT_TRUE(*first) << c.name;
        server.script(c.steps);
        second_answer = cycle.send("POST", "/v1/x", R"({"q":"light"})");
      } else {
        asio::io_context io;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              auto sending = cycle.async_send("POST", "/v1/x", R"({"q":"light"})");
              first = co_await std::move(sending);
              if (!*first) co_return;
              server.script(c.steps);
              auto again = cycle.async_send("POST", "/v1/x", R"({"q":"light"})");
              second_answer = co_await std::move(again);
            },
            asio::detached);
        io.run();
        ASSERT_TRUE(first && *first) << c.name;
        ASSERT_TRUE(second_answer) << c.name;
      }
      const auto& second = *second_answer;
      EXPECT_EQ(second.has_value(), c.ok) << c.name;
      if (second) {
        EXPECT_EQ(*second, "{}") << c.name;
      } else {
        EXPECT_EQ(second.error().display(), "transport: Empty reply from server") << c.name;
      }
      const auto seen = server.seen();
      ASSERT_FALSE(seen.empty()) << c.name;
      // Connections numbered by their first request: libcurl may open one for its own resend
      // that is refused before anything goes on it.
      std::map<int, int> number;
      for (const auto& [n, bytes] : seen) number.emplace(n, static_cast<int>(number.size()) + 1);
      std::vector<std::pair<int, std::string>> after;
      for (std::size_t i = 1; i < seen.size(); ++i) {
        after.emplace_back(number.at(seen[i].first), authorization_of(seen[i].second));
        // The same request each time, but for its signature.
        EXPECT_EQ(seen[i].second.substr(seen[i].second.find("\r\n\r\n")),
                  seen[0].second.substr(seen[0].second.find("\r\n\r\n")))
            << c.name;
      }
      EXPECT_EQ(after, c.seen) << c.name;
    }
  }
}

TEST(KeptConnection, TheTransportItselfNeverSendsARequestTwice) {
  using Step = KeepAliveServer::Step;
  // A kept connection that ends under a request: reported as such, the request sent once.
  {
    KeepAliveServer server;
    const auto transport = HttpTransport::with_timeout(server.base(), std::chrono::seconds(5));
    const HttpRequest request{
        "POST", "/v1/x", {{"Authorization", "sig-1"}}, R"({"q":"light"})", false};
    ASSERT_TRUE(transport->send(request));
    server.script({Step::Close, Step::Answer});
    const auto second = transport->send(request);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "Empty reply from server");
    EXPECT_TRUE(second.error().kept_connection_ended);
    EXPECT_EQ(server.seen().size(), 2u);
    // A fresh connection is asked for, and kept for the next request.
    HttpRequest fresh = request;
    fresh.fresh_connection = true;
    ASSERT_TRUE(transport->send(fresh));
    ASSERT_TRUE(transport->send(request));
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_GT(seen[2].first, 1);
    EXPECT_EQ(seen[3].first, seen[2].first);
  }
  // A connection of its own that closes without an answer fails at once, as it always did, and
  // is not taken for a kept one that ended.
  KeepAliveServer server;
  server.script({Step::Close});
  const auto transport = HttpTransport::with_timeout(server.base(), std::chrono::seconds(5));
  const auto r = transport->send(HttpRequest{"GET", "/v1/y", {}, {}, false});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().kept_connection_ended);
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST(AwaitedCalls, TwoHundredSlowCallsAreAllInFlightAtOnceWithoutPoolThreads) {
  // The backend holds every answer until all 200 requests have arrived: calls that each held a
  // thread, or waited in a queue for one, would never all get there.
  constexpr int kCalls = 200;
  KeepAliveServer server;
  server.script(std::deque<KeepAliveServer::Step>(kCalls, KeepAliveServer::Step::Hold));
  const RequestCycle cycle(HttpTransport::with_timeout(server.base(), std::chrono::seconds(60)),
                           std::make_shared<CountingSigner>(), kTenant);
  // Ends before the cycle and the server: a call still waiting when the test gives up is dropped.
  common::Runtime rt;
  const std::size_t pool_before = rt.blocking_pool().threads();
  struct Seen {
    std::size_t arrived = 0;
    std::size_t pool_threads = 0;
    int answered = 0;
  };
  auto run = [&]() -> asio::awaitable<Seen> {
    auto ex = co_await asio::this_coro::executor;
    auto answered = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kCalls; ++i) {
      asio::co_spawn(
          ex,
          [&cycle, answered]() -> asio::awaitable<void> {
            auto sending = cycle.async_send("POST", "/v1/x", R"({"q":"light"})");
            auto r = co_await std::move(sending);
            if (r && *r == "{}") ++*answered;
          },
          asio::detached);
    }
    asio::steady_timer pause(ex);
    for (int i = 0; i < 2000 && server.seen().size() < kCalls; ++i) {
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::use_awaitable);
    }
    Seen seen{server.seen().size(), rt.blocking_pool().threads(), 0};
    server.release();
    for (int i = 0; i < 2000 && *answered < kCalls; ++i) {
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::use_awaitable);
    }
    seen.answered = *answered;
    co_return seen;
  };
  const Seen seen = rt.block_on(run());
  EXPECT_EQ(seen.arrived, static_cast<std::size_t>(kCalls));
  EXPECT_LE(seen.pool_threads, pool_before);
  EXPECT_EQ(seen.answered, kCalls);
}

}  // namespace
}  // namespace sdk
