#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <pthread.h>
#include <sanitizer/lsan_interface.h>

#include <thread>
#endif
#if defined(LARCH_WITH_MIMALLOC)
#include <mimalloc.h>
#endif

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "host/bin/oneshot.hpp"
#include "host/bin/outcome.hpp"
#include "host/log_targets.hpp"
#include "host/process/cli.hpp"
#include "host/process/envelope_auth.hpp"
#include "host/process/signing_secret.hpp"
#include "host/tools/mcp_handler.hpp"
#include "host/tools/stores.hpp"
#include "host/web/http_server.hpp"
#include "mcp/stdio.hpp"
#include "sdk/signing.hpp"

namespace {

using host::bin::Outcome;
namespace asio = boost::asio;

// A standard descriptor left closed by the caller would go to the next file or socket opened,
// and the output meant for it with it. Each such slot is held by /dev/null opened the wrong way
// round, so that using it still fails as on a closed descriptor.
void hold_closed_standard_descriptors() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

#if defined(__SANITIZE_ADDRESS__)
// The server has no graceful shutdown: it ends on a signal, and the leak check that runs at exit
// never runs then. Under AddressSanitizer, SIGTERM is blocked in every thread (they inherit the
// mask) and taken by one that runs the leak check (a leak report ends the process with its own
// status) and then lets the signal end the process as it would have.
void check_leaks_on_sigterm() {
  sigset_t terms;
  sigemptyset(&terms);
  sigaddset(&terms, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &terms, nullptr) != 0) return;
  std::thread([terms] {
    int taken = 0;
    if (sigwait(&terms, &taken) != 0) return;
    __lsan_do_leak_check();
    std::signal(SIGTERM, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &terms, nullptr);
    std::raise(SIGTERM);
  }).detach();
}
#endif

// What is still buffered goes out now: a failure at this point loses the answer as surely as
// one at the write itself.
bool close_stdout() {
  const bool had_error = std::ferror(stdout) != 0;
  errno = 0;
  return std::fclose(stdout) == 0 && !had_error;
}

// The start-up checks and the key lookup behind them may fetch a secret over the network, so
// the server is built on the blocking pool.
asio::awaitable<std::expected<host::LarchMcpServer, host::StartupError>> build_server(bool http) {
  // The process's one set of stores: every session's copy of the server shares it.
  auto stores = std::make_shared<const host::Stores>();
  auto build = [http, stores] { return host::LarchMcpServer::try_from_env(http, stores); };
  co_return co_await common::spawn_blocking(std::move(build));
}

asio::awaitable<Outcome> run_stdio() {
  auto server = co_await build_server(false);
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

asio::awaitable<Outcome> run_serve(bool inherited_listener) {
  // The server is built (and its start-up checks run) before any socket is touched.
  auto server = co_await build_server(true);
  if (!server) co_return Outcome::error(std::string(host::diagnostic(server.error())));
  if (inherited_listener) {
    auto serving = host::serve_inherited(std::move(*server));
    const std::error_code failed = co_await std::move(serving);
    co_return Outcome::error("cannot take over the inherited listener: " + failed.message());
  }
  const auto address = host::bind_addr();
  const std::string shown = host::address_text(address);
  // Said before binding, so that a failed bind is reported after the address it tried.
  common::log::target(host::kBinLogTarget).info("KESTREL MCP listening on http://{}", shown);
  auto serving = host::serve(address, std::move(*server));
  const std::error_code failed = co_await std::move(serving);
  co_return Outcome::error("cannot listen on " + shown + ": " + failed.message());
}

asio::awaitable<Outcome> act(host::Command command) {
  using namespace host::command;
  if (std::holds_alternative<Help>(command)) co_return host::bin::write_stdout(host::kHelpText);
  if (std::holds_alternative<UnknownCommand>(command)) co_return Outcome{2, "unknown command\n"};
  if (const auto* missing = std::get_if<MissingOption>(&command))
    co_return Outcome{1, "missing " + std::string(missing->option) + "\n"};
  if (std::holds_alternative<Stdio>(command)) co_return co_await run_stdio();
  if (const auto* serve = std::get_if<Serve>(&command))
    co_return co_await run_serve(serve->inherited_listener);
  auto oneshot = std::get<host::OneShot>(std::move(command));
  co_return co_await host::bin::oneshot(std::move(oneshot));
}

// mimalloc hands memory that a call freed back to the system 25 ms later by default. A tool
// answer runs to hundreds of kilobytes, and a call that waits on DynamoDB for longer than that
// page-faults all of it in again on the next call: 15-30 faults a metered search, a tenth of
// its CPU. A second keeps the memory of a busy server in use; an idle one still gives it back.
void keep_freed_memory_a_while() {
#if defined(LARCH_WITH_MIMALLOC)
  if (std::getenv("MIMALLOC_DECOMMIT_DELAY") == nullptr)
    mi_option_set(mi_option_decommit_delay, 1000);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  keep_freed_memory_a_while();
  hold_closed_standard_descriptors();
  // A client that goes away must end its connection, not the process through a write to its
  // closed pipe; every write reports the failure instead.
  std::signal(SIGPIPE, SIG_IGN);
#if defined(__SANITIZE_ADDRESS__)
  check_leaks_on_sigterm();
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  host::Command command = host::parse(args);

  // The HTTP host spreads its clients over one I/O thread a core. Everything else has one peer
  // (the stdio client, or the one call of a one-shot command), all on one thread's context, and
  // would leave the others idle.
  common::RuntimeOptions options;
  if (!std::holds_alternative<host::command::Serve>(command)) options.io_threads = 1;
  std::unique_ptr<common::Runtime> runtime;
  try {
    runtime = std::make_unique<common::Runtime>(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }

  common::log::install({{std::string(host::kLogTarget), common::log::Level::info}});
  // Signing keys may be kept in AWS Secrets Manager.
  sdk::install_secret_fetcher(host::fetch_signing_secret);

  Outcome outcome;
  try {
    auto task = act(std::move(command));
    outcome = runtime->block_on(std::move(task));
  } catch (const std::exception& e) {
    outcome = Outcome::error(std::string("internal error: ") + e.what());
  }
  if (!close_stdout() && outcome.status == 0) outcome = host::bin::stdout_failure(errno);
  if (!outcome.stderr_text.empty()) std::fputs(outcome.stderr_text.c_str(), stderr);
  std::fflush(stderr);
  runtime.reset();
  return outcome.status;
}
