#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "host/bin/oneshot.hpp"
#include "host/bin/outcome.hpp"
#include "host/log_targets.hpp"
#include "host/process/cli.hpp"
#include "host/process/envelope_auth.hpp"
#include "host/tools/mcp_handler.hpp"
#include "host/tools/stores.hpp"
#include "mcp/stdio.hpp"

namespace {

using host::bin::Outcome;
namespace asio = boost::asio;

void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

asio::awaitable<Outcome> run_stdio() {
  // The process's one set of stores.
  auto stores = std::make_shared<const host::Stores>();
  auto server = host::LarchMcpServer::from_env(std::move(stores));
  if (!server) co_return Outcome::error(std::string(host::diagnostic(server.error())));
  auto handler = std::make_shared<host::LarchMcpServer>(std::move(*server));
  // Protocol messages get a descriptor of their own and standard output is pointed at standard
  // error, so that nothing written to stdout by accident can corrupt the message stream.
  mcp::StdioOptions options;
  options.output_fd = ::dup(STDOUT_FILENO);
  if (options.output_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
    co_return Outcome::error("cannot set up standard output");
  auto served = co_await mcp::serve_stdio(std::move(handler), options);
  ::close(options.output_fd);
  if (!served) co_return Outcome::error(served.error().message);
  co_return Outcome::ok();
}

asio::awaitable<Outcome> run_serve(bool /*inherited_listener*/) {
  // The process's one set of stores: every session's copy of the server shares it.
  auto stores = std::make_shared<const host::Stores>();
  // The server is built (and its start-up checks run) before any socket would be touched.
  auto server = host::LarchMcpServer::from_env_http(std::move(stores));
  if (!server) co_return Outcome::error(std::string(host::diagnostic(server.error())));
  co_return Outcome::error("the HTTP host is not available in this build");
}

asio::awaitable<Outcome> act(host::Command command) {
  using namespace host::command;
  if (std::holds_alternative<Help>(command)) {
    write_stdout(host::kHelpText);
    co_return Outcome::ok();
  }
  if (std::holds_alternative<UnknownCommand>(command)) co_return Outcome{2, "unknown command\n"};
  if (const auto* missing = std::get_if<MissingOption>(&command))
    co_return Outcome{1, "missing " + std::string(missing->option) + "\n"};
  if (std::holds_alternative<Stdio>(command)) co_return co_await run_stdio();
  if (const auto* serve = std::get_if<Serve>(&command))
    co_return co_await run_serve(serve->inherited_listener);
  auto oneshot = std::get<host::OneShot>(std::move(command));
  co_return co_await host::bin::oneshot(std::move(oneshot));
}

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<common::Runtime> runtime;
  try {
    runtime = std::make_unique<common::Runtime>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }

  common::log::install({{std::string(host::kLogTarget), common::log::Level::info}});

  std::vector<std::string> args(argv + 1, argv + argc);
  host::Command command = host::parse(args);

  Outcome outcome;
  try {
    auto task = act(std::move(command));
    outcome = runtime->block_on(std::move(task));
  } catch (const std::exception& e) {
    outcome = Outcome::error(std::string("internal error: ") + e.what());
  }
  std::fflush(stdout);
  if (!outcome.stderr_text.empty()) std::fputs(outcome.stderr_text.c_str(), stderr);
  std::fflush(stderr);
  runtime.reset();
  return outcome.status;
}
