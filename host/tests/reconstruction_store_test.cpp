#include "host/graphs/reconstruction_store.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/time.hpp"
#include "host/tests/store_support.hpp"

namespace host::reconstruction_store {
namespace {

using aws::dynamodb::AttributeMap;
using aws::dynamodb::AttributeValue;
using test_support::run;

ServedNode node(std::string c, std::uint16_t page = 1) {
  return ServedNode{std::move(c), std::nullopt, std::nullopt, page, 5};
}

using Commit = ReconstructionStore::Commit;
using reconstruction::Caps;
using reconstruction::InsertVerdict;

// The store's own bookkeeping, with no cap in the way of any node.
std::expected<WorkGraph, std::string> commit(ReconstructionStore& store, std::string id,
                                             std::string qid, ServedNode n) {
  auto done =
      run(store.commit_node(std::move(id), std::move(qid), std::move(n), Caps::unlimited()));
  if (!done) return std::unexpected(done.error());
  return done->graph;
}

// Block i of a work whose blocks follow each other: c0, c1, c2, ...
ServedNode chained(int i) {
  return ServedNode{"c" + std::to_string(i), "c" + std::to_string(i - 1),
                    "c" + std::to_string(i + 1), 1, 5};
}

// Runs one commit per node at once and answers each outcome, in the nodes' order.
std::vector<std::expected<Commit, std::string>> commit_concurrently(
    ReconstructionStore& store, const std::string& id, const std::string& qid,
    const std::vector<ServedNode>& nodes, const Caps& caps) {
  std::vector<std::future<std::expected<Commit, std::string>>> futures;
  for (const auto& n : nodes) {
    auto p = std::make_shared<std::promise<std::expected<Commit, std::string>>>();
    futures.push_back(p->get_future());
    boost::asio::co_spawn(test_support::runtime().io(), store.commit_node(id, qid, n, caps),
                          [p](std::exception_ptr e, std::expected<Commit, std::string> r) {
                            if (e) {
                              p->set_exception(e);
                            } else {
                              p->set_value(std::move(r));
                            }
                          });
  }
  std::vector<std::expected<Commit, std::string>> out;
  for (auto& f : futures) out.push_back(f.get());
  return out;
}

std::vector<std::expected<Commit, std::string>> commit_concurrently(ReconstructionStore& store,
                                                                    const std::string& id,
                                                                    const std::string& qid,
                                                                    int count) {
  std::vector<ServedNode> nodes;
  for (int i = 0; i < count; ++i) nodes.push_back(node("n" + std::to_string(i)));
  return commit_concurrently(store, id, qid, nodes, Caps::unlimited());
}

// Every commit either kept its node or failed loudly; the stored graph holds exactly the kept
// nodes, once each, at the version their count says.
void expect_consistent(const std::vector<std::expected<Commit, std::string>>& outcomes,
                       const WorkGraph& stored) {
  std::set<std::string> kept;
  int failures = 0;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (outcomes[i]) {
      kept.insert("n" + std::to_string(i));
    } else {
      EXPECT_EQ(outcomes[i].error(), "reconstruction backend unavailable");
      ++failures;
    }
  }
  EXPECT_FALSE(kept.empty());
  std::set<std::string> stored_names;
  for (const auto& n : stored.nodes) EXPECT_TRUE(stored_names.insert(n.canonical).second);
  EXPECT_EQ(stored_names, kept);
  EXPECT_EQ(stored.version, kept.size());
  EXPECT_EQ(kept.size() + failures, outcomes.size());
}

class MemoryGraphs : public test_support::StoreTest {
 protected:
  ReconstructionStore store_;
};

TEST_F(MemoryGraphs, VersionedSaveAndCommit) {
  EXPECT_EQ(*run(store_.load("m-1", "q")), WorkGraph{});
  const auto conflict = run(store_.save("m-1", "q", 1, WorkGraph{{node("A")}, 0}));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error(), "reconstruction version conflict");
  ASSERT_TRUE(run(store_.save("m-1", "q", 0, WorkGraph{{node("A")}, 0})));
  EXPECT_EQ(*run(store_.load("m-1", "q")), (WorkGraph{{node("A")}, 1}));
  EXPECT_EQ(*run(store_.load("m-1", "other")), WorkGraph{});
  EXPECT_EQ(*run(store_.load("m-1\0q", "")), WorkGraph{});

