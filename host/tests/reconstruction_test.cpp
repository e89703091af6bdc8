/*
 * Checks the rules that decide whether one more text block may be quoted, first on small
 * hand-built chains and then against a slow second implementation. A case goes from served nodes,
 * a candidate and Caps through would_insert to a verdict, and redact_neighbors asks the same
 * question about the candidate's neighbours. The plain namespace works out both answers again in a
 * direct way, and RandomGraphs feeds the same seeded input to the two sides. A change of rule has
 * to be made in plain as well, or the random comparison fails.
 */
#include "host/graphs/reconstruction.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "common/text.hpp"

namespace host::reconstruction {
namespace {

using quota::Tier;

// Page 1 and 10 words are defaults, so cases that pass only links differ in run length alone.
// Empty braces for a link give nullopt, a side with no neighbour.
ServedNode node(std::string c, std::optional<std::string> prev, std::optional<std::string> next,
                std::uint16_t page = 1, std::uint32_t words = 10) {
  return ServedNode{std::move(c), std::move(prev), std::move(next), page, words};
}

TEST(Rules, WordCount) {
  EXPECT_EQ(word_count("  two\twords\n"), 2u);
  EXPECT_EQ(word_count(""), 0u);
  EXPECT_EQ(word_count("a\u00a0b\u3000c\u2028d"), 4u);
  EXPECT_EQ(word_count("élan vital"), 2u);
}

TEST(Rules, CapsForWork) {
  EXPECT_EQ(caps_for_work(Tier::Free, 0u, 3u, true), Caps::unlimited());
  EXPECT_EQ(caps_for_work(Tier::Free, 0u, std::nullopt, false), Caps::unlimited());
  EXPECT_EQ(caps_for_work(Tier::Free, 500u, std::nullopt, true), (Caps{500u, std::nullopt, 3}));
  // Zero means different things: as the word limit it lifts all caps, as in the first two cases,
  // but as the page limit it stays a cap of 0.
  EXPECT_EQ(caps_for_work(Tier::Supporter, std::nullopt, 0u, true), (Caps{std::nullopt, 0u, 5}));
  // With no word limit given, the last argument decides: true leaves words uncapped, as in the
  // case above, and false sets a cap of 800.
  EXPECT_EQ(caps_for_work(Tier::Patron, std::nullopt, std::nullopt, false),
            (Caps{800u, std::nullopt, 5}));
  EXPECT_EQ(Caps::unlimited().max_run, 4294967295u);
}

TEST(Rules, VerdictsInOrderRunWordsPages) {
  const Caps free_catalogued = caps_for_work(Tier::Free, 500u, std::nullopt, true);
  EXPECT_EQ(would_insert({}, node("A", {}, {}, 1, 400), free_catalogued), InsertVerdict::Insert);
  EXPECT_EQ(would_insert({}, node("A", {}, {}, 1, 600), free_catalogued),
            InsertVerdict::RefuseWords);
  const Caps free = caps_for_work(Tier::Free, std::nullopt, std::nullopt, true);
  // Three linked blocks fill the Free run cap of 3. D links to C and would make a run of 4, while
  // E links to nothing and starts its own.
  const std::vector<ServedNode> abc = {node("A", {}, "B"), node("B", "A", "C"), node("C", "B", {})};
  EXPECT_EQ(would_insert(abc, node("D", "C", {}), free), InsertVerdict::RefuseRun);
  EXPECT_EQ(would_insert(abc, node("E", {}, {}), free), InsertVerdict::Insert);
  // A repeated canonical is answered before the caps are looked at, so its 99999 words change
  // nothing.
  EXPECT_EQ(would_insert(abc, node("B", {}, {}, 9, 99999), free), InsertVerdict::AlreadyServed);
  // Limits are inclusive; the first broken cap is the one reported.
  EXPECT_EQ(
      would_insert({node("A", {}, "B", 1, 250)}, node("B", "A", {}, 1, 250), Caps{500u, 1u, 2}),
      InsertVerdict::Insert);
  // All three caps are broken here: run 2 over 1, words 501 over 500, pages 2 over 1. The run is
  // checked first, then words, then pages, as the next two cases show.
  EXPECT_EQ(
      would_insert({node("A", {}, "B", 1, 250)}, node("B", "A", {}, 2, 251), Caps{500u, 1u, 1}),
      InsertVerdict::RefuseRun);
  EXPECT_EQ(
      would_insert({node("A", {}, "B", 1, 250)}, node("B", "A", {}, 2, 251), Caps{500u, 1u, 2}),
      InsertVerdict::RefuseWords);
  EXPECT_EQ(
      would_insert({node("A", {}, "B", 1, 250)}, node("B", "A", {}, 2, 250), Caps{500u, 1u, 2}),
      InsertVerdict::RefusePages);
  // A page cap of 0 refuses any new block.
  EXPECT_EQ(would_insert({}, node("A", {}, {}), caps_for_work(Tier::Free, 100u, 0u, true)),
            InsertVerdict::RefusePages);
  // Words saturate instead of wrapping round.
  EXPECT_EQ(would_insert({node("A", {}, "B", 1, 4294967295u)}, node("B", "A", {}, 1, 5),
                         Caps{4294967295u, std::nullopt, 5}),
            InsertVerdict::Insert);
}

TEST(Rules, GapsOfOneUnservedBlockJoinRuns) {
  // A and C both name X, which is not served. The shared name ties them into one component, but X
  // itself is left out and does not count towards the run.
  const std::vector<ServedNode> ac = {node("A", {}, "X"), node("C", "X", {})};
  EXPECT_EQ(component_canonicals(ac, "A"), (std::set<std::string>{"A", "C"}));
  const Caps two{std::nullopt, std::nullopt, 2};
  EXPECT_EQ(would_insert(ac, node("X", "A", "C"), two), InsertVerdict::RefuseRun);
  // An unserved block contributes no links of its own, so nothing connects A to C when two blocks
  // are missing between them.
  const std::vector<ServedNode> gap2 = {node("A", {}, "X"), node("C", "Y", {})};
  EXPECT_EQ(component_canonicals(gap2, "A"), (std::set<std::string>{"A"}));
  EXPECT_TRUE(component_canonicals(ac, "X").empty());
  EXPECT_EQ(would_insert({}, node("A", "A", "A"), two), InsertVerdict::Insert);  // self links
}

TEST(Rules, UnlimitedCapsAllowLongRuns) {
  std::vector<ServedNode> run;
  for (int i = 0; i < 999; ++i) {
    run.push_back(node("b" + std::to_string(i),
                       i ? std::optional("b" + std::to_string(i - 1)) : std::nullopt,
                       "b" + std::to_string(i + 1), static_cast<std::uint16_t>(i), 1000));
  }
  const auto last = node("b999", "b998", {});
  EXPECT_EQ(component_canonicals(run, "b0").size(), 999u);
  EXPECT_EQ(would_insert(run, last, caps_for_work(Tier::Free, 0u, std::nullopt, false)),
            InsertVerdict::Insert);
  EXPECT_EQ(would_insert(run, last, caps_for_work(Tier::Free, 0u, 2u, true)),
            InsertVerdict::Insert);
  // The block now faces a run cap of 5 and a word cap of 800. The run of 1000 breaks both, and run
  // length is what gets reported.
  EXPECT_EQ(would_insert(run, last, caps_for_work(Tier::Patron, std::nullopt, std::nullopt, false)),
            InsertVerdict::RefuseRun);
}

TEST(Rules, RedactsOnlyLinksThatWouldBeRefused) {
  const Caps supporter = caps_for_work(Tier::Supporter, std::nullopt, std::nullopt, true);
  const std::vector<ServedNode> abcde = {node("A", {}, "B"), node("B", "A", "C"),
                                         node("C", "B", "D"), node("D", "C", "E"),
                                         node("E", "D", "F")};
  // D, behind E, is already served, while F would be a sixth block in a run capped at 5. So only
  // the next link is hidden.
  EXPECT_EQ(redact_neighbors(abcde, abcde[4], supporter),
            (NeighborRedaction{"copyright limit reached", false, true}));
  EXPECT_EQ(redact_neighbors(abcde, abcde[2], supporter), (NeighborRedaction{}));
  EXPECT_EQ(redact_neighbors({}, node("Q", "P", "R"), supporter), (NeighborRedaction{}));
  EXPECT_EQ(InsertVerdict(InsertVerdict::RefuseRun).error_message(),
            "403 copyright limit reached: run length");
  EXPECT_EQ(InsertVerdict(InsertVerdict::RefuseWords).error_message(),
            "403 copyright limit reached: sample.words");
  EXPECT_EQ(InsertVerdict(InsertVerdict::RefusePages).error_message(),
            "403 copyright limit reached: sample.pages");
  EXPECT_EQ(InsertVerdict(InsertVerdict::AlreadyServed).error_message(), "ok");
  EXPECT_TRUE(InsertVerdict(InsertVerdict::AlreadyServed).allows_quote());
  EXPECT_TRUE(InsertVerdict(InsertVerdict::RefusePages).is_refuse());
}

TEST(Rules, NodeListJson) {
  const std::vector<ServedNode> nodes = {node("A", {}, "B", 3, 12), node("B", "A", {}, 4, 0)};
  const std::string json = nodes_to_json(nodes);
  EXPECT_EQ(json, R"([{"canonical":"A","prev":null,"next":"B","page":3,"words":12},)"
                  R"({"canonical":"B","prev":"A","next":null,"page":4,"words":0}])");
  EXPECT_EQ(nodes_from_json(json), nodes);
  // Reading is looser than writing: a missing link counts as absent and an unknown key is skipped.
  EXPECT_EQ(nodes_from_json(R"([{"canonical":"A","page":1,"words":2,"extra":[1]}])"),
            (std::vector<ServedNode>{node("A", {}, {}, 1, 2)}));
  // Numbers must fit their fields: page has 16 bits, so 70000 is beyond its 65535, and a negative
  // or fractional number fails too. Failure is a result that tests false, not an exception.
  for (const char* bad :
       {R"([{"canonical":"A","page":1}])", R"([{"canonical":"A","page":70000,"words":1}])",
        R"([{"canonical":"A","page":1,"words":-1}])", R"({"canonical":"A"})", "not json",
        R"([{"canonical":1,"page":1,"words":1}])", R"([{"canonical":"A","page":1.5,"words":1}])"}) {
    EXPECT_FALSE(nodes_from_json(bad)) << bad;
  }
}

// The plain forms of the cap rules, kept as the yardstick for the fast ones: the graph copied
// with the new node, an ordered map for the links, and a word count that decodes every
// character.
namespace plain {

// Walks the links breadth first, treating each as two-way, and returns the served canonicals it
// reaches. Unserved names are walked through but left out, which is how two blocks join across one
// missing block.
std::set<std::string> component(const std::vector<ServedNode>& nodes, std::string_view start) {
  // These containers hold views into the strings of nodes and start, which must stay unchanged
  // during the walk. The returned set owns its copies.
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
      // A name is queued only on its first visit, so the walk ends despite cycles and self links.
      if (visited.insert(w).second) queue.push_back(w);
    }
  }
  return out;
}

InsertVerdict insert(const std::vector<ServedNode>& nodes, const ServedNode& node,
                     const Caps& caps) {
  for (const auto& n : nodes) {
    if (n.canonical == node.canonical) return InsertVerdict::AlreadyServed;
  }
  std::vector<ServedNode> all = nodes;
  all.push_back(node);
  // The candidate has to be in the list before the walk, because it can join two separate runs and
  // the caps apply to the joined result.
  const auto members = component(all, node.canonical);
  // The set counts a canonical once even if nodes holds it twice, whereas the loop below adds the
  // words and page of each entry.
  if (members.size() > caps.max_run) return InsertVerdict::RefuseRun;
  std::uint32_t words = 0;
  std::set<std::uint16_t> pages;
  for (const auto& n : all) {
    if (!members.contains(n.canonical)) continue;
    // Compares with the room left, since adding first could wrap: at 10 below the maximum, a block
    // of 20 words sets the total to the maximum.
    words = n.words > std::numeric_limits<std::uint32_t>::max() - words
                ? std::numeric_limits<std::uint32_t>::max()
                : words + n.words;
    pages.insert(n.page);
  }
  if (caps.max_words && words > *caps.max_words) return InsertVerdict::RefuseWords;
  if (caps.max_pages && pages.size() > *caps.max_pages) return InsertVerdict::RefusePages;
  return InsertVerdict::Insert;
}

// Tries each named neighbour as the next block to serve and hides its link if insert would refuse
// it. The node itself counts only if nodes already holds it.
NeighborRedaction redact(const std::vector<ServedNode>& nodes, const ServedNode& node,
                         const Caps& caps) {
  NeighborRedaction out;
  if (node.prev) {
    // The probe takes the node's page and zero words, so words can refuse it only when the run it
    // joins is already over the cap.
    const ServedNode probe{*node.prev, std::nullopt, node.canonical, node.page, 0};
    out.prev_redacted = insert(nodes, probe, caps).is_refuse();
  }
  if (node.next) {
    const ServedNode probe{*node.next, node.canonical, std::nullopt, node.page, 0};
    out.next_redacted = insert(nodes, probe, caps).is_refuse();
  }
  if (out.prev_redacted || out.next_redacted) out.message = "copyright limit reached";
  return out;
}

unsigned words(std::string_view text) {
  unsigned count = 0;
  bool in_word = false;
  // The header has no step because next_code_point moves i forward itself; without that the loop
  // would not end.
  for (std::size_t i = 0; i < text.size();) {
    const bool space = common::is_white_space(common::next_code_point(text, i));
    if (!space && !in_word) ++count;
    in_word = !space;
  }
  return count;
}

}  // namespace plain

