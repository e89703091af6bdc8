/*
 * Pins down how settings pick a table, how stored items are read and what the store's requests
 * look like, all without contacting a database. Environment variables go in and a route comes out,
 * whose query or key is meaningful once its outcome is Routed, so the outcome is asserted first.
 * Items are then reduced to string and number attributes, from which the owner's id and the table
 * key are derived. Requests are compared as complete JSON text, so a change in member order or
 * placeholder naming fails here too.
 */
#include "host/accounts/tenant_table.hpp"

#include <gtest/gtest.h>

#include "host/tests/store_support.hpp"

namespace host {
namespace {

const std::string kKey = "sha256:" + std::string(64, 'a');

// One environment is changed step by step, and later expectations rely on settings made earlier.
// Moving a block changes what it tests.
TEST(Routing, SharedSeparateAndUnconfigured) {
  test_support::ScopedEnv env;
  test_support::clear_table_settings(env);
  EXPECT_EQ(token_route(kKey).outcome, RouteOutcome::Unconfigured);
  EXPECT_EQ(recon_route("c1", "q1").outcome, RouteOutcome::Unconfigured);

  // A blank name counts as unset, so the lookup goes on to the case law variable and finds
  // "tokens".
  env.set("MCP_TOKENS_TABLE", " ");
  env.set("CASE_LAW_MCP_TOKENS_TABLE", "tokens");
  env.set("THEOLOGICAL_STUDIES_MCP_RECONSTRUCTION_TABLE", "recon");
  env.set("STAGE", "nonsense");  // not read without the shared table
  const auto sep = token_route(kKey);
  ASSERT_EQ(sep.outcome, RouteOutcome::Routed);
  EXPECT_EQ(sep.query, (TokenQuery{"tokens", "token_hash-index", {{"sk", kKey}}}));
  const auto rsep = recon_route("c1", "q1");
  ASSERT_EQ(rsep.outcome, RouteOutcome::Routed);
  EXPECT_EQ(rsep.key, (ReconKey{"recon", "c1", "q1", "canonical_id", "qid"}));

  // The shared table takes precedence over the separate tables, which are still set, and its name
  // is trimmed to "shared". STAGE now matters: "nonsense" yields no zone, and the route is refused
  // instead of falling back to the separate tables.
  env.set("KESTREL_TABLE", " shared ");
  EXPECT_EQ(token_route(kKey).outcome, RouteOutcome::ZoneRefused);
  EXPECT_EQ(recon_route("c1", "q1").outcome, RouteOutcome::ZoneRefused);
  env.set("STAGE", std::nullopt);
  // No zone setting at all is refused just like an unusable one; there is no default zone.
  EXPECT_EQ(token_route(kKey).outcome, RouteOutcome::ZoneRefused);
  env.set("KESTREL_ZONE", "prod");
  const auto shared = token_route(kKey);
  ASSERT_EQ(shared.outcome, RouteOutcome::Routed);
  // The zone is built into the partition value, here "tokhash#prod#sha256:aaa...", so zones can
  // share one table without finding each other's tokens.
  EXPECT_EQ(
      shared.query,
      (TokenQuery{"shared", "gsi1", {{"gsi1pk", "tokhash#prod#" + kKey}, {"gsi1sk", "tok"}}}));
  const auto rshared = recon_route("c1", "q1");
  ASSERT_EQ(rshared.outcome, RouteOutcome::Routed);
  EXPECT_EQ(rshared.key, (ReconKey{"shared", "recon#prod#c1", "q1", "pk", "sk"}));
  // KESTREL_ZONE still says prod. When DNS_STAGE disagrees with it, neither wins and the route is
  // refused.
  env.set("DNS_STAGE", "dev");
  EXPECT_EQ(token_route(kKey).outcome, RouteOutcome::ZoneRefused);
}

// The owner is canonical_id when that is a non-empty string, otherwise pk, unless pk is empty or a
// prefixed key such as "mcptok#x" or "recon#prod#c". The table key is pk with sk for an "mcptok#"
// item, even when it also has a canonical_id, and otherwise the owner with sk.
TEST(Items, CanonicalIdAndKeyRules) {
  const struct {
    Item item;
    std::optional<std::string> canonical;
    std::optional<KeyPairs> key;
  } cases[] = {
      {{{"canonical_id", attr_s("c")}, {"sk", attr_s("k")}},
       "c",
       KeyPairs{{"canonical_id", "c"}, {"sk", "k"}}},
      {{{"canonical_id", attr_s("")}, {"pk", attr_s("user-7")}, {"sk", attr_s("k")}},
       "user-7",
       KeyPairs{{"canonical_id", "user-7"}, {"sk", "k"}}},
      {{{"canonical_id", attr_n("5")}, {"pk", attr_s("user-8")}}, "user-8", std::nullopt},
      {{{"pk", attr_s("mcptok#x")}, {"sk", attr_s("k")}},
       std::nullopt,
       KeyPairs{{"pk", "mcptok#x"}, {"sk", "k"}}},
      {{{"pk", attr_s("mcptok#x")}, {"sk", attr_s("k")}, {"canonical_id", attr_s("c")}},
       "c",
       KeyPairs{{"pk", "mcptok#x"}, {"sk", "k"}}},
      {{{"pk", attr_s("recon#prod#c")}}, std::nullopt, std::nullopt},
      {{{"pk", attr_s("")}, {"sk", attr_s("k")}}, std::nullopt, std::nullopt},
      {{{"canonical_id", attr_s("c")}, {"sk", attr_s("")}}, "c", std::nullopt},
      {{{"canonical_id", attr_s("c")}, {"sk", attr_n("1")}}, "c", std::nullopt},
      {{}, std::nullopt, std::nullopt},
  };
  // Owner and key are judged separately: an item whose sk is missing, empty or a number can still
  // name its owner, but has no key to read or delete it by.
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_of(c.item), c.canonical);
    EXPECT_EQ(token_item_keys(c.item), c.key);
  }
}

