#include "host/graphs/reconstruction.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>

#include <boost/unordered/unordered_flat_map.hpp>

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

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  return b > std::numeric_limits<std::uint32_t>::max() - a
             ? std::numeric_limits<std::uint32_t>::max()
             : a + b;
}

// The links of a graph by number: every name the graph mentions, a served block or a neighbour
// one of them names, has a number, and each number the numbers it is linked to either way. A
// name that is named but not served still links the blocks that name it.
//
// One object is rebuilt for graph after graph (`links_of`), keeping the storage of the graphs
// before, so that judging a block allocates nothing once the thread has seen a graph as large.
class Links {
 public:
  void build(const std::vector<ServedNode>& nodes) {
    nodes_ = &nodes;
    ids_.clear();
    names_.clear();
    served_.clear();
    // At most three names a block: its own and its two neighbours'.
    ids_.reserve(nodes.size() * 3);
    names_.reserve(nodes.size() * 3);
    served_.reserve(nodes.size() * 3);
    ends_.resize(nodes.size());
    next_same_.assign(nodes.size(), kNone);
    std::size_t links = 0;
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      const ServedNode& n = nodes[k];
      const std::uint32_t id = intern(n.canonical);
      // Served nodes of one name (a record may hold a block twice) are chained from the last.
      next_same_[k] = served_[id];
      served_[id] = static_cast<std::uint32_t>(k);
      ends_[k] = {id, n.prev ? intern(*n.prev) : kNone, n.next ? intern(*n.next) : kNone};
      links += (n.prev ? 1 : 0) + (n.next ? 1 : 0);
    }
    offsets_.assign(names_.size() + 1, 0);
    for (const auto& [id, prev, next] : ends_) {
      for (const std::uint32_t other : {prev, next}) {
        if (other == kNone) continue;
        ++offsets_[id + 1];
        ++offsets_[other + 1];
      }
    }
    for (std::size_t v = 0; v < names_.size(); ++v) offsets_[v + 1] += offsets_[v];
    adjacent_.resize(2 * links);
    fill_.assign(offsets_.begin(), offsets_.end() - 1);
    for (const auto& [id, prev, next] : ends_) {
      for (const std::uint32_t other : {prev, next}) {
        if (other == kNone) continue;
        adjacent_[fill_[id]++] = other;
        adjacent_[fill_[other]++] = id;
      }
    }
  }

  std::size_t size() const { return names_.size(); }
  std::string_view name(std::uint32_t id) const { return names_[id]; }
  // The number of a name, or kNone when the graph never mentions it.
  std::uint32_t find(std::string_view name) const {
    const auto it = ids_.find(name);
    return it == ids_.end() ? kNone : it->second;
  }
  bool served(std::uint32_t id) const { return served_[id] != kNone; }
  std::span<const std::uint32_t> neighbors(std::uint32_t id) const {
    return std::span(adjacent_).subspan(offsets_[id], offsets_[id + 1] - offsets_[id]);
  }
  // Calls f with each served node of the name.
  template <class F>
  void for_each_node(std::uint32_t id, F&& f) const {
    for (std::uint32_t k = served_[id]; k != kNone; k = next_same_[k]) f((*nodes_)[k]);
  }

 private:
  std::uint32_t intern(std::string_view name) {
    const auto [it, added] = ids_.try_emplace(name, static_cast<std::uint32_t>(names_.size()));
    if (added) {
      names_.push_back(name);
      served_.push_back(kNone);
    }
    return it->second;
  }

  const std::vector<ServedNode>* nodes_ = nullptr;
  boost::unordered_flat_map<std::string_view, std::uint32_t, std::hash<std::string_view>> ids_;
  std::vector<std::string_view> names_;
  std::vector<std::uint32_t> served_;     // per name: its last served node, or kNone
  std::vector<std::uint32_t> next_same_;  // per node: the served node of its name before it
  std::vector<std::uint32_t> offsets_;    // per name: where its links start in adjacent_
  std::vector<std::uint32_t> adjacent_;
  std::vector<std::array<std::uint32_t, 3>> ends_;  // per node: its name and its neighbours'
  std::vector<std::uint32_t> fill_;
};

// The links of `nodes`, in this thread's one Links object: nothing here waits or calls out, so
// no thread ever needs the links of two graphs at once.
const Links& links_of(const std::vector<ServedNode>& nodes) {
  thread_local Links links;
  links.build(nodes);
  return links;
}

// What a walk keeps, kept per thread for the same reason.
struct WalkScratch {
  std::vector<std::uint8_t> seen;
  std::vector<std::uint32_t> queue;
  std::vector<std::uint16_t> pages;
};

WalkScratch& walk_scratch() {
  thread_local WalkScratch scratch;
  return scratch;
}

