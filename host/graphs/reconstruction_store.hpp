#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/guarded.hpp"
#include "host/accounts/tenant_table.hpp"
#include "host/graphs/reconstruction.hpp"

namespace host::reconstruction_store {

using reconstruction::ServedNode;
using reconstruction::WorkGraph;

// The in-memory key: canonical id, a NUL character, qid.
std::string key(std::string_view canonical_id, std::string_view qid);
// `writer`, when not empty, is the write id of the call that stores the item.
Item graph_item(const ReconKey& recon_key, const WorkGraph& graph, const std::string& writer = {});
WorkGraph graph_from_item(const std::optional<Item>& item);

inline constexpr int kCommitAttempts = 3;
inline constexpr std::uint64_t kTtlSecs = 7776000;  // 90 days

using MemoryGraphs = std::map<std::string, WorkGraph>;

}  // namespace host::reconstruction_store

namespace host {

// Per-caller, per-work graphs of served blocks: the configured DynamoDB table, or else an
// in-memory map. One per process, shared by every MCP session.
class ReconstructionStore {
 public:
  using ServedNode = reconstruction::ServedNode;
  using WorkGraph = reconstruction::WorkGraph;
  using MemoryGraphs = reconstruction_store::MemoryGraphs;

  ReconstructionStore() = default;
  ReconstructionStore(const ReconstructionStore&) = delete;
  ReconstructionStore& operator=(const ReconstructionStore&) = delete;

  boost::asio::awaitable<std::expected<WorkGraph, std::string>> load(std::string canonical_id,
                                                                     std::string qid);
  // Stores `graph` with version expected_version + 1, only if the stored version is still
  // `expected_version` (0: no graph stored yet). With a `write_id`, a save whose first attempt
  // was stored but answered with a fault is known by its mark and reported as stored.
  boost::asio::awaitable<std::expected<void, std::string>> save(std::string canonical_id,
                                                                std::string qid,
                                                                std::uint64_t expected_version,
                                                                WorkGraph graph,
                                                                std::string write_id = {});
  // What a commit did: the verdict on the node against the graph it was finally judged on, and
  // that graph (holding the node unless the verdict refused it).
  struct Commit {
    reconstruction::InsertVerdict verdict = reconstruction::InsertVerdict::Insert;
    WorkGraph graph;
    bool operator==(const Commit&) const = default;
  };
  // Judges `node` against the caller's graph for the work under `caps` and adds it when it fits.
  // A lost race reloads the graph and judges again: another call of the same caller may have
  // just taken the room this node needed. `known`, a graph this caller had from an earlier
  // commit, stands for the first read: graphs only grow, so a node it already holds or refuses
  // is held or refused by the stored one too, and a node it lets in is stored only if the
  // stored version is still its version (else the stored graph is read and judged).
  boost::asio::awaitable<std::expected<Commit, std::string>> commit_node(
      std::string canonical_id, std::string qid, ServedNode node, reconstruction::Caps caps,
      std::optional<WorkGraph> known = std::nullopt);

  common::Guarded<MemoryGraphs>& memory() { return memory_; }
  WorkGraph load_memory(const std::string& memory_key);
  std::expected<void, std::string> save_memory(const std::string& memory_key,
                                               std::uint64_t expected_version, WorkGraph graph);
  boost::asio::awaitable<std::expected<WorkGraph, std::string>> load_remote(ReconKey recon_key);
  // `graph` holds its new version already and must outlive the call: await it at once.
  boost::asio::awaitable<std::expected<void, std::string>> save_remote(
      ReconKey recon_key, std::uint64_t expected_version, const WorkGraph& graph,
      std::string write_id);

 private:
  // `save` for a graph that holds its new version already, lent for the call (await it at once).
  boost::asio::awaitable<std::expected<void, std::string>> save_versioned(
      const std::string& canonical_id, const std::string& qid, std::uint64_t expected_version,
      const WorkGraph& graph, std::string write_id);

  common::Guarded<MemoryGraphs> memory_{"reconstruction store poisoned"};
  DynamoClientCell dynamo_;
};

}  // namespace host
