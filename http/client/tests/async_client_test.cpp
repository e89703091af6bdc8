// The asynchronous client against a loopback server: the same requests and outcomes as the
// blocking client, many exchanges waiting at once on one thread, kept connections, and the
// failures a caller must be able to tell apart.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "http/client/curl_client.hpp"
#include "tests/support/keep_alive_server.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
using test_support::KeepAliveServer;
using Step = KeepAliveServer::Step;
using Outcome = std::expected<ClientResponse, ClientFailure>;

// Runs the io_context on this thread until `done` holds.
template <class Done>
void run_until(asio::io_context& io, Done done) {
  // The condition is checked before each handler. run_one blocks for the next one and answers 0
  // once the context is stopped or out of work, so the loop can end with `done` still false and
  // callers check the result afterwards.
  while (!done() && io.run_one() > 0) {
  }
}

// Runs the exchanges at once on an io_context of one thread and answers their outcomes in order.
std::vector<Outcome> run_async(std::vector<ClientRequest> requests) {
  asio::io_context io;
  // Sized up front so that each coroutine fills slot i whatever order the exchanges end in. A slot
  // still empty after the run marks an exchange that did not finish.
  std::vector<std::optional<Outcome>> outcomes(requests.size());
  std::size_t finished = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // co_spawn keeps the lambda until its coroutine ends, so the copied i and the moved-in request
    // outlast this turn of the loop. Nothing runs before run_until below.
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
  // at(0) throws when the exchange did not finish, so the test fails there instead of reading past
  // the end.
  return std::move(out.at(0));
}

ClientRequest request_to(const std::string& base, std::string method, std::string body = {}) {
  ClientRequest r;
  r.method = std::move(method);
  r.url = base + "/v1/things?x=1";
  r.headers = {{"content-type", "application/json"}, {"x-trace", "abc"}, {"x-empty", ""}};
  r.body = std::move(body);
  // Lets the connection be kept, which the tests on reuse rely on; the framing test turns it off
  // again.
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
    // A server for each case, so that seen()[0] is the blocking client's request and seen()[1] the
    // asynchronous client's.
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
    // Both requests went to the same base URL, so their bytes can be compared in full.
    EXPECT_EQ(seen[1].second, seen[0].second);
    EXPECT_NE(seen[1].second.find("x-empty:"), std::string::npos);
    EXPECT_EQ(seen[1].second.find("Expect:"), std::string::npos);
  }
}

// A request that the socket cannot take at once (here 8 MiB against the kernel's buffers) goes out
// in pieces as the server reads, whole and in order; a small one goes out at once.
TEST(AsyncPerform, ARequestLargerThanTheSocketTakesArrivesWhole) {
  std::string body(8 << 20, '\0');
  // The letters run a, h, o, v, c and so on, repeating after 26 bytes, so a piece lost or out of
  // order shows unless it shifts the text by a multiple of 26.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
  KeepAliveServer server;
  const auto async = run_async(request_to(server.base(), "POST", body));
  ASSERT_TRUE(async) << async.error().description;
  EXPECT_EQ(async->status, 200);
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_GE(seen[0].second.size(), body.size());
  // The head comes first in the recorded bytes, so the body is compared with their end. The length
  // announced in the head is 8388608.
  EXPECT_TRUE(seen[0].second.ends_with(body));
  EXPECT_NE(seen[0].second.find("Content-Length: " + std::to_string(body.size())),
            std::string::npos);
}