// Small random graphs over a few canonicals, so that blocks repeat, name each other and name
// blocks nobody served (which then join the blocks that name them).
class RandomGraphs {
 public:
  // Half the graphs are what the server stores, each block once; the other half may hold a
  // block twice, as a hand-edited record could.
  std::vector<ServedNode> graph() {
    const bool once = pick(0, 1) == 0;
    std::vector<ServedNode> nodes;
    for (std::uint32_t k = pick(0, 9); k > 0; --k) {
      ServedNode n = node();
      if (once && std::ranges::any_of(
                      nodes, [&](const ServedNode& m) { return m.canonical == n.canonical; })) {
        continue;
      }
      nodes.push_back(std::move(n));
    }
    return nodes;
  }

  ServedNode node() {
    // Members of a braced list are evaluated left to right, so the draws keep a fixed order.
    // Ordinary call arguments would not promise that.
    return ServedNode{canonical(), link(), link(), static_cast<std::uint16_t>(pick(0, 3)), words()};
  }

  Caps caps() {
    Caps caps;
    // A quarter of the draws have no word cap, a quarter have the largest value, which a saturated
    // total can reach but not exceed, and half have a cap that a few blocks can break.
    switch (pick(0, 3)) {
      case 0:
        break;
      case 1:
        caps.max_words = kMax;
        break;
      default:
        caps.max_words = pick(0, 1500);
    }
    if (pick(0, 2) != 0) caps.max_pages = pick(0, 4);
    // A cap of 0 refuses a block not yet served, since the candidate counts itself. Seven names
    // allow a run of 7, so even 6 can be broken.
    caps.max_run = pick(0, 7) == 0 ? kMax : pick(0, 6);
    return caps;
  }

