// What the serving caps cost per served block: the server judges each block once against the
// caller's graph for the work (would_insert) and then decides which of its neighbour links to
// withhold (redact_neighbors). The graph grows with every distinct block served, so the rows
// are graphs of 100 and 1,000 nodes in two shapes: one long chain (a reader going through the
// work in order, with caps that let it) and scattered blocks whose neighbours were never served
// (many components of one node). A third row counts the words of a typical quote.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "host/graphs/reconstruction.hpp"

namespace {

using host::reconstruction::Caps;
using host::reconstruction::ServedNode;

// Block ids of a realistic length, longer than any small-string buffer.
std::string block_id(std::int64_t i) {
  std::string digits = std::to_string(i);
  return "bk-genesis-1611/blk-" + std::string(8 - digits.size(), '0') + digits;
}

ServedNode chain_node(std::int64_t i) {
  return ServedNode{block_id(i), i ? std::optional(block_id(i - 1)) : std::nullopt, block_id(i + 1),
                    static_cast<std::uint16_t>(i / 4), 120};
}

// Blocks 10 apart: each names two neighbours that were never served and that no other block
// names.
ServedNode scattered_node(std::int64_t i) {
  return ServedNode{block_id(10 * i), block_id(10 * i - 1), block_id(10 * i + 1),
                    static_cast<std::uint16_t>(i), 120};
}

void judge(benchmark::State& state, const std::vector<ServedNode>& graph, const ServedNode& node,
           const Caps& caps) {
  for (auto _ : state) {
    auto verdict = host::reconstruction::would_insert(graph, node, caps);
    benchmark::DoNotOptimize(verdict);
    auto redaction = host::reconstruction::redact_neighbors(graph, node, caps);
    benchmark::DoNotOptimize(redaction);
  }
  state.counters["nodes"] = static_cast<double>(graph.size());
}

// The next block of the chain: it joins the whole graph, and its next neighbour would too.
void Chain(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  std::vector<ServedNode> graph;
  for (std::int64_t i = 0; i < n; ++i) graph.push_back(chain_node(i));
  judge(state, graph, chain_node(n), Caps::unlimited());
}
BENCHMARK(Chain)->Arg(100)->Arg(1000);

// One more scattered block under the caps of a catalogued work on the free tier.
void Scattered(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  std::vector<ServedNode> graph;
  for (std::int64_t i = 1; i <= n; ++i) graph.push_back(scattered_node(i));
  judge(state, graph, scattered_node(n + 1), Caps{5000u, 400u, 3});
}
BENCHMARK(Scattered)->Arg(100)->Arg(1000);

// A quote of about 120 words of plain text with a little punctuation.
void WordCountQuote(benchmark::State& state) {
  std::string quote;
  while (quote.size() < 700) {
    quote += "In the beginning God created the heaven and the earth.\n";
  }
  for (auto _ : state) {
    auto words = host::reconstruction::word_count(quote);
    benchmark::DoNotOptimize(words);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * quote.size()));
}
BENCHMARK(WordCountQuote);

}  // namespace

BENCHMARK_MAIN();
