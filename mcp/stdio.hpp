#pragma once

// MCP over a pair of byte streams (normally standard input and output): one JSON-RPC message
// per line in each direction. Nothing but protocol messages is ever written to the output.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "mcp/handler.hpp"

namespace mcp {

struct StdioOptions {
  int input_fd = 0;
  int output_fd = 1;
  // A longer line is dropped unread and answered with an invalid-request error.
  std::size_t max_message_bytes = std::size_t{16} << 20;
};

enum class QuitReason { InputClosed, InputFailed, OutputFailed };

struct StdioError {
  std::string message;
};

// Serves `handler` until the input ends; requests run concurrently and each answer is written
// as soon as it is ready, by one writer task (senders wait while its queue is full). Calls still
// running when the input ends are finished and answered before this returns; cancelled ones are
// neither answered nor waited for. Fails when the input ends before the client initialized.
asio::awaitable<std::expected<QuitReason, StdioError>> serve_stdio(
    std::shared_ptr<ServerHandler> handler, StdioOptions options = {});

}  // namespace mcp