TEST(Items, OnlyStringsAndNumbersSurviveReading) {
  const auto attrs = aws::dynamodb::parse_item(
      R"({"status":{"S":"active"},"calls_remaining":{"N":"3"},"canonical_id":{"L":[{"S":"x"}]},)"
      R"("pk":{"M":{"a":{"S":"b"}}},"b":{"B":"AA=="},"t":{"BOOL":true},"z":{"NULL":true},"ss":{"SS":["a"]}})");
  ASSERT_TRUE(attrs);
  // The list in canonical_id and the map in pk are dropped like the other types, so an attribute
  // of the wrong type looks absent and no owner can be derived from this item.
  const Item item = item_from_aws(*attrs);
  EXPECT_EQ(item, (Item{{"calls_remaining", attr_n("3")}, {"status", attr_s("active")}}));
  EXPECT_EQ(canonical_of(item), std::nullopt);
}

TEST(Catalogue, ExactRequests) {
  namespace r = requests;
  using aws::dynamodb::to_json;
  // Placeholders are numbered by position, so the first pair becomes #a0 and :v0 and the second
  // #a1 and :v1. With a single pair the AND part disappears.
  EXPECT_EQ(
      to_json(r::token_lookup({"t", "gsi1", {{"gsi1pk", "p"}, {"gsi1sk", "tok"}}})),
      R"({"TableName":"t","IndexName":"gsi1","KeyConditionExpression":"#a0 = :v0 AND #a1 = :v1",)"
      R"("ExpressionAttributeNames":{"#a0":"gsi1pk","#a1":"gsi1sk"},)"
      R"("ExpressionAttributeValues":{":v0":{"S":"p"},":v1":{"S":"tok"}},"Limit":1})");
  EXPECT_EQ(r::token_lookup({"t", "token_hash-index", {{"sk", "k"}}}).key_condition, "#a0 = :v0");
  // The decrement needs a count above zero and a write mark other than its own. If the same write
  // is sent again after it took effect, it finds its mark and fails the condition, so one call is
  // not counted twice. The id "9f00" starts with 9 and is kept in write_mark_9.
  EXPECT_EQ(
      to_json(r::allowance_decrement("t", {{"canonical_id", "c"}, {"sk", "k"}}, "9f00")),
      R"({"TableName":"t","Key":{"canonical_id":{"S":"c"},"sk":{"S":"k"}},)"
      R"("UpdateExpression":"SET calls_remaining = calls_remaining - :one, #w = :w",)"
      R"j("ConditionExpression":"calls_remaining > :zero AND (attribute_not_exists(#w) OR #w <> :w)",)j"
      R"("ExpressionAttributeNames":{"#w":"write_mark_9"},)"
      R"("ExpressionAttributeValues":{":one":{"N":"1"},":zero":{"N":"0"},":w":{"S":"9f00"}},"ReturnValues":"UPDATED_NEW"})");
  EXPECT_EQ(to_json(r::token_read("t", {{"pk", "p"}, {"sk", "k"}})),
            R"({"TableName":"t","Key":{"pk":{"S":"p"},"sk":{"S":"k"}},"ConsistentRead":true})");
  EXPECT_EQ(to_json(r::token_delete("t", {{"pk", "p"}, {"sk", "k"}})),
            R"({"TableName":"t","Key":{"pk":{"S":"p"},"sk":{"S":"k"}}})");
  EXPECT_EQ(to_json(r::tier_read("subs", "c")),
            R"({"TableName":"subs","Key":{"facebook_id":{"S":"c"}},"ProjectionExpression":"#t",)"
            R"("ExpressionAttributeNames":{"#t":"tier"}})");
  // if_not_exists keeps a tier and period already stored; the seed fills in what is missing.
  EXPECT_EQ(
      to_json(r::usage_seed("subs", "c", "patron", 202612)),
      R"j({"TableName":"subs","Key":{"facebook_id":{"S":"c"}},)j"
      R"j("UpdateExpression":"SET #t = if_not_exists(#t, :tier), period_start = if_not_exists(period_start, :period)",)j"
      R"j("ExpressionAttributeNames":{"#t":"tier"},)j"
      R"j("ExpressionAttributeValues":{":tier":{"S":"patron"},":period":{"N":"202612"}}})j");
  // A missing lifetime_uses starts from searches_used, and from zero if that is missing too: with
  // searches_used at 7 the first debit stores 8.
  EXPECT_EQ(
      to_json(r::usage_debit("subs", "c", "free", 202701, "a1")),
      R"j({"TableName":"subs","Key":{"facebook_id":{"S":"c"}},)j"
      R"j("UpdateExpression":"SET #t = if_not_exists(#t, :tier), period_start = if_not_exists(period_start, :period), )j"
      R"j(lifetime_uses = if_not_exists(lifetime_uses, if_not_exists(searches_used, :zero)) + :one, #w = :w",)j"
      R"j("ConditionExpression":"attribute_not_exists(#w) OR #w <> :w",)j"
      R"j("ExpressionAttributeNames":{"#t":"tier","#w":"write_mark_a"},)j"
      R"j("ExpressionAttributeValues":{":tier":{"S":"free"},":period":{"N":"202701"},":zero":{"N":"0"},":one":{"N":"1"},":w":{"S":"a1"}}})j");
  // Write ids differ per call and pick their mark's attribute by their first digit.
  const std::string id = new_write_id();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, new_write_id());
  EXPECT_EQ(write_mark_attribute(id), "write_mark_" + id.substr(0, 1));
  const ReconKey key{"recon", "c1", "q1", "canonical_id", "qid"};
  EXPECT_EQ(to_json(r::graph_load(key)),
            R"({"TableName":"recon","Key":{"canonical_id":{"S":"c1"},"qid":{"S":"q1"}}})");
  const Item item{{"canonical_id", attr_s("c1")}, {"version", attr_n("1")}};
  // Version 0 stands for a graph not stored yet, so the save must not find an existing item.
  EXPECT_EQ(to_json(r::graph_save(key, item, 0)),
            R"j({"TableName":"recon","Item":{"canonical_id":{"S":"c1"},"version":{"N":"1"}},)j"
            R"j("ConditionExpression":"attribute_not_exists(canonical_id)"})j");
  // A later save succeeds when the stored version is still 4. If another writer has moved it on,
  // the condition fails and that writer's graph is not overwritten.
  EXPECT_EQ(to_json(r::graph_save(key, item, 4)),
            R"({"TableName":"recon","Item":{"canonical_id":{"S":"c1"},"version":{"N":"1"}},)"
            R"("ConditionExpression":"#v = :old","ExpressionAttributeNames":{"#v":"version"},)"
            R"("ExpressionAttributeValues":{":old":{"N":"4"}}})");
}

}  // namespace
}  // namespace host
