// The asynchronous client against a loopback server: the same requests and outcomes as the
// blocking client, many exchanges waiting at once on one thread, kept connections, and the
// failures a caller must be able to tell apart.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "http/client/curl_client.hpp"
#include "tests/support/keep_alive_server.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
using test_support::KeepAliveServer;
using Step = KeepAliveServer::Step;
using Outcome = std::expected<ClientResponse, ClientFailure>;

// Runs the io_context on this thread until `done` holds. (Not until it runs out of work: the
// client's timer may wait on after the last exchange.)
template <class Done>
void run_until(asio::io_context& io, Done done) {
  while (!done() && io.run_one() > 0) {
  }
}

// Runs the exchanges at once on an io_context of one thread and answers their outcomes in order.
std::vector<Outcome> run_async(std::vector<ClientRequest> requests) {
  asio::io_context io;
  std::vector<std::optional<Outcome>> outcomes(requests.size());
  std::size_t finished = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    asio::co_spawn(
        io,
        [&outcomes, &finished, i,
         request = std::move(requests[i])]() mutable -> asio::awaitable<void> {
          auto outcome = co_await async_perform(std::move(request));
          outcomes[i] = std::move(outcome);
          ++finished;
        },
        asio::detached);
  }
  run_until(io, [&] { return finished == outcomes.size(); });
  std::vector<Outcome> out;
  for (auto& o : outcomes) {
    EXPECT_TRUE(o.has_value());
    if (o) out.push_back(std::move(*o));
  }
  return out;
}

Outcome run_async(ClientRequest request) {
  std::vector<ClientRequest> one;
  one.push_back(std::move(request));
  auto out = run_async(std::move(one));
  return std::move(out.at(0));
}

ClientRequest request_to(const std::string& base, std::string method, std::string body = {}) {
  ClientRequest r;
  r.method = std::move(method);
  r.url = base + "/v1/things?x=1";
  r.headers = {{"content-type", "application/json"}, {"x-trace", "abc"}, {"x-empty", ""}};
  r.body = std::move(body);
  r.reuse_connection = true;
  return r;
}

TEST(AsyncPerform, SendsTheBytesAndReadsTheAnswerAsTheBlockingClientDoes) {
  struct Case {
    const char* method;
    const char* body;
  };
  for (const Case c :
       {Case{"GET", ""}, Case{"POST", R"({"a":1})"}, Case{"DELETE", "gone"}, Case{"PUT", ""}}) {
    SCOPED_TRACE(c.method);
    KeepAliveServer server;
    const auto sync = perform(request_to(server.base(), c.method, c.body));
    const auto async = run_async(request_to(server.base(), c.method, c.body));
    ASSERT_TRUE(sync) << sync.error().description;
    ASSERT_TRUE(async) << async.error().description;
    EXPECT_EQ(async->status, 200);
    EXPECT_EQ(async->status, sync->status);
    EXPECT_EQ(async->body, "{}");
    EXPECT_EQ(async->body, sync->body);
    EXPECT_EQ(async->headers, sync->headers);
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].second, seen[0].second);
    EXPECT_NE(seen[1].second.find("x-empty:"), std::string::npos);
    EXPECT_EQ(seen[1].second.find("Expect:"), std::string::npos);
  }
}

TEST(AsyncPerform, ManyExchangesWaitAtOnceOnOneThreadAndKeepTheirConnections) {
  constexpr int kAtOnce = 24;
  KeepAliveServer server;
  server.script(std::deque<Step>(kAtOnce, Step::Hold));
  asio::io_context io;
  std::atomic<int> answered = 0;
  const auto send_all = [&](int n) {
    for (int i = 0; i < n; ++i) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            const auto r = co_await async_perform(request_to(server.base(), "POST", "{}"));
            if (r && r->status == 200) ++answered;
          },
          asio::detached);
    }
  };
  send_all(kAtOnce);
  std::thread runner([&] { run_until(io, [&] { return answered == kAtOnce; }); });
  // Every answer is held until all requests arrived, which an exchange that held the one
  // thread would never let happen.
  for (int i = 0; i < 2000 && server.seen().size() < kAtOnce; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(server.seen().size(), static_cast<std::size_t>(kAtOnce));
  server.release();
  runner.join();
  EXPECT_EQ(answered, kAtOnce);

  // The next round finds the connections kept.
  send_all(kAtOnce);
  run_until(io, [&] { return answered == 2 * kAtOnce; });
  EXPECT_EQ(answered, 2 * kAtOnce);
  int connections = 0;
  for (const auto& [number, bytes] : server.seen()) connections = std::max(connections, number);
  EXPECT_EQ(connections, kAtOnce);
}

