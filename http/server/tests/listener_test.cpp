#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "http/server/server.hpp"
#include "http/server/tests/test_server.hpp"

namespace http::testing {
namespace {

using namespace std::chrono_literals;

Router health_only() {
  Router r;
  r.get("/health", [](Request) -> asio::awaitable<Response> {
    co_return Response::with_body(200, "application/json", R"({"status":"ok"})");
  });
  return r;
}

int tcp_socket(bool listening) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (listening) ::listen(fd, 16);
  return fd;
}

unsigned short port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

TEST(Listener, AnInheritedListeningSocketIsServedAndAnythingElseIsRefused) {
  struct Case {
    const char* what;
    std::function<int()> make;
  };
  const Case refused[] = {
      {"a TCP socket that does not listen", [] { return tcp_socket(false); }},
      {"a UDP socket", [] { return ::socket(AF_INET, SOCK_DGRAM, 0); }},
      {"a listening Unix socket",
       [] {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // An abstract name: nothing is left in the file system.
         std::snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "larch-test-%d", ::getpid());
         ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
         ::listen(fd, 4);
         return fd;
       }},
      {"a pipe",
       [] {
         int ends[2];
         if (::pipe(ends) != 0) return -1;
         ::close(ends[1]);
         return ends[0];
       }},
      {"a closed descriptor", [] { return 1000; }},
  };
  asio::io_context io;
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const int fd = c.make();
    auto adopted = adopt_listener(io.get_executor(), fd);
    EXPECT_FALSE(adopted.has_value());
    // A refused descriptor stays open for its owner.
    if (fd != 1000) {
      EXPECT_NE(::fcntl(fd, F_GETFD), -1);
      ::close(fd);
    }
  }

  const int fd = tcp_socket(true);
  const unsigned short port = port_of(fd);
  TestServer server(health_only(), {}, fd);
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  RawClient client(port);
  ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto res = client.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u);
}

// Connections go to the executors given, in turn, and each one's requests are all answered
// on its executor's thread: on a strand of the connection's own, or, when each executor runs one
// handler at a time, straight on the executor.
TEST(Listener, ConnectionsRunOnTheGivenExecutorsInTurn) {
  for (const bool serial : {false, true}) {
    SCOPED_TRACE(serial ? "executors run serially" : "a strand per connection");
    asio::io_context homes[2];
    std::vector<std::thread> threads;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (auto& home : homes) {
      guards.push_back(asio::make_work_guard(home));
      threads.emplace_back([&home] { home.run(); });
    }
    Router r;
    r.get("/thread", [](Request) -> asio::awaitable<Response> {
      const auto executor = co_await asio::this_coro::executor;
      std::ostringstream id;
      id << std::this_thread::get_id()
         << (executor.target<asio::io_context::executor_type>() != nullptr ? " plain" : " strand");
      co_return Response::with_body(200, "text/plain", id.str());
    });
    ServerOptions options;
    options.connection_executors = {homes[0].get_executor(), homes[1].get_executor()};
    options.executors_run_serially = serial;
    std::string answered[4];
    {
      TestServer server(std::move(r), options);
      for (auto& thread_id : answered) {
        RawClient client(server.port());
        // Two requests on one connection: both on the same thread.
        std::string seen[2];
        for (auto& one : seen) {
          ASSERT_TRUE(client.send("GET /thread HTTP/1.1\r\nHost: t\r\n\r\n"));
          auto res = client.read_response();
          ASSERT_TRUE(res);
          one = res->body;
        }
        EXPECT_EQ(seen[0], seen[1]);
        EXPECT_TRUE(seen[0].ends_with(serial ? " plain" : " strand")) << seen[0];
        thread_id = seen[0];
      }
    }
    for (auto& guard : guards) guard.reset();
    for (auto& t : threads) t.join();
    EXPECT_NE(answered[0], answered[1]);
    EXPECT_EQ(answered[0], answered[2]);
    EXPECT_EQ(answered[1], answered[3]);
  }
}

TEST(Listener, BindingATakenAddressIsAnError) {
  TestServer first(health_only());
  asio::io_context io;
  const asio::ip::tcp::endpoint taken(asio::ip::make_address("127.0.0.1"), first.port());
  auto second = bind_listener(io.get_executor(), taken);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), std::errc::address_in_use);
}

TEST(Listener, RunningOutOfDescriptorsPausesAcceptingWithoutEndingIt) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime opens files of its own to check memory (its vptr check reads the
  // process's maps), so a process without a free descriptor trips its checks, not ours. The
  // release build runs this test.
  GTEST_SKIP() << "needs descriptors the sanitizer runtime would take";
#endif
  TestServer server(health_only());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The client's socket takes the lowest free descriptor; the server then has none left.
  const int lowest = ::dup(0);
  ::close(lowest);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::optional<RawClient> client;
  client.emplace(server.port());
  const bool sent = client->send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(sent);
  auto res = client->read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u);
}

}  // namespace
}  // namespace http::testing