TEST(AsyncPerform, ManyExchangesWaitAtOnceOnOneThreadAndKeepTheirConnections) {
  constexpr int kAtOnce = 24;
  KeepAliveServer server;
  server.script(std::deque<Step>(kAtOnce, Step::Hold));
  asio::io_context io;
  // Raised on the runner thread in the first round and read on both threads, hence atomic.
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
  // This one thread runs the whole client side while the test thread watches the server; it ends
  // at 24 answers.
  std::thread runner([&] { run_until(io, [&] { return answered == kAtOnce; }); });
  // Every answer is held until all requests arrived, which an exchange that held the one
  // thread would never let happen.
  for (int i = 0; i < 2000 && server.seen().size() < kAtOnce; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // EXPECT rather than ASSERT: returning from here would destroy a joinable std::thread, which
  // terminates the program.
  EXPECT_EQ(server.seen().size(), static_cast<std::size_t>(kAtOnce));
  server.release();
  runner.join();
  EXPECT_EQ(answered, kAtOnce);

  // The next round finds the connections kept. (The context ran out of work in between.)
  io.restart();
  send_all(kAtOnce);
  // The counter still holds the first round's 24, so the second round is over at 48.
  run_until(io, [&] { return answered == 2 * kAtOnce; });
  EXPECT_EQ(answered, 2 * kAtOnce);
  int connections = 0;
  // Each entry pairs a connection's number with the bytes it carried. After 48 requests, a highest
  // number of 24 means that the second round opened no further connection.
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
  // The three exchanges run strictly one after another: the first leaves a connection to keep, the
  // second meets its end, and the third asks for a new one.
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
  // Nothing has run the io_context yet, so the coroutine has not started and this script is in
  // place before its first request.
  server.script({Step::Answer, Step::Close, Step::Answer});
  run_until(io, [&] { return outcomes.size() == 3; });
  ASSERT_EQ(outcomes.size(), 3u);
  ASSERT_TRUE(outcomes[0]);
  ASSERT_FALSE(outcomes[1]);
  // The flag sets this failure apart from a refused connection or a time-out, for which the tests
  // below expect false.
  EXPECT_TRUE(outcomes[1].error().kept_connection_ended);
  EXPECT_EQ(outcomes[1].error().description, "Empty reply from server");
  ASSERT_TRUE(outcomes[2]) << outcomes[2].error().description;
  // Four requests reached the server after the first one, each once; the last on a new
  // connection.
  const auto seen = server.seen();
  // seen[0] belongs to the exchange before this io_context, seen[1] to seen[3] to the three above.
  // Sending the failed POST a second time would make five.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].first, seen[1].first);
  EXPECT_NE(seen[3].first, seen[2].first);
}

TEST(AsyncPerform, FailuresReadAsTheBlockingClientReadsThem) {
  // A port nothing listens on.
  std::string refused_base;
  {
    asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor closes at the end of the block, so a
    // later connection to that port is refused.
    asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
    refused_base = "http://127.0.0.1:" + std::to_string(a.local_endpoint().port());
  }
  KeepAliveServer silent;
  // One Hold for the blocking client and one for the asynchronous client, so that both run into
  // the 200 ms time-out.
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
    // For a text without " after ", find answers npos and substr keeps it whole, so failures other
    // than the time-out are compared in full.
    EXPECT_EQ(words(async.error().description), words(sync.error().description));
  }
}

TEST(AsyncPerform, ExchangesPastTheirDeadlineEndOnWhicheverThreadWaitsForThem) {
  constexpr int kHeld = 8;
  KeepAliveServer server;
  server.script(std::deque<Step>(kHeld, Step::Hold));
  asio::io_context io;
  // Keeps run() from returning once the held exchanges have ended, so that both threads are still
  // there for the exchange started later.
  auto guard = asio::make_work_guard(io);
  std::mutex m;
  std::vector<Outcome> outcomes;
  for (int i = 0; i < kHeld; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          // The exchange started first has the latest deadline: 100 + 40 * 8 = 420 ms for i = 0,
          // down to 140 ms for i = 7.
          ClientRequest r = request_to(server.base(), "POST", "{}");
          // Deadlines spread out, so that the one timer moves from each to the next.
          r.timeout = std::chrono::milliseconds(100 + 40 * (kHeld - i));
          auto outcome = co_await async_perform(std::move(r));
          // Taken after the co_await, because the coroutine may resume on the other thread and a
          // mutex must be unlocked by the thread that locked it.
          std::lock_guard lock(m);
          outcomes.push_back(std::move(outcome));
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) threads.emplace_back([&] { io.run(); });
  const auto count = [&] {
    std::lock_guard lock(m);
    return outcomes.size();
  };
  // Waits up to about 5 seconds, well beyond the latest deadline of 420 ms.
  for (int i = 0; i < 1000 && count() < kHeld; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    std::lock_guard lock(m);
    ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(kHeld));
    for (const auto& o : outcomes) {
      ASSERT_FALSE(o);
      EXPECT_TRUE(o.error().description.starts_with("Operation timed out after "))
          << o.error().description;
      EXPECT_FALSE(o.error().kept_connection_ended);
    }
  }
  // None of the connections that timed out is kept: the next exchange opens its own.
  server.release();
  // Written by a coroutine on one of the two threads and polled here, so both sides take m.
  std::optional<Outcome> after;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto o = co_await async_perform(request_to(server.base(), "GET"));
        std::lock_guard lock(m);
        after = std::move(o);
      },
      asio::detached);
  for (int i = 0; i < 1000; ++i) {
    {
      // The inner block ends before the sleep, which leaves the lock free for the coroutine to
      // store its outcome.
      std::lock_guard lock(m);
      if (after) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  guard.reset();
  // Stopping makes run() return even if the exchange is still waiting, so the joins do not depend
  // on it. After them no other thread touches `after`, and it is read without the lock.
  io.stop();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(after.has_value());
  ASSERT_TRUE(*after) << after->error().description;
  EXPECT_EQ((*after)->status, 200);
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kHeld + 1));
  // seen.back() is the exchange sent after the time-outs; its connection number must differ from
  // those of the eight held requests.
  for (int i = 0; i < kHeld; ++i) EXPECT_NE(seen.back().first, seen[i].first);
}

