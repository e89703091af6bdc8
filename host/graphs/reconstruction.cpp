#include "host/graphs/reconstruction.hpp"

#include <deque>
#include <limits>
#include <map>

#include "common/text.hpp"

namespace host::reconstruction {

std::string nodes_to_json(const std::vector<ServedNode>& nodes) {
  return common::json::encode(nodes);
}

std::optional<std::vector<ServedNode>> nodes_from_json(std::string_view text) {
  auto nodes = common::json::decode<std::vector<ServedNode>>(text);
  if (!nodes) return std::nullopt;
  return std::move(*nodes);
}

Caps Caps::unlimited() {
  return Caps{std::nullopt, std::nullopt, std::numeric_limits<std::uint32_t>::max()};
}

std::string_view InsertVerdict::error_message() const {
  switch (value_) {
    case RefuseRun:
      return "403 copyright limit reached: run length";
    case RefuseWords:
      return "403 copyright limit reached: sample.words";
    case RefusePages:
      return "403 copyright limit reached: sample.pages";
    case Insert:
    case AlreadyServed:
      break;
  }
  return "ok";
}

namespace {

// The ASCII characters with the White_Space property: tab, line feed, vertical tab, form feed,
// carriage return and space.
constexpr bool is_ascii_white_space(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

unsigned word_count(std::string_view text) {
  unsigned words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    // An ASCII byte is always a character of its own: a malformed sequence ends before one.
    const auto c = static_cast<unsigned char>(text[i]);
    bool space;
    if (c < 0x80) {
      space = is_ascii_white_space(c);
      ++i;
    } else {
      space = common::is_white_space(common::next_code_point(text, i));
    }
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

Caps caps_for_work(quota::Tier tier, std::optional<std::uint32_t> sample_words,
                   std::optional<std::uint32_t> sample_pages, bool known) {
  if (sample_words && *sample_words == 0) return Caps::unlimited();
  if (known) {
    return Caps{sample_words, sample_pages, tier.max_blocks_in_row()};
  }
  return Caps{800, std::nullopt, tier.max_blocks_in_row()};
}

std::set<std::string> component_canonicals(const std::vector<ServedNode>& nodes,
                                           std::string_view start) {
  std::map<std::string_view, std::vector<std::string_view>> adjacency;
  std::set<std::string_view> served;
  const auto link = [&](std::string_view a, std::string_view b) {
    adjacency[a].push_back(b);
    adjacency[b].push_back(a);
  };
  for (const auto& n : nodes) {
    adjacency[n.canonical];
    served.insert(n.canonical);
    if (n.prev) link(n.canonical, *n.prev);
    if (n.next) link(n.canonical, *n.next);
  }
  std::set<std::string> out;
  if (!served.contains(start)) return out;
  std::set<std::string_view> visited{start};
  std::deque<std::string_view> queue{start};
  while (!queue.empty()) {
    const std::string_view v = queue.front();
    queue.pop_front();
    if (served.contains(v)) out.emplace(v);
    for (const std::string_view w : adjacency[v]) {
      if (visited.insert(w).second) queue.push_back(w);
    }
  }
  return out;
}

InsertVerdict would_insert(const std::vector<ServedNode>& nodes, const ServedNode& node,
                           const Caps& caps) {
  for (const auto& n : nodes) {
    if (n.canonical == node.canonical) return InsertVerdict::AlreadyServed;
  }
  std::vector<ServedNode> all = nodes;
  all.push_back(node);
  const auto component = component_canonicals(all, node.canonical);
  const std::uint64_t run = component.size();
  if (run > caps.max_run) return InsertVerdict::RefuseRun;
  std::uint32_t words = 0;
  std::set<std::uint16_t> pages;
  for (const auto& n : all) {
    if (!component.contains(n.canonical)) continue;
    words = n.words > std::numeric_limits<std::uint32_t>::max() - words
                ? std::numeric_limits<std::uint32_t>::max()
                : words + n.words;
    pages.insert(n.page);
  }
  if (caps.max_words && words > *caps.max_words) return InsertVerdict::RefuseWords;
  if (caps.max_pages && pages.size() > *caps.max_pages) return InsertVerdict::RefusePages;
  return InsertVerdict::Insert;
}

NeighborRedaction redact_neighbors(const std::vector<ServedNode>& nodes, const ServedNode& node,
                                   const Caps& caps) {
  NeighborRedaction out;
  if (node.prev) {
    const ServedNode probe{*node.prev, std::nullopt, node.canonical, node.page, 0};
    out.prev_redacted = would_insert(nodes, probe, caps).is_refuse();
  }
  if (node.next) {
    const ServedNode probe{*node.next, node.canonical, std::nullopt, node.page, 0};
    out.next_redacted = would_insert(nodes, probe, caps).is_refuse();
  }
  if (out.prev_redacted || out.next_redacted) out.message = "copyright limit reached";
  return out;
}

}  // namespace host::reconstruction
