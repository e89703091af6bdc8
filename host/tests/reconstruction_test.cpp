#include "host/graphs/reconstruction.hpp"

#include <gtest/gtest.h>

namespace host::reconstruction {
namespace {

using quota::Tier;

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
  EXPECT_EQ(caps_for_work(Tier::Supporter, std::nullopt, 0u, true), (Caps{std::nullopt, 0u, 5}));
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
  const std::vector<ServedNode> abc = {node("A", {}, "B"), node("B", "A", "C"), node("C", "B", {})};
  EXPECT_EQ(would_insert(abc, node("D", "C", {}), free), InsertVerdict::RefuseRun);
  EXPECT_EQ(would_insert(abc, node("E", {}, {}), free), InsertVerdict::Insert);
  EXPECT_EQ(would_insert(abc, node("B", {}, {}, 9, 99999), free), InsertVerdict::AlreadyServed);
  // Limits are inclusive; the first broken cap is the one reported.
  EXPECT_EQ(
      would_insert({node("A", {}, "B", 1, 250)}, node("B", "A", {}, 1, 250), Caps{500u, 1u, 2}),
      InsertVerdict::Insert);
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
  const std::vector<ServedNode> ac = {node("A", {}, "X"), node("C", "X", {})};
  EXPECT_EQ(component_canonicals(ac, "A"), (std::set<std::string>{"A", "C"}));
  const Caps two{std::nullopt, std::nullopt, 2};
  EXPECT_EQ(would_insert(ac, node("X", "A", "C"), two), InsertVerdict::RefuseRun);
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
  EXPECT_EQ(would_insert(run, last, caps_for_work(Tier::Patron, std::nullopt, std::nullopt, false)),
            InsertVerdict::RefuseRun);
}

TEST(Rules, RedactsOnlyLinksThatWouldBeRefused) {
  const Caps supporter = caps_for_work(Tier::Supporter, std::nullopt, std::nullopt, true);
  const std::vector<ServedNode> abcde = {node("A", {}, "B"), node("B", "A", "C"),
                                         node("C", "B", "D"), node("D", "C", "E"),
                                         node("E", "D", "F")};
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
  EXPECT_EQ(nodes_from_json(R"([{"canonical":"A","page":1,"words":2,"extra":[1]}])"),
            (std::vector<ServedNode>{node("A", {}, {}, 1, 2)}));
  for (const char* bad :
       {R"([{"canonical":"A","page":1}])", R"([{"canonical":"A","page":70000,"words":1}])",
        R"([{"canonical":"A","page":1,"words":-1}])", R"({"canonical":"A"})", "not json",
        R"([{"canonical":1,"page":1,"words":1}])", R"([{"canonical":"A","page":1.5,"words":1}])"}) {
    EXPECT_FALSE(nodes_from_json(bad)) << bad;
  }
}

}  // namespace
}  // namespace host::reconstruction