TEST(AsyncPerform, RefusesARequestWhoseTextWouldBreakItsLinesAndSendsNothing) {
  KeepAliveServer server;
  ClientRequest injected_header = request_to(server.base(), "POST", "{}");
  // The line break would end x-note early and turn the rest into a header of its own.
  injected_header.headers.emplace_back("x-note", "a\r\nx-injected: 1");
  ClientRequest injected_name = request_to(server.base(), "POST", "{}");
  injected_name.headers.emplace_back("x-a\nb", "1");
  // Written out as it stands, this method would form a complete request head followed by the start
  // of a second request.
  ClientRequest bad_method = request_to(server.base(), "GET / HTTP/1.0\r\n\r\nGET");
  // request_to appends its own path, giving "/a b/v1/things?x=1"; the space would end the target
  // early in the request line.
  ClientRequest spaced_url = request_to(server.base() + "/a b", "GET");
  for (const auto& r : {injected_header, injected_name, bad_method, spaced_url}) {
    const auto outcome = run_async(r);
    ASSERT_FALSE(outcome);
    EXPECT_FALSE(outcome.error().description.empty());
  }
  // Checked after all four refusals, so it covers every one of them.
  EXPECT_TRUE(server.seen().empty());
}

TEST(AsyncPerform, AnIoContextRunsOutOfWorkOnceItsExchangesEnd) {
  // The deadlines' timer waits for the earliest deadline under way; it must not keep an
  // io_context that has nothing else to do running until then.
  KeepAliveServer server;
  asio::io_context io;
  std::vector<Outcome> outcomes;
  // A lambda's coroutine reads its captures through the lambda object, and here co_spawn receives
  // just the coroutine. The lambda is therefore kept in a variable that lives through both runs.
  auto exchange = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto request = request_to(server.base(), "GET");
      // An hour is far beyond the 60 seconds given to run_for: a timer that counted as work would
      // use them up and leave the context not stopped.
      request.timeout = std::chrono::hours(1);
      auto outcome = co_await async_perform(std::move(request));
      outcomes.push_back(std::move(outcome));
    }
  };
  asio::co_spawn(io, exchange(), asio::detached);
  io.run_for(std::chrono::seconds(60));
  // Stopped: `run_for` came back because no work was left, not because its time was up.
  EXPECT_TRUE(io.stopped());
  ASSERT_EQ(outcomes.size(), 2u);
  for (const auto& o : outcomes) EXPECT_TRUE(o) << o.error().description;
  // The connection was kept all the same, and the context runs again for the next exchange.
  io.restart();
  asio::co_spawn(io, exchange(), asio::detached);
  io.run_for(std::chrono::seconds(60));
  EXPECT_TRUE(io.stopped());
  // The vector is not cleared in between, so the second run brings it from 2 outcomes to 4.
  ASSERT_EQ(outcomes.size(), 4u);
  for (const auto& o : outcomes) EXPECT_TRUE(o) << o.error().description;
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 4u);
  // One connection number for all four requests shows that the connection outlasted the context
  // running out of work between the two runs.
  for (const auto& [connection, bytes] : seen) EXPECT_EQ(connection, seen[0].first);
}

TEST(AsyncPerform, AnIoContextDestroyedWithAnExchangeUnderWayEndsIt) {
  KeepAliveServer server;
  server.script({Step::Hold});
  // Declared outside the block so that it can still be read after the io_context is destroyed.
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
    // Runs the client in slices of 5 ms and looks at the server in between, until the held request
    // has arrived or about 10 seconds are up.
    for (int i = 0; i < 2000 && server.seen().empty(); ++i)
      io.run_for(std::chrono::milliseconds(5));
    EXPECT_EQ(server.seen().size(), 1u);
  }
  // Destroying the io_context destroys the suspended coroutine's frame without resuming it, so the
  // assignment after the co_await is not reached.
  EXPECT_FALSE(resumed);
}

