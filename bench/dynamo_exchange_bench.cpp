// What one DynamoDB exchange costs the host, by the way it waits: blocking on the calling
// thread (the limit), handed to the blocking pool and back, and awaited on the I/O threads.
// Sequential GetItem calls against dynalite on loopback (tests/support/dynalite.mjs), in turns;
// for each way, the median wall time per call and the process's CPU time per call.
// Usage: bench_dynamo_exchange [CALLS] [TURNS]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "aws/dynamodb.hpp"
#include "common/runtime.hpp"
#include "tests/support/node_peer.hpp"

namespace {

using namespace aws;
using namespace aws::dynamodb;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Sums user and system time over all threads of this process, so work on pool and I/O threads
// counts too. The Node peer is a separate process and stays out. For example, 1 s and 500000 µs
// give 1500 ms.
double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

struct Figures {
  double median_ms = 0;
  double cpu_ms_per_call = 0;
};

// Takes the samples by value because it sorts them. There must be at least one, as the middle
// element is read: with 2000 samples that is index 1000, the upper of the two middle ones. CPU
// time is a plain average over the calls.
Figures summarize(std::vector<double> walls, double cpu) {
  std::sort(walls.begin(), walls.end());
  return {walls[walls.size() / 2], cpu / static_cast<double>(walls.size())};
}

}  // namespace

int main(int argc, char** argv) {
  // The count has to be positive, since summarize needs a sample. atoi gives 0 for text that is
  // not a number.
  const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int turns = argc > 2 ? std::atoi(argv[2]) : 3;
  // "awaited" runs only the awaited way, for a profile of it alone.
  const bool awaited_only = argc > 3 && std::string_view(argv[3]) == "awaited";
  // Declared before the client and the runtime, so it is destroyed after them and the server
  // outlasts its users.
  test_support::NodePeer peer("tests/support/dynalite.mjs");
  const Config config = Config::load(common::EnvSnapshot::from({
      {"AWS_CONFIG_FILE", "/nonexistent"},
      {"AWS_REGION", "us-east-1"},
      {"AWS_ACCESS_KEY_ID", "AKIDLARCHTEST"},
      {"AWS_SECRET_ACCESS_KEY", "larch-test-secret-key"},
      {"AWS_ENDPOINT_URL_DYNAMODB", peer.url()},
  }));
  // The lambda keeps its own copy of config and shares no reference with this function.
  auto cache = std::make_shared<CredentialsCache>(
      [config] { return resolve_credentials_chain(config, ChainOptions{}); });
  const auto client =
      std::make_shared<Client>(std::make_shared<JsonClient>(kDynamoDb, config, cache));
  const GetItemInput get{
      "larch-tokens",
      {{"canonical_id", AttributeValue::s("bench")}, {"sk", AttributeValue::s("sha256:bench")}},
      {},
      {},
      false};
  // The item starts as a copy of the key that the reads use, so each measured call finds it.
  PutItemInput put{"larch-tokens", get.key, {}, {}, {}};
  put.item["calls_remaining"] = AttributeValue::n("5");
  // This runs before any clock is read, so the setup that the first request causes here is not
  // timed.
  if (!client->put_item(put)) {
    std::fprintf(stderr, "dynalite did not take the item\n");
    return 1;
  }

  common::Runtime runtime;
  const auto blocking = [&] {
    std::vector<double> walls;
    const double cpu0 = cpu_ms();
    for (int i = 0; i < calls; ++i) {
      const auto t0 = Clock::now();
      // A failed call ends the program, because a quick failure would otherwise count as a fast
      // call.
      if (!client->get_item(get)) std::abort();
      walls.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    // The CPU time is read before summarize starts, so the sort is not charged to the calls.
    return summarize(std::move(walls), cpu_ms() - cpu0);
  };
  // Runs the same loop as a coroutine on the runtime. With pool set, each call is the blocking one
  // run on another thread, otherwise it is the asynchronous one.
  const auto on_runtime = [&](bool pool) {
    // The coroutine reads its captures through this lambda object, which stays alive because
    // block_on waits for the end.
    const auto run = [&]() -> asio::awaitable<Figures> {
      std::vector<double> walls;
      const double cpu0 = cpu_ms();
      for (int i = 0; i < calls; ++i) {
        const auto t0 = Clock::now();
        if (pool) {
          auto call = [&] { return client->get_item(get); };
          // The wall time includes the way to the pool thread and back. The references in call
          // stay valid, as this frame is suspended until the result arrives.
          const auto r = co_await common::spawn_blocking(std::move(call));
          if (!r) std::abort();
        } else {
          // The copy is made inside the timed span, because the call consumes its input and get
          // must last for the next round.
          GetItemInput in = get;
          const auto r = co_await client->async_get_item(std::move(in));
          if (!r) std::abort();
        }
        walls.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      co_return summarize(std::move(walls), cpu_ms() - cpu0);
    };
    return runtime.block_on(run());
  };

  std::printf("%d sequential GetItem calls a turn, %d turns; median wall ms, CPU ms per call\n",
              calls, turns);
  // The ways alternate within each turn instead of running in separate blocks, so a slow drift of
  // the machine touches them all.
  for (int turn = 1; turn <= turns; ++turn) {
    if (awaited_only) {
      const Figures c = on_runtime(false);
      std::printf("turn %d  awaited %.3f / %.3f\n", turn, c.median_ms, c.cpu_ms_per_call);
      continue;
    }
    const Figures a = blocking();
    const Figures b = on_runtime(true);
    const Figures c = on_runtime(false);
    std::printf("turn %d  blocking %.3f / %.3f   pool hand-off %.3f / %.3f   awaited %.3f / %.3f\n",
                turn, a.median_ms, a.cpu_ms_per_call, b.median_ms, b.cpu_ms_per_call, c.median_ms,
                c.cpu_ms_per_call);
  }
  return 0;
}