  const auto committed = commit(store_, "m-1", "q", node("B"));
  ASSERT_TRUE(committed);
  EXPECT_EQ(*committed, (WorkGraph{{node("A"), node("B")}, 2}));
  EXPECT_EQ(*commit(store_, "m-1", "q", node("A", 9)), *committed);  // already present
  EXPECT_EQ(run(store_.load("m-1", "q"))->version, 2u);
  EXPECT_EQ(key("a", "b"), std::string("a\0b", 3));
}

TEST_F(MemoryGraphs, ConcurrentCommitsKeepTheirNodesOrFailLoudly) {
  const auto outcomes = commit_concurrently(store_, "m-race", "q", 12);
  expect_consistent(outcomes, *run(store_.load("m-race", "q")));
}

// The verdict comes from the graph the commit reads, not from one read earlier: a node that fit
// when its caller looked is refused once the run it would extend is full.
TEST_F(MemoryGraphs, ACommitJudgesTheNodeAgainstTheGraphItReads) {
  const Caps free =
      reconstruction::caps_for_work(quota::Tier::Free, std::nullopt, std::nullopt, true);
  for (int i = 0; i < 3; ++i) {
    const auto done = run(store_.commit_node("m-run", "q", chained(i), free));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->verdict, InsertVerdict::Insert);
  }
  const auto again = run(store_.commit_node("m-run", "q", chained(1), free));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->verdict, InsertVerdict::AlreadyServed);
  const auto refused = run(store_.commit_node("m-run", "q", chained(3), free));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->verdict, InsertVerdict::RefuseRun);
  EXPECT_EQ(refused->graph, *run(store_.load("m-run", "q")));
  EXPECT_EQ(refused->graph.version, 3u);
  // A block of another run still fits.
  EXPECT_EQ(run(store_.commit_node("m-run", "q", chained(7), free))->verdict,
            InsertVerdict::Insert);
}

// A graph carried from an earlier commit of the same call stands for the first read; when the
// stored graph has moved on since, the save is refused and the node is judged on the stored one.
TEST_F(MemoryGraphs, ACommitOnACarriedGraphIsJudgedAgainWhenTheStoredOneMovedOn) {
  const Caps free =
      reconstruction::caps_for_work(quota::Tier::Free, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(run(store_.commit_node("m-carry", "q", chained(0), free)));
  const auto second = run(store_.commit_node("m-carry", "q", chained(1), free));
  ASSERT_TRUE(second);
  const WorkGraph carried = second->graph;  // c0, c1 at version 2
  ASSERT_EQ(carried.version, 2u);

  // Up to date: the node goes in on the carried graph, as on a fresh read.
  const auto third = run(store_.commit_node("m-carry", "q", chained(2), free, carried));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->verdict, InsertVerdict::Insert);
  EXPECT_EQ(third->graph, *run(store_.load("m-carry", "q")));
  EXPECT_EQ(third->graph.version, 3u);

  // Stale: on {c0, c1} c3 would fit, but the stored run c0-c2 is full.
  const auto fourth = run(store_.commit_node("m-carry", "q", chained(3), free, carried));
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->verdict, InsertVerdict::RefuseRun);
  EXPECT_EQ(fourth->graph, third->graph);
  EXPECT_EQ(*run(store_.load("m-carry", "q")), third->graph);

  // A node the carried graph already holds is served again without a write.
  const auto again = run(store_.commit_node("m-carry", "q", chained(1), free, carried));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->verdict, InsertVerdict::AlreadyServed);
  EXPECT_EQ(run(store_.load("m-carry", "q"))->version, 3u);
}

TEST_F(MemoryGraphs, ZoneRefusedWithTheSharedTable) {
  env_.set("KESTREL_TABLE", test_support::kShared);
  env_.set("STAGE", "Dev");
  EXPECT_EQ(run(store_.load("m-z", "q")).error(), "reconstruction zone refused");
  EXPECT_EQ(run(store_.save("m-z", "q", 0, WorkGraph{})).error(), "reconstruction zone refused");
  EXPECT_EQ(commit(store_, "m-z", "q", node("A")).error(), "reconstruction zone refused");
}