// A loopback listener that serves its connections one after another on a thread of its own.
class Listener {
 public:
  using tcp = asio::ip::tcp;
  explicit Listener(std::function<void(tcp::socket&)> serve) : serve_(std::move(serve)) {
    // Started in the constructor's body, when the members that the thread uses have been
    // constructed.
    thread_ = std::thread([this] {
      for (;;) {
        // A new socket for each turn; its destructor closes the connection after serve_ returns,
        // and no other client is accepted before that.
        tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stop_) return;
        serve_(s);
      }
    });
  }
  ~Listener() {
    // Set before connecting: otherwise the woken thread could still read false, serve this
    // connection and block in accept again, and the join would not return.
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket s(io_);
    s.connect(acceptor_.local_endpoint(), ec);  // wakes the accept
    // A serve_ call under way is waited for too, so one that keeps reading holds up the destructor
    // until its client closes.
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  std::function<void(tcp::socket&)> serve_;
  // Needed to construct the sockets, but not run: this class accepts and connects with blocking
  // calls.
  asio::io_context io_;
  // Declared after io_, which it is built on. Port 0 has the system choose the port that port()
  // reports.
  tcp::acceptor acceptor_{io_, {asio::ip::address_v4::loopback(), 0}};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A loopback server that answers each connection's first request with fixed bytes, then
// closes it.
class CannedServer {
 public:
  explicit CannedServer(std::string answer) : answer_(std::move(answer)) {}
  std::string base() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }

 private:
  std::string answer_;
  // Declared after answer_, which the listener's thread reads: members are destroyed in reverse
  // order, so the thread is joined while answer_ still exists.
  Listener listener_{[this](Listener::tcp::socket& s) {
    boost::system::error_code ec;
    asio::streambuf buf;
    // Reads until the blank line that ends the request's head; a body is not waited for.
    asio::read_until(s, buf, "\r\n\r\n", ec);
    // An empty answer writes nothing, so the client just sees the connection close.
    asio::write(s, asio::buffer(answer_), ec);
    ::shutdown(s.native_handle(), SHUT_RDWR);
  }};
};

