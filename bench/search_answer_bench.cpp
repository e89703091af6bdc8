// The cost of turning a search answer into the tool's text, next to what simdjson alone needs
// to parse the same bytes. The answer holds 50 receipts as the sandbox backend serves them.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include "common/json/writer.hpp"
#include "host/tools/tool_output.hpp"
#include "sdk/wire/query.hpp"

namespace {

const std::string& answer() {
  static const std::string text = [] {
    std::ifstream in(std::string(LARCH_BENCH_DATA) + "/search_50.json", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }();
  return text;
}

// Answers every request at once, so the figures leave the network out.
class InstantIssuer final : public sdk::ShortNameIssuer {
 public:
  std::expected<sdk::wire::LinkRecord, sdk::ClientError> issue_short_name(
      const std::optional<std::string>&, const std::string&, const std::optional<std::string>&,
      sdk::wire::LinkKind) const override {
    sdk::wire::LinkRecord r;
    r.public_url = "https://links.example/l/abcdef0123";
    return r;
  }
};

// simdjson parsing `text` into its DOM, the reference every other row is set against.
void time_parse(benchmark::State& state, const std::string& text) {
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS)
      state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void SimdjsonParse(benchmark::State& state) { time_parse(state, answer()); }
BENCHMARK(SimdjsonParse);

void DecodeOnly(benchmark::State& state) {
  const std::string& text = answer();
  for (auto _ : state) {
    auto response = sdk::wire::decode_query_response(text);
    if (!response || response->receipts.size() != 50) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(response);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(DecodeOnly);

// Decode, shorten links, build the packets and write the pretty text, escaped for the answer's
// JSON string as the server writes it: the whole path from answer bytes to tool result.
// Returns the text's size, or nothing when decoding failed.
std::optional<std::size_t> whole_path(const std::string& text, const InstantIssuer& issuer) {
  auto response = sdk::wire::decode_query_response(text);
  if (!response) return std::nullopt;
  sdk::short_links::shorten_query_response(issuer, *response);
  auto out = host::search_response("theological-studies", "stdio-local", std::move(*response),
                                   std::nullopt);
  const std::string pretty = host::to_escaped_pretty_json(out);
  benchmark::DoNotOptimize(pretty.data());
  return pretty.size();
}

void DecodePacketsPretty(benchmark::State& state) {
  const std::string& text = answer();
  const InstantIssuer issuer;
  std::size_t out_bytes = 0;
  for (auto _ : state) {
    const auto size = whole_path(text, issuer);
    if (!size) {
      state.SkipWithError("decode failed");
      break;
    }
    out_bytes = *size;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["output_bytes"] = static_cast<double>(out_bytes);
}
BENCHMARK(DecodePacketsPretty);

const std::string& tool_text();

// The goal as one figure: the whole path and simdjson's parse of the answer and of the tool
// text take turns in every iteration, so that a shared machine's drift weighs on all alike.
// `times_parse` is the whole path's time over the answer's parse; `times_both` is its time over
// both parses together, the yardstick the path is held to.
void WholePathOverParse(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::string& text = answer();
  const std::string& tool = tool_text();
  const InstantIssuer issuer;
  simdjson::dom::parser parser;
  Clock::duration parse_time{}, tool_time{}, whole_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    simdjson::dom::element root;
    if (parser.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS)
      state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root);
    const auto t1 = Clock::now();
    if (parser.parse(tool.data(), tool.size()).get(root) != simdjson::SUCCESS)
      state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root);
    const auto t2 = Clock::now();
    if (!whole_path(text, issuer)) {
      state.SkipWithError("decode failed");
      break;
    }
    const auto t3 = Clock::now();
    parse_time += t1 - t0;
    tool_time += t2 - t1;
    whole_time += t3 - t2;
  }
  const auto us = [&](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() /
           static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
  };
  if (parse_time.count() > 0 && tool_time.count() > 0) {
    state.counters["parse_us"] = us(parse_time);
    state.counters["tool_parse_us"] = us(tool_time);
    state.counters["whole_us"] = us(whole_time);
    state.counters["times_parse"] =
        static_cast<double>(whole_time.count()) / static_cast<double>(parse_time.count());
    state.counters["times_both"] = static_cast<double>(whole_time.count()) /
                                   static_cast<double>((parse_time + tool_time).count());
  }
}
BENCHMARK(WholePathOverParse);

// The two later stages on their own, to show where the time of the whole path goes.
void PacketsOnly(benchmark::State& state) {
  const auto decoded = sdk::wire::decode_query_response(answer());
  const InstantIssuer issuer;
  for (auto _ : state) {
    state.PauseTiming();
    auto response = *decoded;
    state.ResumeTiming();
    sdk::short_links::shorten_query_response(issuer, response);
    auto out = host::search_response("theological-studies", "stdio-local", std::move(response),
                                     std::nullopt);
    benchmark::DoNotOptimize(out.results.data());
  }
}
BENCHMARK(PacketsOnly);

// The pretty text alone: plain, and escaped for the answer's JSON string as the server writes it.
void PrettyOnly(benchmark::State& state, std::string (*write)(const host::BlockListOut&)) {
  const auto out = host::search_response("theological-studies", "stdio-local",
                                         *sdk::wire::decode_query_response(answer()), std::nullopt);
  for (auto _ : state) {
    const std::string pretty = write(out);
    benchmark::DoNotOptimize(pretty.data());
  }
}
BENCHMARK_CAPTURE(PrettyOnly, plain, host::to_pretty_json);
BENCHMARK_CAPTURE(PrettyOnly, escaped, host::to_escaped_pretty_json);

// Yardsticks for what the whole path cannot go below. The tool text is 3.3 times the size of
// the answer, and the rows below show what simdjson itself needs to read it and to write it.
const std::string& tool_text() {
  static const std::string text = [] {
    const InstantIssuer issuer;
    auto response = *sdk::wire::decode_query_response(answer());
    sdk::short_links::shorten_query_response(issuer, response);
    auto out = host::search_response("theological-studies", "stdio-local", std::move(response),
                                     std::nullopt);
    return host::to_pretty_json(out);
  }();
  return text;
}

void SimdjsonParseToolText(benchmark::State& state) { time_parse(state, tool_text()); }
BENCHMARK(SimdjsonParseToolText);

// The pass the answer made over the plain tool text before the text was written escaped: the
// whole path's escaped text saves this (the answer now copies the text as it is).
void EscapeToolText(benchmark::State& state) {
  common::json::Writer w;
  for (auto _ : state) {
    w.clear();
    w.string(tool_text());
    benchmark::DoNotOptimize(w.str().data());
  }
}
BENCHMARK(EscapeToolText);

// simdjson's own writer, compact, on the parsed tool text.
void SimdjsonMinifyToolText(benchmark::State& state) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(tool_text()).get(root) != simdjson::SUCCESS) {
    state.SkipWithError("parse failed");
    return;
  }
  for (auto _ : state) {
    const std::string text = simdjson::minify(root);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(SimdjsonMinifyToolText);

// The least any decoding into owned records does: parse, visit every value once and copy every
// string, with no keys matched and no records built.
void visit_owning(simdjson::dom::element e, std::vector<std::string>& strings) {
  switch (e.type()) {
    case simdjson::dom::element_type::OBJECT:
      for (const auto member : simdjson::dom::object(e)) visit_owning(member.value, strings);
      break;
    case simdjson::dom::element_type::ARRAY:
      for (const auto item : simdjson::dom::array(e)) visit_owning(item, strings);
      break;
    case simdjson::dom::element_type::STRING:
      strings.emplace_back(e.get_string().value_unsafe());
      break;
    default:
      benchmark::DoNotOptimize(e);
  }
}

void SimdjsonParseVisitOwn(benchmark::State& state) {
  const std::string& text = answer();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS)
      state.SkipWithError("parse failed");
    std::vector<std::string> strings;
    strings.reserve(4096);
    visit_owning(root, strings);
    benchmark::DoNotOptimize(strings.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(SimdjsonParseVisitOwn);

}  // namespace

BENCHMARK_MAIN();
