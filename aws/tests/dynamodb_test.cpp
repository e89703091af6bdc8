/*
 * Checks the DynamoDB client at two levels: the JSON text it writes and reads, with no server
 * involved, and whole operations sent to a dynalite process run under Node. The fixture starts
 * that process once for the suite and points one client at it through an endpoint setting, so the
 * server tests share its tables and keep apart by using different keys. The blocking and the
 * awaited test walk the same path of put, get, query, conditional update and delete, so a
 * difference between the two interfaces fails one of them.
 */
#include "aws/dynamodb.hpp"

#include "common/runtime.hpp"

#include <gtest/gtest.h>

#include "tests/support/node_peer.hpp"

namespace aws::dynamodb {
namespace {

// Bodies are compared as text, not as parsed JSON, so the order of members and the absence of
// blanks count as well. Map entries come out in key order here because they are also listed in
// that order.
TEST(DynamoJson, RequestBodiesAreExact) {
  QueryInput q{"t",
               "gsi1",
               "#a0 = :v0 AND #a1 = :v1",
               {{"#a0", "gsi1pk"}, {"#a1", "gsi1sk"}},
               {{":v0", AttributeValue::s("x\"y")}, {":v1", AttributeValue::s("tok")}},
               1};
  EXPECT_EQ(
      to_json(q),
      R"({"TableName":"t","IndexName":"gsi1","KeyConditionExpression":"#a0 = :v0 AND #a1 = :v1",)"
      R"("ExpressionAttributeNames":{"#a0":"gsi1pk","#a1":"gsi1sk"},)"
      R"("ExpressionAttributeValues":{":v0":{"S":"x\"y"},":v1":{"S":"tok"}},"Limit":1})");
  // The empty braces are the attribute names. The expected text has no ExpressionAttributeNames at
  // all, so an empty map has to be left out rather than written as {}.
  UpdateItemInput u{"t",
                    {{"pk", AttributeValue::s("a")}, {"sk", AttributeValue::s("b")}},
                    "SET n = n - :one",
                    "n > :zero",
                    {},
                    {{":one", AttributeValue::n("1")}, {":zero", AttributeValue::n("0")}},
                    "UPDATED_NEW"};
  EXPECT_EQ(
      to_json(u),
      R"({"TableName":"t","Key":{"pk":{"S":"a"},"sk":{"S":"b"}},"UpdateExpression":"SET n = n - :one",)"
      R"("ConditionExpression":"n > :zero","ExpressionAttributeValues":{":one":{"N":"1"},":zero":{"N":"0"}},)"
      R"("ReturnValues":"UPDATED_NEW"})");
  // The closing false must leave no trace in the body, just as the empty condition and return
  // fields do elsewhere.
  GetItemInput g{"t", {{"facebook_id", AttributeValue::s("c")}}, "#t", {{"#t", "tier"}}, false};
  EXPECT_EQ(to_json(g),
            R"({"TableName":"t","Key":{"facebook_id":{"S":"c"}},"ProjectionExpression":"#t",)"
            R"("ExpressionAttributeNames":{"#t":"tier"}})");
  EXPECT_EQ(to_json(DeleteItemInput{"t", {{"k", AttributeValue::s("v")}}}),
            R"({"TableName":"t","Key":{"k":{"S":"v"}}})");
  PutItemInput p{"t",
                 {{"k", AttributeValue::s("v")}, {"n", AttributeValue::n("7")}},
                 "attribute_not_exists(k)",
                 {},
                 {}};
  // The delimiter j is needed because the text itself contains a closing parenthesis followed by a
  // quote, after attribute_not_exists(k), which would end a plain raw string early.
  EXPECT_EQ(
      to_json(p),
      R"j({"TableName":"t","Item":{"k":{"S":"v"},"n":{"N":"7"}},"ConditionExpression":"attribute_not_exists(k)"})j");
}

