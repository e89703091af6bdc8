#pragma once

// A small tools server for exercising the protocol library: `echo` answers its `text` argument,
// `args` its arguments as sent, `block` waits on the blocking pool for the test's gate, `fail`
// answers a tool error, `slow` waits `ms` milliseconds and reports progress first, `throw`
// throws from inside the handler.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json/codec.hpp"
#include "common/runtime.hpp"
#include "mcp/handler.hpp"

namespace mcp::testing {

inline Tool make_tool(std::string name, std::string schema) {
  std::string description = "The " + name + " tool.";
  return Tool{std::move(name), std::move(description), common::json::RawJson{std::move(schema)}};
}

struct SlowArguments {
  std::uint64_t ms = 0;
  static constexpr auto json_fields() {
    return std::tuple{common::json::field("ms", &SlowArguments::ms)};
  }
};

// Holds `block` calls on the blocking pool until the test opens it, and counts how they ended.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::atomic<int> waiting{0};   // calls that reached the pool
  std::atomic<int> stopped{0};   // calls that saw their cancellation
  std::atomic<int> finished{0};  // calls that went on past the wait: a state change

  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    opened.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    opened.wait(lock, [this] { return open; });
  }
};

class TestHandler : public ServerHandler {
 public:
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

  ServerInfo get_info() const override {
    ServerInfo info;
    info.capabilities.tools = true;
    info.instructions = "Use the test tools.";
    return info;
  }

  asio::awaitable<Answer<ListToolsResult>> list_tools(RequestContext) override {
    ListToolsResult r;
    r.tools.push_back(
        make_tool("echo", R"({"type":"object","properties":{"text":{"type":"string"}}})"));
    r.tools.push_back(make_tool("slow", R"({"type":"object","properties":{}})"));
    co_return r;
  }

  asio::awaitable<Answer<CallToolResult>> call_tool(CallToolRequest request,
                                                    RequestContext context) override {
    if (request.name == "echo") {
      std::string_view text = "";
      if (request.arguments) {
        const auto ignored = (*request.arguments)["text"].get_string().get(text);
        (void)ignored;
      }
      co_return CallToolResult::success(std::string(text));
    }
    if (request.name == "args") {
      co_return CallToolResult::success(
          request.arguments ? common::json::minified(*request.arguments) : "none");
    }
    if (request.name == "fail") co_return CallToolResult::error("500 it broke");
    if (request.name == "block") {
      auto wait = [g = gate] {
        ++g->waiting;
        g->wait();
        return true;
      };
      auto waiting = common::spawn_blocking(std::move(wait));
      auto waited = co_await context.unless_cancelled(std::move(waiting), gate);
      if (!waited || context.cancelled()) {
        ++gate->stopped;
        co_return CallToolResult::error("cancelled");
      }
      ++gate->finished;
      co_return CallToolResult::success("released");
    }
    if (request.name == "throw") throw std::runtime_error("boom");
    if (request.name == "slow") {
      std::uint64_t ms = 0;
      if (request.arguments) {
        auto args = common::json::decode_element<SlowArguments>(*request.arguments);
        if (!args)
          co_return std::unexpected(ErrorData::invalid_params("failed to deserialize parameters: " +
                                                              args.error().message()));
        ms = args->ms;
      }
      auto sent = co_await context.notify_progress(1, 2, std::string("halfway"));
      if (!sent) co_return CallToolResult::error(sent.error());
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      timer.expires_after(std::chrono::milliseconds(ms));
      co_await timer.async_wait(boost::asio::use_awaitable);
      co_return CallToolResult::success("slept " + std::to_string(ms));
    }
    co_return std::unexpected(tool_not_found());
  }
};

}  // namespace mcp::testing
