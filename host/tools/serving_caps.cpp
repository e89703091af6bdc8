/*
 * Limits how much of one work a caller can be served, by judging each block against the graph kept
 * for that caller and work. The search and fetch entry points run the same sequence: refresh the
 * catalog, resolve the caller's tier, judge and record the block through `maybe_insert`, then hide
 * neighbour links through `redact_receipt_neighbors`. The verdict, graph and caps from judging are
 * handed on to the redaction, so both steps rest on the same state. The entry points differ on
 * failure: a search drops the text of a block and carries on, while a fetch returns an error.
 */
#include "host/tools/serving_caps.hpp"

#include <map>
#include <utility>

#include "host/tools/mcp_handler.hpp"

namespace host {

namespace asio = boost::asio;
using reconstruction::InsertVerdict;
using sdk::wire::Receipt;

// Builds the node without its word count, which is all the redaction needs. A receipt without an
// isa has no place in a graph and gives nullopt.
std::optional<reconstruction::ServedNode> linked_node_from_receipt(const Receipt& receipt) {
  const auto& forensics = receipt.forensics;
  if (!forensics.isa) return std::nullopt;
  reconstruction::ServedNode node;
  node.canonical = forensics.isa->canonical;
  if (forensics.prev_isa) node.prev = forensics.prev_isa->canonical;
  if (forensics.next_isa) node.next = forensics.next_isa->canonical;
  node.page = receipt.page;
  return node;
}

std::optional<reconstruction::ServedNode> node_from_receipt(const Receipt& receipt) {
  auto node = linked_node_from_receipt(receipt);
  if (node) node->words = reconstruction::word_count(receipt.quote);
  return node;
}

// Link and availability flag are cleared as a pair, so a receipt never announces a neighbour whose
// link was just removed. Without a message, the reason already on the receipt stays.
void apply_redaction_to_receipt(Receipt& receipt,
                                const reconstruction::NeighborRedaction& redaction) {
  auto& forensics = receipt.forensics;
  if (redaction.prev_redacted) {
    forensics.prev_isa.reset();
    forensics.document_prev_available = false;
  }
  if (redaction.next_redacted) {
    forensics.next_isa.reset();
    forensics.document_next_available = false;
  }
  if (redaction.message) forensics.expand_disabled_reason = *redaction.message;
}

void strip_quote(Receipt& receipt) { receipt.quote.clear(); }

bool LarchMcpServer::reconstruction_applies(bool http) {
  return http && !quota::tenant_skips_quota();
}

bool LarchMcpServer::run_cap_in_force() const { return reconstruction_applies(http_); }

asio::awaitable<std::expected<LarchMcpServer::Judged, ToolError>> LarchMcpServer::maybe_insert(
    std::string canonical, quota::Tier tier, const Receipt& receipt,
    std::optional<reconstruction::WorkGraph> known) const {
  // A block that cannot be quoted, or has nothing to quote, counts for nothing.
  if (receipt.verification.status == sdk::wire::VerificationStatus::Failed)
    co_return Judged{InsertVerdict::AlreadyServed, std::nullopt, std::nullopt};
  // Both early returns carry neither graph nor caps, so a redaction that follows loads the stored
  // graph and looks the caps up itself.
  if (receipt.quote.empty())
    co_return Judged{InsertVerdict::AlreadyServed, std::nullopt, std::nullopt};
  auto node = node_from_receipt(receipt);
  if (!node) co_return std::unexpected(ToolError::library_unavailable());
  // Reading through `isa` is sound here because a node exists only when the receipt has one.
  std::string qid = receipt.forensics.isa->qid;
  const reconstruction::Caps caps = stores_->library->caps_for_receipt(receipt, tier);
  // The store judges the node against the graph each of its attempts reads, and adds it only
  // when it still fits.
  auto committing = stores_->graphs->commit_node(std::move(canonical), std::move(qid),
                                                 std::move(*node), caps, std::move(known));
  auto committed = co_await std::move(committing);
  if (!committed) co_return std::unexpected(ToolError::store(std::move(committed.error())));
  co_return Judged{committed->verdict, std::move(committed->graph), caps};
}

asio::awaitable<std::expected<Receipt, ToolError>> LarchMcpServer::redact_receipt_neighbors(
    std::string canonical, quota::Tier tier, Receipt receipt,
    const reconstruction::WorkGraph* known, std::optional<reconstruction::Caps> caps) const {
  auto node = linked_node_from_receipt(receipt);
  if (!node) co_return receipt;
  // Declared outside the branch because `known` may point into it until the redaction below is
  // done.
  std::optional<reconstruction::WorkGraph> loaded;
  if (known == nullptr) {
    std::string qid = receipt.forensics.isa->qid;
    auto loading = stores_->graphs->load(std::move(canonical), std::move(qid));
    auto graph = co_await std::move(loading);
    if (!graph) co_return std::unexpected(ToolError::store(std::move(graph.error())));
    loaded = std::move(*graph);
    known = &*loaded;
  }
  if (!caps) caps = stores_->library->caps_for_receipt(receipt, tier);
  apply_redaction_to_receipt(receipt, reconstruction::redact_neighbors(known->nodes, *node, *caps));
  co_return receipt;
}

asio::awaitable<std::expected<void, ToolError>> LarchMcpServer::apply_search_run_cap(
    std::string canonical, sdk::wire::QueryResponse& response) const {
  if (!run_cap_in_force()) co_return std::expected<void, ToolError>{};
  // Without the catalog no work's caps are known: the blocks go out without their text.
  if (auto refreshed = co_await refresh_library(); !refreshed) {
    for (auto& receipt : response.receipts) strip_quote(receipt);
    co_return std::expected<void, ToolError>{};
  }
  std::string id_for_tier = canonical;
  auto resolving = stores_->quota->resolve_tier_async(std::move(id_for_tier));
  const auto tier = co_await std::move(resolving);
  // The response is still untouched at this point; once its receipts are moved out below, an error
  // return leaves it only partly refilled.
  if (!tier) co_return std::unexpected(ToolError::store(tier.error()));

  // One block at a time, in rank order, so a block served first counts against the ones after.
  // Each work's graph is read once: the next block of the same work is judged on the graph the
  // last one left (its save still checks that nothing changed it in between).
  std::vector<Receipt> receipts = std::move(response.receipts);
  response.receipts.clear();
  response.receipts.reserve(receipts.size());
  // Holds the latest graph of each work by qid. With ranks 1 to 3 from works A, B and A, ranks 1
  // and 2 start with nothing held, and rank 3 is judged on the graph that rank 1 left, so rank 1
  // already counts against it.
  std::map<std::string, reconstruction::WorkGraph, std::less<>> graphs;
  for (auto& receipt : receipts) {
    // The work's graph moves into the judging and back; a failed judging leaves it to be read
    // afresh for the work's next block.
    std::optional<reconstruction::WorkGraph> known;
    // Points into `receipt`, so its last use must come before the receipt is moved into the
    // redaction.
    const std::string* qid = receipt.forensics.isa ? &receipt.forensics.isa->qid : nullptr;
    if (qid) {
      if (auto held = graphs.extract(*qid)) known = std::move(held.mapped());
    }
    std::string id = canonical;
    auto judging = maybe_insert(std::move(id), *tier, receipt, std::move(known));
    auto judged = co_await std::move(judging);
    const reconstruction::WorkGraph* judged_on = nullptr;
    std::optional<reconstruction::Caps> judged_caps;
    if (judged) judged_caps = judged->caps;
    if (judged && judged->graph) {
      if (qid) {
        // The graph goes back into the map before the verdict is looked at, so the work's next
        // block finds it either way. A map element keeps its address, and nothing changes the map
        // before the redaction finishes, so the pointer holds across the await.
        judged_on = &graphs.insert_or_assign(*qid, std::move(*judged->graph)).first->second;
      } else {
        judged_on = &*judged->graph;
      }
    }
    // A failed judging is treated like a refusal: its error is dropped, this block loses its text,
    // and the remaining blocks are still judged.
    if (!judged || judged->verdict.is_refuse()) {
      strip_quote(receipt);
      response.receipts.push_back(std::move(receipt));
      continue;
    }
    // The graph the block was just judged on, and stored with it, is the one to redact against.
    std::string id_for_graph = canonical;
    auto redacting = redact_receipt_neighbors(std::move(id_for_graph), *tier, std::move(receipt),
                                              judged_on, judged_caps);
    auto redacted = co_await std::move(redacting);
    // Unlike a failed judging, a failed redaction ends the whole search.
    if (!redacted) co_return std::unexpected(std::move(redacted.error()));
    response.receipts.push_back(std::move(*redacted));
  }
  co_return std::expected<void, ToolError>{};
}

asio::awaitable<std::expected<std::pair<Receipt, bool>, ToolError>>
LarchMcpServer::apply_get_run_cap(std::string canonical, Receipt receipt) const {
  // Worked out before the receipt is moved away. Without a cap in force this alone is the charge
  // flag, so repeated fetches of a block each report true.
  const bool served = receipt.verification.status == sdk::wire::VerificationStatus::Passed &&
                      !receipt.quote.empty();
  if (!run_cap_in_force()) co_return std::pair{std::move(receipt), served};
  if (auto refreshed = co_await refresh_library(); !refreshed)
    co_return std::unexpected(std::move(refreshed.error()));
  std::string id_for_tier = canonical;
  auto resolving = stores_->quota->resolve_tier_async(std::move(id_for_tier));
  const auto tier = co_await std::move(resolving);
  if (!tier) co_return std::unexpected(ToolError::store(tier.error()));
  std::string id = canonical;
  auto judging = maybe_insert(std::move(id), *tier, receipt);
  auto judged = co_await std::move(judging);
  if (!judged) co_return std::unexpected(std::move(judged.error()));
  const InsertVerdict verdict = judged->verdict;
  if (verdict.is_refuse()) co_return std::unexpected(ToolError::copyright_limit(verdict));
  // Points into `judged`, which lives in this coroutine's frame until the redaction has been
  // awaited.
  const reconstruction::WorkGraph* judged_on = judged->graph ? &*judged->graph : nullptr;
  auto redacting = redact_receipt_neighbors(std::move(canonical), *tier, std::move(receipt),
                                            judged_on, judged->caps);
  auto redacted = co_await std::move(redacting);
  if (!redacted) co_return std::unexpected(std::move(redacted.error()));
  // A first fetch of a passed, non-empty block gives Insert and true; fetching it again gives
  // AlreadyServed and false, so the repeat is not charged.
  const bool meter = verdict == InsertVerdict::Insert && served;
  co_return std::pair{std::move(*redacted), meter};
}

}  // namespace host
