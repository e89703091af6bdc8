#include "host/bin/oneshot.hpp"

#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "common/json/codec.hpp"
#include "common/runtime.hpp"
#include "host/process/cli.hpp"
#include "sdk/document.hpp"

namespace host::bin {

namespace {

// One compact JSON line on standard output, or the client error's (or the write's) diagnostic.
template <class T>
Outcome print_answer(const std::expected<T, sdk::ClientError>& answer) {
  if (!answer) return Outcome::error(answer.error().debug());
  std::string line = common::json::encode(*answer);
  line.push_back('\n');
  return write_stdout(line);
}

}  // namespace

boost::asio::awaitable<Outcome> oneshot(OneShot command) {
  const bool deposit = std::holds_alternative<oneshot_cmd::Presign>(command) ||
                       std::holds_alternative<oneshot_cmd::Complete>(command) ||
                       std::holds_alternative<oneshot_cmd::Submit>(command);
  auto env = deposit ? granary_env() : larch_env();
  if (!env) co_return Outcome{1, env.error() + "\n"};

  // The deposit commands reach Granary through the document client's Granary side, whose
  // address comes from GRANARY_API_URL; the base address given here is the Larch side's.
  // Building the client looks the signing key up, which may fetch a secret: a blocking call.
  auto build = [base = std::move(env->first), tenant = std::move(env->second)]() mutable {
    return sdk::DocumentClient::for_mcp_http_base(std::move(base), std::move(tenant));
  };
  auto docs = co_await common::spawn_blocking(std::move(build));
  if (!docs) co_return Outcome::error(docs.error().debug());

  if (std::holds_alternative<oneshot_cmd::Library>(command)) {
    auto r = co_await docs->library();
    co_return print_answer(r);
  }
  if (auto* search = std::get_if<oneshot_cmd::Search>(&command)) {
    auto r = co_await docs->search(std::move(search->q), search->all_results, search->max_chain);
    co_return print_answer(r);
  }
  if (auto* fetch = std::get_if<oneshot_cmd::Fetch>(&command)) {
    auto r = co_await docs->fetch(std::move(fetch->isa));
    co_return print_answer(r);
  }
  if (auto* presign = std::get_if<oneshot_cmd::Presign>(&command)) {
    auto r = co_await docs->deposit_presign(std::move(presign->book_id),
                                            std::move(presign->object_key), presign->size);
    co_return print_answer(r);
  }
  if (auto* complete = std::get_if<oneshot_cmd::Complete>(&command)) {
    auto r = co_await docs->deposit_complete(std::move(complete->book_id),
                                             std::move(complete->object_key));
    co_return print_answer(r);
  }
  auto& submit = std::get<oneshot_cmd::Submit>(command);
  auto r = co_await docs->deposit_submit(std::move(submit.book_ids));
  co_return print_answer(r);
}

}  // namespace host::bin