// Visits, breadth first, every name linked to `start` through any chain of links, `start`
// included, and stops when `visit` answers false. `start` may be kNone, a block the graph does
// not mention; `extra` are the links of `start` that the graph does not hold.
template <class Visit>
void walk(const Links& links, std::uint32_t start, std::span<const std::uint32_t> extra,
          Visit&& visit) {
  WalkScratch& scratch = walk_scratch();
  std::vector<std::uint8_t>& seen = scratch.seen;
  std::vector<std::uint32_t>& queue = scratch.queue;
  seen.assign(links.size(), 0);
  queue.clear();
  const auto reach = [&](std::uint32_t v) {
    if (v == kNone || seen[v]) return;
    seen[v] = 1;
    queue.push_back(v);
  };
  reach(start);
  for (const std::uint32_t v : extra) reach(v);
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint32_t v = queue[head];
    if (!visit(v)) return;
    for (const std::uint32_t w : links.neighbors(v)) reach(w);
  }
}

// A block to judge, by reference to strings held elsewhere.
struct Probe {
  std::string_view canonical;
  std::optional<std::string_view> prev;
  std::optional<std::string_view> next;
  std::uint16_t page;
  std::uint32_t words;
};

// The verdict on adding `probe` to the graph of `links`: the run is the served blocks of its
// component with it included, the words their sum (saturating), the pages their distinct pages.
InsertVerdict judge(const Links& links, const Probe& probe, const Caps& caps) {
  const std::uint32_t start = links.find(probe.canonical);
  if (start != kNone && links.served(start)) return InsertVerdict::AlreadyServed;
  const std::array<std::uint32_t, 2> extra = {probe.prev ? links.find(*probe.prev) : kNone,
                                              probe.next ? links.find(*probe.next) : kNone};
  std::uint64_t run = 1;
  std::uint32_t words = probe.words;
  std::vector<std::uint16_t>& pages = walk_scratch().pages;
  pages.assign(1, probe.page);
  // The walk stops at the first block past the run cap: the run is judged first, so nothing
  // else matters then.
  bool too_long = run > caps.max_run;
  if (!too_long) {
    walk(links, start, extra, [&](std::uint32_t v) {
      if (!links.served(v)) return true;
      if (++run > caps.max_run) {
        too_long = true;
        return false;
      }
      links.for_each_node(v, [&](const ServedNode& n) {
        words = saturating_add(words, n.words);
        if (caps.max_pages) pages.push_back(n.page);
      });
      return true;
    });
  }
  if (too_long) return InsertVerdict::RefuseRun;
  if (caps.max_words && words > *caps.max_words) return InsertVerdict::RefuseWords;
  if (caps.max_pages) {
    std::ranges::sort(pages);
    const auto distinct = static_cast<std::size_t>(
        std::ranges::distance(pages.begin(), std::ranges::unique(pages).begin()));
    if (distinct > *caps.max_pages) return InsertVerdict::RefusePages;
  }
  return InsertVerdict::Insert;
}

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace

std::set<std::string> component_canonicals(const std::vector<ServedNode>& nodes,
                                           std::string_view start) {
  std::set<std::string> out;
  const Links& links = links_of(nodes);
  const std::uint32_t id = links.find(start);
  if (id == kNone || !links.served(id)) return out;
  walk(links, id, {}, [&](std::uint32_t v) {
    if (links.served(v)) out.emplace(links.name(v));
    return true;
  });
  return out;
}

InsertVerdict would_insert(const std::vector<ServedNode>& nodes, const ServedNode& node,
                           const Caps& caps) {
  // A block already served needs no links: it is served again whatever the caps.
  for (const ServedNode& n : nodes) {
    if (n.canonical == node.canonical) return InsertVerdict::AlreadyServed;
  }
  const Probe probe{node.canonical, view(node.prev), view(node.next), node.page, node.words};
  return judge(links_of(nodes), probe, caps);
}

NeighborRedaction redact_neighbors(const std::vector<ServedNode>& nodes, const ServedNode& node,
                                   const Caps& caps) {
  NeighborRedaction out;
  if (!node.prev && !node.next) return out;
  // Each neighbour is judged as if served next, linked to this block and on its page.
  const Links& links = links_of(nodes);
  if (node.prev) {
    const Probe probe{*node.prev, std::nullopt, node.canonical, node.page, 0};
    out.prev_redacted = judge(links, probe, caps).is_refuse();
  }
  if (node.next) {
    const Probe probe{*node.next, node.canonical, std::nullopt, node.page, 0};
    out.next_redacted = judge(links, probe, caps).is_refuse();
  }
  if (out.prev_redacted || out.next_redacted) out.message = "copyright limit reached";
  return out;
}

}  // namespace host::reconstruction