TEST(GraphItems, FromAndToItems) {
  const ReconKey key{"t", "recon#prod#c", "q", "pk", "sk"};
  const auto before = static_cast<std::uint64_t>(common::unix_now());
  const Item item = graph_item(key, WorkGraph{{node("A")}, 3});
  EXPECT_EQ(item.at("pk"), attr_s("recon#prod#c"));
  EXPECT_EQ(item.at("sk"), attr_s("q"));
  EXPECT_EQ(item.at("nodes"),
            attr_s(R"([{"canonical":"A","prev":null,"next":null,"page":1,"words":5}])"));
  EXPECT_EQ(item.at("version"), attr_n("3"));
  const auto ttl = std::stoull(item.at("ttl_exp").text);
  EXPECT_GE(ttl, before + kTtlSecs);
  EXPECT_LE(ttl, before + kTtlSecs + 5);

  EXPECT_EQ(graph_from_item(std::nullopt), WorkGraph{});
  EXPECT_EQ(graph_from_item(Item{{"version", attr_s("7")}}).version, 7u);
  EXPECT_EQ(graph_from_item(Item{{"version", attr_s("x")}}).version, 0u);
  EXPECT_EQ(graph_from_item(Item{{"nodes", attr_s("[{]")}, {"version", attr_n("4")}}),
            (WorkGraph{{}, 4}));
  EXPECT_EQ(graph_from_item(Item{
                {"nodes",
                 attr_s(R"([{"canonical":"A","page":1,"words":5},{"canonical":"B","page":1}])")}}),
            WorkGraph{});
}

class DynamoGraphs : public test_support::StoreTest {
 protected:
  ReconstructionStore store_;

  void SetUp() override {
    test_support::dynalite();
    StoreTest::SetUp();
  }
  std::optional<AttributeMap> stored(const std::string& table, AttributeMap key) {
    const auto r = test_support::raw_dynamo().get_item({table, std::move(key), {}, {}, true});
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
};

TEST_F(DynamoGraphs, CommitsInTheReconstructionTable) {
  env_.set("MCP_RECONSTRUCTION_TABLE", test_support::kReconstruction);
  const auto first = commit(store_, "d-1", "q1", node("A"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->version, 1u);
  const AttributeMap key = {{"canonical_id", AttributeValue::s("d-1")},
                            {"qid", AttributeValue::s("q1")}};
  auto item = stored(test_support::kReconstruction, key);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->at("version"), AttributeValue::n("1"));
  EXPECT_EQ(item->at("nodes").value,
            R"([{"canonical":"A","prev":null,"next":null,"page":1,"words":5}])");
  EXPECT_GT(std::stoull(item->at("ttl_exp").value),
            static_cast<std::uint64_t>(common::unix_now()) + kTtlSecs - 10);

  const auto second = commit(store_, "d-1", "q1", node("B"));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (WorkGraph{{node("A"), node("B")}, 2}));
  EXPECT_EQ(*commit(store_, "d-1", "q1", node("B")), *second);
  EXPECT_EQ(stored(test_support::kReconstruction, key)->at("version"), AttributeValue::n("2"));
  EXPECT_EQ(*run(store_.load("d-1", "q1")), *second);

  // A stale expected version loses, and a first save over an existing graph too.
  EXPECT_EQ(run(store_.save("d-1", "q1", 1, WorkGraph{})).error(),
            "reconstruction version conflict");
  EXPECT_EQ(run(store_.save("d-1", "q1", 0, WorkGraph{})).error(),
            "reconstruction version conflict");
}

TEST_F(DynamoGraphs, CommitsInTheSharedTable) {
  env_.set("KESTREL_TABLE", test_support::kShared);
  env_.set("STAGE", "e2e");
  ASSERT_TRUE(commit(store_, "d-2", "q9", node("A")));
  const auto item = stored(test_support::kShared, {{"pk", AttributeValue::s("recon#e2e#d-2")},
                                                   {"sk", AttributeValue::s("q9")}});
  ASSERT_TRUE(item);
  EXPECT_EQ(item->at("version"), AttributeValue::n("1"));
  EXPECT_EQ(run(store_.load("d-2", "q9"))->nodes.size(), 1u);
}