TEST(AsyncPerform, ReadsEveryFramingOfAnAnswerAsTheBlockingClientDoes) {
  struct Case {
    const char* name;
    const char* method;
    const char* answer;
    int status;  // 0: a failure
    const char* body;
  };
  // Once a head has arrived, a short body is no failure: the 502 announces 10 bytes, brings 3, and
  // is expected as status 502 with "abc". The HEAD answer also announces 10 bytes, but no body
  // follows.
  const Case cases[] = {
      {"chunked", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 200, "{}"},
      {"ended by close", "GET", "HTTP/1.1 200 OK\r\n\r\nabc", 200, "abc"},
      {"interim answer first", "POST",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nx", 201, "x"},
      {"cut short after the head", "GET",
       "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 10\r\n\r\nabc", 502, "abc"},
      {"head request", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", 200, ""},
      {"no answer at all", "GET", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer server(c.answer);
    ClientRequest r = request_to(server.base(), c.method, "{}");
    // The server closes each connection after one answer, so both exchanges open their own.
    r.reuse_connection = false;
    const auto sync = perform(r);
    const auto async = run_async(r);
    if (c.status == 0) {
      ASSERT_FALSE(sync);
      ASSERT_FALSE(async);
      EXPECT_EQ(async.error().description, sync.error().description);
      EXPECT_FALSE(async.error().kept_connection_ended);
      continue;
    }
    ASSERT_TRUE(sync) << sync.error().description;
    ASSERT_TRUE(async) << async.error().description;
    EXPECT_EQ(async->status, c.status);
    EXPECT_EQ(async->body, c.body);
    EXPECT_EQ(async->status, sync->status);
    EXPECT_EQ(async->body, sync->body);
    EXPECT_EQ(async->headers, sync->headers);
  }
}

// A self-signed certificate for the name "localhost" only, made for the test.
struct Certificate {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_EC_gen("P-256"), EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{X509_new(), X509_free};
  std::string pem;

  Certificate() {
    X509* x = cert.get();
    // Versions count from 0, so 2 means X.509 v3, which extensions need.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // The offsets are seconds from now: valid from an hour ago until an hour ahead.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key.get());
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // The subject is also the issuer, as a self-signed certificate requires.
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    // The alternative name is what the client matches the host against. CA:TRUE lets the
    // certificate stand as an authority when its own file is the client's list of authorities.
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"},
                                     std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(x, ext, -1);
      // X509_add_ext stores a copy, so this extension still has to be freed here.
      X509_EXTENSION_free(ext);
    }
    // Done last, because the signature covers the fields and extensions set above.
    X509_sign(x, key.get(), EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, which has no closing zero, so n bytes are
    // copied into pem before the BIO is freed.
    const long n = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<std::size_t>(n));
    BIO_free(bio);
  }
};

// A loopback HTTPS server that answers every request of a connection with 200 and "{}".
class TlsServer {
 public:
  explicit TlsServer(const Certificate& c) {
    SSL_CTX_use_certificate(tls_.native_handle(), c.cert.get());
    SSL_CTX_use_PrivateKey(tls_.native_handle(), c.key.get());
    // Emplaced after the certificate and key are set, since the Listener's thread starts accepting
    // at once.
    listener_.emplace([this](Listener::tcp::socket& s) {
      // Counted before the handshake, so a connection that the client then refuses counts as well.
      ++connections_;
      boost::system::error_code ec;
      // Wraps the socket by reference; the Listener's loop still owns and closes it.
      asio::ssl::stream<Listener::tcp::socket&> tls(s, tls_);
      tls.handshake(asio::ssl::stream_base::server, ec);
      asio::streambuf buf;
      while (!ec) {
        const std::size_t head = asio::read_until(tls, buf, "\r\n\r\n", ec);
        if (ec) break;
        // read_until may have read past the blank line, so just the head is dropped and the rest
        // stays for the next request. This suits requests without a body, such as the GETs below.
        buf.consume(head);
        ++requests_;
        asio::write(
            tls, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")),
            ec);
      }
    });
  }
  std::string url(std::string_view host) const {
    return "https://" + std::string(host) + ":" + std::to_string(listener_->port()) + "/v1";
  }
  int connections() const { return connections_; }
  int requests() const { return requests_; }

 private:
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::optional<Listener> listener_;  // last: it stops before what it serves with goes
};

TEST(AsyncPerform, SpeaksTlsToAPeerItCanVerifyAndRefusesOneItCannot) {
  const Certificate certificate;
  const auto trusted = std::filesystem::temp_directory_path() /
                       ("async_client_test_ca_" + std::to_string(::getpid()) + ".pem");
  // The temporary stream is destroyed at the end of the statement, which writes out and closes the
  // file before a client reads it.
  std::ofstream(trusted) << certificate.pem;
  const auto untrusted = trusted.string() + ".empty";
  std::ofstream(untrusted) << "";
  // The system's authorities are read through SSL_CERT_FILE when an io_context's first TLS
  // connection is made; each run below has its own io_context.
  const char* const saved = std::getenv("SSL_CERT_FILE");
  // Copied because setenv may invalidate the text that getenv pointed to. The pointer itself later
  // tells an unset variable from an empty one.
  const std::string saved_value = saved != nullptr ? saved : "";

  TlsServer server(certificate);
  const auto get = [](std::string url) {
    ClientRequest r;
    r.method = "GET";
    r.url = std::move(url);
    r.reuse_connection = true;
    return r;
  };

  ::setenv("SSL_CERT_FILE", trusted.c_str(), 1);
  // The server handles one connection at a time. run_async destroys its io_context, and the kept
  // connection with it, before it returns, which frees the server for the next run.
  const auto first = run_async(get(server.url("localhost")));
  ASSERT_TRUE(first) << first.error().description;
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "{}");
  {
    // Two exchanges in a row on one io_context share one connection.
    asio::io_context io;
    int answered = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 2; ++i) {
            const auto r = co_await async_perform(get(server.url("localhost")));
            if (r && r->status == 200) ++answered;
          }
        },
        asio::detached);
    run_until(io, [&] { return answered == 2; });
    EXPECT_EQ(answered, 2);
  }
  // The first run adds one request on one connection, the second two requests on one connection.
  EXPECT_EQ(server.requests(), 3);
  EXPECT_EQ(server.connections(), 2);

  // The certificate names "localhost", not the address.
  const auto by_address = run_async(get(server.url("127.0.0.1")));
  // The certificate's authority is still known in this run, so it is the name check that fails.
  ASSERT_FALSE(by_address);
  EXPECT_EQ(by_address.error().description,
            "SSL: no alternative certificate subject name matches target host name '127.0.0.1'");

  ::setenv("SSL_CERT_FILE", untrusted.c_str(), 1);
  // Here the name matches, but the empty file leaves the certificate without a known authority.
  const auto unknown = run_async(get(server.url("localhost")));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().description, "SSL certificate problem: self-signed certificate");

  // Restored, or removed if it was not set before, so that later tests in this process find the
  // environment unchanged.
  if (saved != nullptr) {
    ::setenv("SSL_CERT_FILE", saved_value.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  std::filesystem::remove(trusted);
  std::filesystem::remove(untrusted);
}

}  // namespace
}  // namespace http