TEST(DynamoJson, ItemsKeepEveryTypeTagged) {
  const auto item = parse_item(
      R"({"s":{"S":"text"},"n":{"N":"12.5"},"b":{"BOOL":true},"l":{"L":[{"S":"x"}]},"z":{"NULL":true}})");
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(item->at("s"), AttributeValue::s("text"));
  EXPECT_EQ(item->at("n"), AttributeValue::n("12.5"));
  EXPECT_EQ(item->at("b").type, "BOOL");
  // A list is not taken apart: its value is the JSON text of the array, as it stood in the input.
  EXPECT_EQ(item->at("l").value, R"([{"S":"x"}])");
  // Three shapes are refused: a bare number under the string tag, a value with two tags, and a top
  // level that is not an object.
  EXPECT_FALSE(parse_item(R"({"s":{"S":1}})"));
  EXPECT_FALSE(parse_item(R"({"s":{"S":"a","N":"1"}})"));
  EXPECT_FALSE(parse_item(R"([1])"));
}

// Takes one call from the item's allowance while any is left, answering what is left.
UpdateItemInput decrement(const std::string& table, const AttributeMap& key) {
  // The server tests the condition and applies the change as one step, so two callers cannot both
  // take the last call. From 2 the answers are 1 and 0, and a third update is refused because 0 >
  // 0 is false. UPDATED_NEW makes the answer hold just the changed attribute.
  return {table,
          key,
          "SET calls_remaining = calls_remaining - :one",
          "calls_remaining > :zero",
          {},
          {{":one", AttributeValue::n("1")}, {":zero", AttributeValue::n("0")}},
          "UPDATED_NEW"};
}

// The peer and the client are static because gtest builds a new fixture object for each test,
// while the server should start once. Items therefore outlive the test that wrote them unless it
// deletes them.
class Dynalite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The peer has to come first, since its URL goes into the configuration below.
    peer_ = new test_support::NodePeer("tests/support/dynalite.mjs");
    const Config config = Config::load(common::EnvSnapshot::from({
        {"AWS_CONFIG_FILE", "/nonexistent"},
        {"AWS_REGION", "us-east-1"},
        {"AWS_ACCESS_KEY_ID", "AKIDLARCHTEST"},
        {"AWS_SECRET_ACCESS_KEY", "larch-test-secret-key"},
        {"AWS_ENDPOINT_URL_DYNAMODB", peer_->url()},
    }));
    // The lambda takes its own copy of config because the cache keeps it after this function's
    // local has gone.
    auto cache = std::make_shared<CredentialsCache>(
        [config] { return resolve_credentials_chain(config, ChainOptions{}); });
    client_ = new Client(std::make_shared<JsonClient>(kDynamoDb, config, cache));
  }
  static void TearDownTestSuite() {
    // The client goes before the peer, so its server is still there while the client is torn down.
    delete client_;
    delete peer_;
  }
  static inline test_support::NodePeer* peer_ = nullptr;
  static inline Client* client_ = nullptr;
};

TEST_F(Dynalite, PutGetQueryUpdateDelete) {
  const std::string table = "larch-tokens";
  const AttributeMap key = {{"canonical_id", AttributeValue::s("user-1")},
                            {"sk", AttributeValue::s("sha256:abc")}};
  AttributeMap item = key;
  // The count is a number but travels as text, as DynamoDB numbers do.
  item["calls_remaining"] = AttributeValue::n("2");
  item["flag"] = AttributeValue{"BOOL", "true"};
  ASSERT_TRUE(client_->put_item({table, item, {}, {}, {}}));

  // The result has two layers: the outer one tells whether the call worked, the inner one whether
  // there was such an item. Both are checked before the item is read.
  const auto got = client_->get_item({table, key, {}, {}, true});
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_TRUE(*got);
  EXPECT_EQ((**got).at("flag"), (AttributeValue{"BOOL", "true"}));
  EXPECT_EQ((**got).at("calls_remaining"), AttributeValue::n("2"));

  // The index finds the item by sk alone, without canonical_id, which the table's own key would
  // need.
  const auto found = client_->query({table,
                                     "token_hash-index",
                                     "#a0 = :v0",
                                     {{"#a0", "sk"}},
                                     {{":v0", AttributeValue::s("sha256:abc")}},
                                     1});
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().at("canonical_id"), AttributeValue::s("user-1"));

  const UpdateItemInput dec = decrement(table, key);
  EXPECT_EQ(client_->update_item(dec)->at("calls_remaining"), AttributeValue::n("1"));
  EXPECT_EQ(client_->update_item(dec)->at("calls_remaining"), AttributeValue::n("0"));
  // The count has reached 0, so the condition fails and nothing is written.
  const auto refused = client_->update_item(dec);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_service("ConditionalCheckFailedException"));

  ASSERT_TRUE(client_->delete_item({table, key}));
  // The star opens the outer layer, so this expects a call that worked and found no item.
  EXPECT_FALSE(*client_->get_item({table, key, {}, {}, true}));
  EXPECT_TRUE(client_->delete_item({table, key}));  // deleting twice is harmless

  const auto no_table = client_->get_item({"no-such-table", key, {}, {}, false});
  ASSERT_FALSE(no_table);
  EXPECT_TRUE(no_table.error().is_service("ResourceNotFoundException"));
  // The expression names :v0 but the map of values is empty, so the server rejects the query.
  const auto invalid =
      client_->query({table, "token_hash-index", "#a0 = :v0", {{"#a0", "sk"}}, {}, 1});
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().is_service("ValidationException"));
}