TEST(AsyncPerform, AKeptConnectionThatEndsUnderARequestIsToldApartAndNotSentAgain) {
  KeepAliveServer server;
  server.script({Step::Answer, Step::Close, Step::Answer});
  ASSERT_TRUE(run_async(request_to(server.base(), "POST", "{}")));
  // The io_context of the first exchange is gone with its connections: keep one in this one.
  asio::io_context io;
  std::vector<Outcome> outcomes;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto first = co_await async_perform(request_to(server.base(), "POST", "{}"));
        outcomes.push_back(std::move(first));
        auto second = co_await async_perform(request_to(server.base(), "POST", "{}"));
        outcomes.push_back(std::move(second));
        ClientRequest fresh = request_to(server.base(), "POST", "{}");
        fresh.fresh_connection = true;
        auto third = co_await async_perform(std::move(fresh));
        outcomes.push_back(std::move(third));
      },
      asio::detached);
  server.script({Step::Answer, Step::Close, Step::Answer});
  run_until(io, [&] { return outcomes.size() == 3; });
  ASSERT_EQ(outcomes.size(), 3u);
  ASSERT_TRUE(outcomes[0]);
  ASSERT_FALSE(outcomes[1]);
  EXPECT_TRUE(outcomes[1].error().kept_connection_ended);
  EXPECT_EQ(outcomes[1].error().description, "Empty reply from server");
  ASSERT_TRUE(outcomes[2]) << outcomes[2].error().description;
  // Four requests reached the server after the first one, each once; the last on a new
  // connection.
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].first, seen[1].first);
  EXPECT_NE(seen[3].first, seen[2].first);
}

TEST(AsyncPerform, FailuresReadAsTheBlockingClientReadsThem) {
  // A port nothing listens on.
  std::string refused_base;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
    refused_base = "http://127.0.0.1:" + std::to_string(a.local_endpoint().port());
  }
  KeepAliveServer silent;
  silent.script({Step::Hold, Step::Hold});
  struct Case {
    const char* name;
    ClientRequest request;
  };
  ClientRequest refused = request_to(refused_base, "GET");
  ClientRequest slow = request_to(silent.base(), "GET");
  slow.timeout = std::chrono::milliseconds(200);
  ClientRequest bad_scheme = request_to("ftp://127.0.0.1:1", "GET");
  for (const Case& c : {Case{"refused", refused}, Case{"timed out", slow},
                        Case{"unsupported scheme", bad_scheme}}) {
    SCOPED_TRACE(c.name);
    const auto sync = perform(c.request);
    const auto async = run_async(c.request);
    ASSERT_FALSE(sync);
    ASSERT_FALSE(async);
    EXPECT_FALSE(async.error().kept_connection_ended);
    EXPECT_FALSE(async.error().description.empty());
    // The words differ only in the figures of a time-out ("after 201 milliseconds").
    const auto words = [](const std::string& d) { return d.substr(0, d.find(" after ")); };
    EXPECT_EQ(words(async.error().description), words(sync.error().description));
  }
}

TEST(AsyncPerform, AnIoContextDestroyedWithAnExchangeUnderWayEndsIt) {
  KeepAliveServer server;
  server.script({Step::Hold});
  bool resumed = false;
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await async_perform(request_to(server.base(), "GET"));
          resumed = true;
        },
        asio::detached);
    for (int i = 0; i < 2000 && server.seen().empty(); ++i)
      io.run_for(std::chrono::milliseconds(5));
    EXPECT_EQ(server.seen().size(), 1u);
  }
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace http
