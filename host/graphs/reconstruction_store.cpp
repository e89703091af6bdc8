/*
 * Keeps the graphs of served blocks under optimistic versioning, in an in-memory map when no table
 * is configured and in DynamoDB otherwise. Each load and save picks its backend anew from the
 * route of its two ids. A save names the version it was based on and is turned down when the
 * stored one differs; the commit loop builds on that, reading, judging, appending and saving, and
 * starting over after a conflict. Failures travel as fixed strings, with the backend's own detail
 * going to the log.
 */
#include "host/graphs/reconstruction_store.hpp"

#include <limits>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "host/log_targets.hpp"

namespace host::reconstruction_store {
namespace {

namespace asio = boost::asio;

constexpr char kZoneRefused[] = "reconstruction zone refused";
constexpr char kUnavailable[] = "reconstruction backend unavailable";
// The commit loop looks for "version conflict" in this text to know a lost race from a final
// failure, so rewording it would end the retries.
constexpr char kConflict[] = "reconstruction version conflict";

const std::string& log_target() {
  static const std::string target = std::string(kLogTarget) + "::reconstruction_store";
  return target;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

// The separator keeps pairs apart that would otherwise run together: "ab" with "c" and "a" with
// "bc" would both give "abc".
std::string key(std::string_view canonical_id, std::string_view qid) {
  std::string k(canonical_id);
  k.push_back('\0');
  k.append(qid);
  return k;
}

Item graph_item(const ReconKey& recon_key, const WorkGraph& graph, const std::string& writer) {
  Item item;
  item[recon_key.pk_attr] = attr_s(recon_key.pk);
  item[recon_key.sk_attr] = attr_s(recon_key.sk);
  item["nodes"] = attr_s(reconstruction::nodes_to_json(graph.nodes));
  item["version"] = attr_n(std::to_string(graph.version));
  const auto now = static_cast<std::uint64_t>(common::unix_now());
  // The expiry counts from this write, so each save of a graph starts its 90 days again.
  item["ttl_exp"] = attr_n(std::to_string(saturating_add(now, kTtlSecs)));
  // A put replaces the whole item, so a save without a write id also removes the mark an earlier
  // save left.
  if (!writer.empty()) item["writer"] = attr_s(writer);
  return item;
}

// No item gives an empty graph at version 0, which is also what the in-memory map gives for an
// unknown key, and the version a first save has to expect.
WorkGraph graph_from_item(const std::optional<Item>& item) {
  WorkGraph graph;
  if (!item) return graph;
  if (const auto it = item->find("nodes"); it != item->end()) {
    if (auto nodes = reconstruction::nodes_from_json(it->second.as_str()))
      graph.nodes = std::move(*nodes);
  }
  if (const auto it = item->find("version"); it != item->end()) {
    graph.version = common::parse_u64(it->second.as_str()).value_or(0);
  }
  return graph;
}

}  // namespace host::reconstruction_store

namespace host {

namespace asio = boost::asio;
using reconstruction::ServedNode;
using reconstruction::WorkGraph;
using reconstruction_store::graph_from_item;
using reconstruction_store::graph_item;
using reconstruction_store::kCommitAttempts;
using reconstruction_store::kConflict;
using reconstruction_store::key;
using reconstruction_store::kUnavailable;
using reconstruction_store::kZoneRefused;
using reconstruction_store::log_target;
using reconstruction_store::saturating_add;

// The graph is copied inside the callback, so the result does not refer into the map and later
// saves leave it unchanged.
WorkGraph ReconstructionStore::load_memory(const std::string& memory_key) {
  return memory_.with([&](MemoryGraphs& graphs) {
    const auto it = graphs.find(memory_key);
    return it == graphs.end() ? WorkGraph{} : it->second;
  });
}

// Compares and replaces within one callback, so that no other save comes between the two. If two
// callers both loaded version 4, the first stores its version 5 and the second, still expecting 4,
// gets the conflict. The new version must already be in `graph`; it is not raised here.
std::expected<void, std::string> ReconstructionStore::save_memory(const std::string& memory_key,
                                                                  std::uint64_t expected_version,
                                                                  WorkGraph graph) {
  return memory_.with([&](MemoryGraphs& graphs) -> std::expected<void, std::string> {
    const auto it = graphs.find(memory_key);
    const std::uint64_t current = it == graphs.end() ? 0 : it->second.version;
    if (current != expected_version) return std::unexpected(std::string(kConflict));
    graphs.insert_or_assign(memory_key, std::move(graph));
    return {};
  });
}

asio::awaitable<std::expected<WorkGraph, std::string>> ReconstructionStore::load_remote(
    ReconKey recon_key) {
  // A client that is already built is taken at once; the coroutine waits only when there is none
  // yet.
  DynamoHandle client = dynamo_.built();
  if (!client) client = co_await dynamo_.get();
  auto request = requests::graph_load(recon_key);
  auto result = co_await client->async_get_item(std::move(request));
  if (!result) {
    common::log::warn_error(log_target(), "reconstruction get failed", result.error().display());
    co_return std::unexpected(std::string(kUnavailable));
  }
  // A reply without an item is a success: nothing is stored for this key yet.
  if (!*result) co_return WorkGraph{};
  co_return graph_from_item(item_from_aws(std::move(**result)));
}

asio::awaitable<std::expected<void, std::string>> ReconstructionStore::save_remote(
    ReconKey recon_key, std::uint64_t expected_version, const WorkGraph& graph,
    std::string write_id) {
  DynamoHandle client = dynamo_.built();
  if (!client) client = co_await dynamo_.get();
  auto request =
      requests::graph_save(recon_key, graph_item(recon_key, graph, write_id), expected_version);
  auto result = co_await client->async_put_item(std::move(request));
  if (result) co_return std::expected<void, std::string>{};
  if (result.error().is_service("ConditionalCheckFailedException")) {
    // A lost race, or a retry of an attempt that was stored but whose answer was lost: then
    // the stored graph is this one, with its mark.
    if (!write_id.empty()) {
      auto read = requests::graph_load(recon_key);
      // An eventually consistent read could still return the item as it was before the write, and
      // the mark would be missed.
      read.consistent_read = true;
      auto stored = co_await client->async_get_item(std::move(read));
      if (stored && *stored) {
        const Item now = item_from_aws(std::move(**stored));
        const auto writer = now.find("writer");
        // Only the latest writer's mark is kept. If another save has replaced the item since, this
        // one is reported as a conflict even though it was once stored; a commit then reloads and,
        // finding its node in the graph, answers AlreadyServed.
        if (writer != now.end() && writer->second.is_s() && writer->second.text == write_id)
          co_return std::expected<void, std::string>{};
      }
    }
    co_return std::unexpected(std::string(kConflict));
  }
  common::log::warn_error(log_target(), "reconstruction put failed", result.error().display());
  co_return std::unexpected(std::string(kUnavailable));
}

asio::awaitable<std::expected<WorkGraph, std::string>> ReconstructionStore::load(
    std::string canonical_id, std::string qid) {
  const ReconRoute route = recon_route(canonical_id, qid);
  switch (route.outcome) {
    case RouteOutcome::Unconfigured:
      co_return load_memory(key(canonical_id, qid));
    case RouteOutcome::ZoneRefused:
      // A refused zone is an error for the caller and does not fall back to the in-memory map.
      co_return std::unexpected(std::string(kZoneRefused));
    case RouteOutcome::Routed:
      break;
  }
  ReconKey recon_key = route.key;
  auto graph = co_await load_remote(std::move(recon_key));
  co_return graph;
}

asio::awaitable<std::expected<void, std::string>> ReconstructionStore::save(
    std::string canonical_id, std::string qid, std::uint64_t expected_version, WorkGraph graph,
    std::string write_id) {
  // Whatever version the caller left in the graph is overwritten: a save expecting 4 stores 5.
  graph.version = saturating_add(expected_version, 1);
  auto saved =
      co_await save_versioned(canonical_id, qid, expected_version, graph, std::move(write_id));
  co_return saved;
}

asio::awaitable<std::expected<void, std::string>> ReconstructionStore::save_versioned(
    const std::string& canonical_id, const std::string& qid, std::uint64_t expected_version,
    const WorkGraph& graph, std::string write_id) {
  const ReconRoute route = recon_route(canonical_id, qid);
  switch (route.outcome) {
    case RouteOutcome::Unconfigured:
      // The parameter is taken by value, so the map gets its own copy and the lent graph stays
      // whole for commit_node to return.
      co_return save_memory(key(canonical_id, qid), expected_version, graph);
    case RouteOutcome::ZoneRefused:
      co_return std::unexpected(std::string(kZoneRefused));
    case RouteOutcome::Routed:
      break;
  }
  ReconKey recon_key = route.key;
  auto saved =
      co_await save_remote(std::move(recon_key), expected_version, graph, std::move(write_id));
  co_return saved;
}

// Up to three reads are made, each followed by a judgement and, if the node fits, a save. A
// `known` graph adds one round before them, so a commit can try to save four times in all.
asio::awaitable<std::expected<ReconstructionStore::Commit, std::string>>
ReconstructionStore::commit_node(std::string canonical_id, std::string qid, ServedNode node,
                                 reconstruction::Caps caps, std::optional<WorkGraph> known) {
  // Reads of the graph made; the known graph, used at most once, is not one of them.
  for (int attempt = 0; attempt < kCommitAttempts;) {
    WorkGraph graph;
    if (known) {
      graph = std::move(*known);
      known.reset();
    } else {
      // Counted before the load, but a failed load ends the commit at once; only conflicts use up
      // further attempts.
      ++attempt;
      std::string id_for_load = canonical_id;
      std::string qid_for_load = qid;
      auto loaded = co_await load(std::move(id_for_load), std::move(qid_for_load));
      if (!loaded) co_return std::unexpected(loaded.error());
      graph = std::move(*loaded);
    }
    const reconstruction::InsertVerdict verdict =
        reconstruction::would_insert(graph.nodes, node, caps);
    // A refusal or a block already served writes nothing, and the graph goes back as it was
    // judged, with its version unchanged.
    if (verdict != reconstruction::InsertVerdict::Insert)
      co_return Commit{verdict, std::move(graph)};
    // The graph is stored as it stands and then handed back, not copied for the store: a lost
    // race reads it again anyway.
    graph.nodes.push_back(node);
    // Kept before the version is raised, because the save must be conditional on the version that
    // was read, not on the new one.
    const std::uint64_t loaded_version = graph.version;
    graph.version = saturating_add(loaded_version, 1);
    // Each round makes a new write id, so a mark found after a failed condition can only come from
    // this round's save.
    auto saved = co_await save_versioned(canonical_id, qid, loaded_version, graph, new_write_id());
    if (saved) co_return Commit{verdict, std::move(graph)};
    // After a conflict the local graph, which already holds the node, is dropped and the next
    // round starts from a fresh read; reusing it would judge the node as already served.
    if (saved.error().find("version conflict") == std::string::npos)
      co_return std::unexpected(saved.error());
  }
  // Reached when the save after the last read also met a conflict; the caller sees the same error
  // as for a backend that cannot be reached.
  co_return std::unexpected(std::string(kUnavailable));
}

}  // namespace host
