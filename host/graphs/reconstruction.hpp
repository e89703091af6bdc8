/*
 * Decides whether a caller may be given one more block of a work, judging it together with the
 * served blocks it would be linked to. The caps chosen for the work and the graph of earlier
 * blocks go in, and a verdict comes out; the same judgement, run on a block's two neighbours,
 * tells which of them must be withheld. The graph is never changed here: adding the node after an
 * Insert verdict, and storing it, is left to the caller.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json/codec.hpp"
#include "host/accounts/quota.hpp"

namespace host::reconstruction {

// One served block; its JSON form is the element of a stored work graph's node list.
struct ServedNode {
  std::string canonical;
  std::optional<std::string> prev;
  std::optional<std::string> next;
  std::uint16_t page = 0;
  std::uint32_t words = 0;

  bool operator==(const ServedNode&) const = default;

  static constexpr auto json_fields() {
    using common::json::field;
    return std::tuple{field("canonical", &ServedNode::canonical).mandatory(),
                      field("prev", &ServedNode::prev), field("next", &ServedNode::next),
                      field("page", &ServedNode::page).mandatory(),
                      field("words", &ServedNode::words).mandatory()};
  }
};

struct WorkGraph {
  std::vector<ServedNode> nodes;
  std::uint64_t version = 0;
  bool operator==(const WorkGraph&) const = default;
};

// Compact JSON of a node list, and its reverse (nothing when any part does not read).
std::string nodes_to_json(const std::vector<ServedNode>& nodes);
std::optional<std::vector<ServedNode>> nodes_from_json(std::string_view text);

// Limits are inclusive: with max_run 3 a third linked block is let in and a fourth refused. An
// empty word or page limit is not checked, but max_run always is, so a default Caps refuses every
// block not yet served.
struct Caps {
  std::optional<std::uint32_t> max_words;
  std::optional<std::uint32_t> max_pages;
  std::uint32_t max_run = 0;

  static Caps unlimited();
  bool operator==(const Caps&) const = default;
};

class InsertVerdict {
 public:
  enum Value : std::uint8_t {
    Insert = 0,
    AlreadyServed = 1,
    RefuseRun = 2,
    RefuseWords = 3,
    RefusePages = 4
  };
  constexpr InsertVerdict(Value v) : value_(v) {}
  constexpr operator Value() const { return value_; }

  bool allows_quote() const { return value_ == Insert || value_ == AlreadyServed; }
  bool is_refuse() const { return !allows_quote(); }
  std::string_view error_message() const;

 private:
  Value value_;
};

struct NeighborRedaction {
  std::optional<std::string> message;
  bool prev_redacted = false;
  bool next_redacted = false;
  bool operator==(const NeighborRedaction&) const = default;
};

unsigned word_count(std::string_view text);
// A sample_words of 0 lifts all caps, even when `known` is false. Otherwise an unknown work gets
// 800 words and no page limit, whatever samples were passed.
Caps caps_for_work(quota::Tier tier, std::optional<std::uint32_t> sample_words,
                   std::optional<std::uint32_t> sample_pages, bool known);
std::set<std::string> component_canonicals(const std::vector<ServedNode>& nodes,
                                           std::string_view start);
InsertVerdict would_insert(const std::vector<ServedNode>& nodes, const ServedNode& node,
                           const Caps& caps);
// Judges against `nodes` as given, so `node` itself counts towards the run only if `nodes` already
// holds it. A neighbour already served is never redacted.
NeighborRedaction redact_neighbors(const std::vector<ServedNode>& nodes, const ServedNode& node,
                                   const Caps& caps);

}  // namespace host::reconstruction
