// What the MCP layer costs per request, apart from any tool work: decoding the line, dispatching
// it to the server and encoding the answer. tools/list is the case that exercises all three
// with a sizeable answer (four tools with their schemas).
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "host/tools/mcp_handler.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/session.hpp"

namespace {

class NoPeer : public mcp::Peer {
 public:
  boost::asio::awaitable<std::expected<void, std::string>> send(std::string) override {
    co_return std::expected<void, std::string>{};
  }
};

std::shared_ptr<mcp::Session> initialized_session() {
  // The backend is never asked: listing tools needs none.
  ::setenv("LARCH_TENANT_SERVICE_SIGNING_KEY", std::string(64, '7').c_str(), 1);
  ::setenv("LARCH_API_URL", "http://127.0.0.1:9", 1);
  auto built = host::LarchMcpServer::from_env(std::make_shared<const host::Stores>());
  if (!built) std::abort();
  auto server = std::make_shared<host::LarchMcpServer>(std::move(*built));
  auto session = std::make_shared<mcp::Session>(server, std::make_shared<NoPeer>());
  session->receive(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
      R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
  return session;
}

void ToolsList(benchmark::State& state) {
  auto session = initialized_session();
  boost::asio::io_context io;
  const std::string request = R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{}})";
  std::size_t bytes = 0;
  for (auto _ : state) {
    mcp::Session::Step step = session->receive(request);
    std::string reply;
    boost::asio::co_spawn(
        io, session->run(std::move(*step.pending)),
        [&](std::exception_ptr, std::optional<std::string> r) { reply = r.value_or(""); });
    io.run();
    io.restart();
    bytes = reply.size();
    benchmark::DoNotOptimize(reply);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(ToolsList);

void DecodeToolsCall(benchmark::State& state) {
  const std::string request =
      R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"search","arguments":)"
      R"({"q":"the lord is my shepherd","all_results":false},"_meta":{"progressToken":12}}})";
  for (auto _ : state) {
    auto in = mcp::decode_message(request);
    benchmark::DoNotOptimize(in);
  }
}
BENCHMARK(DecodeToolsCall);

void Ping(benchmark::State& state) {
  auto session = initialized_session();
  const std::string request = R"({"jsonrpc":"2.0","id":"p","method":"ping"})";
  for (auto _ : state) {
    auto step = session->receive(request);
    benchmark::DoNotOptimize(step);
  }
}
BENCHMARK(Ping);

}  // namespace

BENCHMARK_MAIN();