  std::string canonical() { return std::string(kNames[pick(0, kNames.size() - 1)]); }

 private:
  static constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  // The empty name is a name like any other.
  static constexpr std::array<std::string_view, 7> kNames = {"a", "b", "c", "d", "e", "f", ""};

  std::uint32_t pick(std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng_);
  }
  std::optional<std::string> link() {
    if (pick(0, 2) == 0) return std::nullopt;
    return canonical();
  }
  std::uint32_t words() {
    // Now and then a count so large that a component's total saturates.
    if (pick(0, 9) == 0) return kMax - pick(0, 400);
    return pick(0, 400);
  }

  // The fixed seed repeats the same cases on each run, though another standard library may map the
  // numbers differently.
  std::mt19937 rng_{20250611};
};

TEST(Rules, CapChecksAgreeWithThePlainRulesOnRandomGraphs) {
  const auto show = [](std::optional<std::uint32_t> cap) {
    return cap ? std::to_string(*cap) : std::string("none");
  };
  RandomGraphs random;
  std::map<int, int> verdicts;
  int redacted = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::vector<ServedNode> graph = random.graph();
    const ServedNode node = random.node();
    const Caps caps = random.caps();
    const std::string start = random.canonical();
    SCOPED_TRACE(::testing::Message()
                 << "round " << round << " graph " << nodes_to_json(graph) << " node "
                 << nodes_to_json({node}) << " words " << show(caps.max_words) << " pages "
                 << show(caps.max_pages) << " run " << caps.max_run << " start " << start);
    const InsertVerdict verdict = would_insert(graph, node, caps);
    ASSERT_EQ(verdict, plain::insert(graph, node, caps));
    const NeighborRedaction redaction = redact_neighbors(graph, node, caps);
    ASSERT_EQ(redaction, plain::redact(graph, node, caps));
    ASSERT_EQ(component_canonicals(graph, start), plain::component(graph, start));
    ++verdicts[verdict];
    if (redaction.message) ++redacted;
  }
  // The cases reach every verdict and both outcomes of redaction.
  for (const auto v :
       {InsertVerdict::Insert, InsertVerdict::AlreadyServed, InsertVerdict::RefuseRun,
        InsertVerdict::RefuseWords, InsertVerdict::RefusePages}) {
    // A verdict that did not occur reads as 0 and fails here, so the comparison cannot pass with a
    // branch left untried.
    EXPECT_GT(verdicts[v], 100) << "verdict " << static_cast<int>(v);
  }
  EXPECT_GT(redacted, 100);
  EXPECT_LT(redacted, 19900);
}