TEST_F(Dynalite, TheAwaitedOperationsAnswerAsTheBlockingOnes) {
  const std::string table = "larch-tokens";
  // The key differs from the blocking test's, as both tests write to the same table of the same
  // server.
  const AttributeMap key = {{"canonical_id", AttributeValue::s("user-async")},
                            {"sk", AttributeValue::s("sha256:async")}};
  AttributeMap item = key;
  item["calls_remaining"] = AttributeValue::n("1");
  const UpdateItemInput dec = decrement(table, key);
  // Awaited in turn; checked afterwards, outside the coroutine.
  struct Seen {
    // Results are kept whole, errors included, because gtest's ASSERT macros contain a plain
    // return, which a coroutine may not have.
    std::expected<void, Error> put;
    std::expected<std::optional<AttributeMap>, Error> got;
    std::expected<std::vector<AttributeMap>, Error> found;
    std::expected<AttributeMap, Error> first, refused;
    std::expected<void, Error> deleted;
    std::expected<std::optional<AttributeMap>, Error> gone, no_table;
  };
  // The captures live in the lambda object, not in the coroutine's frame, so run must stay alive
  // until block_on has returned.
  const auto run = [&]() -> boost::asio::awaitable<Seen> {
    Seen seen;
    // Named arguments: a braced temporary handed to a coroutine is destroyed twice by g++ 12.
    PutItemInput put{table, item, {}, {}, {}};
    seen.put = co_await client_->async_put_item(std::move(put));
    // This input is passed without a move because it serves again after the delete.
    GetItemInput get{table, key, {}, {}, true};
    seen.got = co_await client_->async_get_item(get);
    QueryInput by_hash{table, "token_hash-index", "#a0 = :v0", {{"#a0", "sk"}}, {}, 1};
    by_hash.values = {{":v0", AttributeValue::s("sha256:async")}};
    seen.found = co_await client_->async_query(std::move(by_hash));
    // The item starts with one call: the first update takes it from 1 to 0, and the same update
    // again is refused.
    seen.first = co_await client_->async_update_item(dec);
    seen.refused = co_await client_->async_update_item(dec);
    DeleteItemInput del{table, key};
    seen.deleted = co_await client_->async_delete_item(std::move(del));
    seen.gone = co_await client_->async_get_item(get);
    GetItemInput elsewhere{"no-such-table", key, {}, {}, false};
    seen.no_table = co_await client_->async_get_item(std::move(elsewhere));
    co_return seen;
  };
  common::Runtime runtime;
  const Seen seen = runtime.block_on(run());
  ASSERT_TRUE(seen.put) << seen.put.error().display();
  ASSERT_TRUE(seen.got && *seen.got);
  EXPECT_EQ((**seen.got).at("calls_remaining"), AttributeValue::n("1"));
  ASSERT_TRUE(seen.found);
  EXPECT_EQ(seen.found->size(), 1u);
  ASSERT_TRUE(seen.first);
  EXPECT_EQ(seen.first->at("calls_remaining"), AttributeValue::n("0"));
  ASSERT_FALSE(seen.refused);
  EXPECT_TRUE(seen.refused.error().is_service("ConditionalCheckFailedException"));
  EXPECT_TRUE(seen.deleted);
  ASSERT_TRUE(seen.gone);
  EXPECT_FALSE(*seen.gone);
  ASSERT_FALSE(seen.no_table);
  EXPECT_TRUE(seen.no_table.error().is_service("ResourceNotFoundException"));
}

}  // namespace
}  // namespace aws::dynamodb
