// Feeds arbitrary bytes to a connection as one incoming line: whatever comes in, the answer is a
// single JSON-RPC message on one line, and a decoded request keeps its id.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "mcp/jsonrpc.hpp"
#include "mcp/session.hpp"

namespace {

class Tools : public mcp::ServerHandler {
 public:
  mcp::ServerInfo get_info() const override {
    mcp::ServerInfo info;
    info.capabilities.tools = true;
    return info;
  }
};

class NoPeer : public mcp::Peer {
 public:
  boost::asio::awaitable<std::expected<void, std::string>> send(std::string) override {
    co_return std::expected<void, std::string>{};
  }
};

void check(bool ok) {
  if (!ok) std::abort();
}

void check_reply(const std::string& reply) {
  check(reply.find('\n') == std::string::npos);
  auto answer = mcp::decode_message(reply);
  check(answer.has_value() && answer->kind == mcp::Incoming::Kind::Response);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto decoded = mcp::decode_message(bytes);
  if (decoded && decoded->kind == mcp::Incoming::Kind::Request) {
    check_reply(mcp::encode_error(decoded->id, mcp::ErrorData::method_not_found()));
  }
  if (!decoded) check_reply(mcp::encode_error(decoded.error().id, decoded.error().error));

  // The same bytes through a connection, before and after the handshake.
  mcp::Session session(std::make_shared<Tools>(), std::make_shared<NoPeer>());
  for (int round = 0; round < 2; ++round) {
    mcp::Session::Step step = session.receive(bytes);
    if (step.reply) check_reply(*step.reply);
    session.receive(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"x"}})");
  }
  return 0;
}