TEST(Rules, WordCountAgreesWithDecodingEveryCharacter) {
  // White space of one byte and of several, characters that are not white space, and bytes
  // that are not UTF-8: lone continuation bytes, bytes that never start a character, sequences
  // cut short, a surrogate and an overlong form.
  std::vector<std::string_view> pieces = {
      " ",      "\t",     "\n",     "\v",     "\f",     "\r",     "\u0085", "\u00a0",
      "\u1680", "\u2000", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  // U+200B differs from the white space U+200A only in its last byte, so looking at the leading
  // bytes alone would misjudge it.
  for (const std::string_view other :
       {"a", "Zz", "0", ".", "\x1c", "\x1f", "\x7f", "\u200b", "\u00e9", "\U0001f4d6"}) {
    pieces.push_back(other);
  }
  pieces.push_back({"\0", 1});
  // Pieces can also combine when joined: \xe3\x80 followed by \x80 is a complete U+3000, which is
  // white space.
  for (const std::string_view invalid :
       {"\x80", "\xbf", "\xc0", "\xc1", "\xf5", "\xff", "\xe3\x80", "\xf0\x9f\x93", "\xc2",
        "\xed\xa0\x80", "\xe0\x80\x80", "\xf4\x90\x80\x80"}) {
    pieces.push_back(invalid);
  }
  std::mt19937 rng{20250612};
  std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 24);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> coin(0, 3);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int n = length(rng);
    for (int k = 0; k < n; ++k) {
      if (coin(rng) == 0) {
        text += static_cast<char>(byte(rng));
      } else {
        text += pieces[piece(rng)];
      }
    }
    ASSERT_EQ(word_count(text), plain::words(text)) << common::debug_quote(text);
  }
  // Fixed cases whose counts are known apart from the yardstick.
  const std::vector<std::pair<std::string_view, unsigned>> known = {
      {"\x1c\x1d", 1},     // information separators are not white space
      {"a\u0085b", 2},     // U+0085 is
      {"a\343\200b", 1},   // a cut-short sequence joins the word around it
      {"a\343\200 b", 2},  // and stops before an ASCII blank
      {"\x80 \xff", 2},    // stray bytes make words of their own
      {"a\u200bb", 1},     // U+200B is not white space
  };
  // The cut-short cases above use octal because a hex escape would take the following b as one
  // more digit.
  for (const auto& [text, words] : known) {
    EXPECT_EQ(word_count(text), words) << common::debug_quote(text);
  }
}

}  // namespace
}  // namespace host::reconstruction