TEST_F(DynamoGraphs, DamagedItems) {
  env_.set("MCP_RECONSTRUCTION_TABLE", test_support::kReconstruction);
  const auto put = [&](const std::string& id, AttributeMap extra) {
    extra["canonical_id"] = AttributeValue::s(id);
    extra["qid"] = AttributeValue::s("q");
    ASSERT_TRUE(
        test_support::raw_dynamo().put_item({test_support::kReconstruction, extra, {}, {}, {}}));
  };
  // Unreadable nodes: an empty graph at the stored version; the next commit keeps only the new
  // node.
  put("d-bad-json", {{"nodes", AttributeValue::s("{oops")}, {"version", AttributeValue::n("3")}});
  EXPECT_EQ(*run(store_.load("d-bad-json", "q")), (WorkGraph{{}, 3}));
  EXPECT_EQ(*commit(store_, "d-bad-json", "q", node("Z")), (WorkGraph{{node("Z")}, 4}));
  // A text version reads as its number.
  put("d-text-version", {{"nodes", AttributeValue::s("[]")}, {"version", AttributeValue::s("7")}});
  EXPECT_EQ(run(store_.load("d-text-version", "q"))->version, 7u);
  // Nodes of another type are missing; a missing version makes every save lose its condition.
  put("d-no-version", {{"nodes", AttributeValue{"L", "[]"}}});
  EXPECT_EQ(*run(store_.load("d-no-version", "q")), WorkGraph{});
  const auto stuck = commit(store_, "d-no-version", "q", node("A"));
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error(), "reconstruction backend unavailable");
}

TEST_F(DynamoGraphs, ConcurrentCommitsKeepTheirNodesOrFailLoudly) {
  env_.set("MCP_RECONSTRUCTION_TABLE", test_support::kReconstruction);
  const auto outcomes = commit_concurrently(store_, "d-race", "q", 6);
  expect_consistent(outcomes, *run(store_.load("d-race", "q")));
}

// One caller's calls on neighbouring blocks of one work race each other. Each node is judged
// against the graph its save was based on, so however the races fall no run grows past the cap,
// and every node that was refused is missing from the graph.
TEST_F(DynamoGraphs, ConcurrentCommitsNeverOutgrowTheRunCap) {
  env_.set("MCP_RECONSTRUCTION_TABLE", test_support::kReconstruction);
  const Caps free =
      reconstruction::caps_for_work(quota::Tier::Free, std::nullopt, std::nullopt, true);
  std::vector<ServedNode> nodes;
  for (int i = 0; i < 10; ++i) nodes.push_back(chained(i));
  const auto outcomes = commit_concurrently(store_, "d-chain", "q", nodes, free);
  const WorkGraph stored = *run(store_.load("d-chain", "q"));
  std::set<std::string> in_graph;
  for (const auto& n : stored.nodes) in_graph.insert(n.canonical);
  for (const auto& n : stored.nodes) {
    EXPECT_LE(reconstruction::component_canonicals(stored.nodes, n.canonical).size(), free.max_run)
        << n.canonical;
  }
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const std::string name = nodes[i].canonical;
    if (!outcomes[i]) {
      EXPECT_EQ(outcomes[i].error(), "reconstruction backend unavailable");
      EXPECT_FALSE(in_graph.contains(name)) << name;
    } else if (outcomes[i]->verdict == InsertVerdict::Insert) {
      EXPECT_TRUE(in_graph.contains(name)) << name;
    } else {
      EXPECT_EQ(outcomes[i]->verdict, InsertVerdict::RefuseRun) << name;
      EXPECT_FALSE(in_graph.contains(name)) << name;
    }
  }
  EXPECT_FALSE(in_graph.empty());
}

TEST_F(DynamoGraphs, BackendFailuresLogAndAnswerUnavailable) {
  env_.set("MCP_RECONSTRUCTION_TABLE", "larch-no-such-reconstruction");
  const auto loaded = run(store_.load("d-fail", "q"));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "reconstruction backend unavailable");
  EXPECT_NE(log().find("reconstruction get failed error=ResourceNotFoundException"),
            std::string::npos);
  EXPECT_EQ(commit(store_, "d-fail", "q", node("A")).error(), "reconstruction backend unavailable");

  // A save that fails for a reason other than its condition: an item over the size limit.
  env_.set("MCP_RECONSTRUCTION_TABLE", test_support::kReconstruction);
  const auto saved =
      run(store_.save("d-huge", "q", 0, WorkGraph{{node(std::string(500 * 1024, 'x'))}, 0}));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "reconstruction backend unavailable");
  EXPECT_NE(log().find("reconstruction put failed error=ValidationException"), std::string::npos)
      << log();
}

}  // namespace
}  // namespace host::reconstruction_store
