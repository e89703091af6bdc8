#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "aws/client.hpp"

namespace aws::dynamodb {

// One attribute value as DynamoDB's JSON carries it: the type tag ("S", "N", "BOOL", "M", ...)
// and, for S and N, the text; for other types the minified JSON of the value.
struct AttributeValue {
  std::string type;
  std::string value;

  static AttributeValue s(std::string text) { return {"S", std::move(text)}; }
  static AttributeValue n(std::string decimal) { return {"N", std::move(decimal)}; }
  bool operator==(const AttributeValue&) const = default;
};

using AttributeMap = std::map<std::string, AttributeValue>;
using Names = std::vector<std::pair<std::string, std::string>>;
using Values = std::vector<std::pair<std::string, AttributeValue>>;

struct QueryInput {
  std::string table;
  std::optional<std::string> index;
  std::string key_condition;
  Names names;
  Values values;
  std::optional<int> limit;
};

struct GetItemInput {
  std::string table;
  AttributeMap key;
  std::optional<std::string> projection;
  Names names;
  bool consistent_read = false;
};

struct PutItemInput {
  std::string table;
  AttributeMap item;
  std::optional<std::string> condition;
  Names names;
  Values values;
};

struct UpdateItemInput {
  std::string table;
  AttributeMap key;
  std::string update_expression;
  std::optional<std::string> condition;
  Names names;
  Values values;
  std::optional<std::string> return_values;  // "UPDATED_NEW", ...
};

struct DeleteItemInput {
  std::string table;
  AttributeMap key;
};

// The request bodies, exactly as sent.
std::string to_json(const QueryInput& in);
std::string to_json(const GetItemInput& in);
std::string to_json(const PutItemInput& in);
std::string to_json(const UpdateItemInput& in);
std::string to_json(const DeleteItemInput& in);

// Reads one item in DynamoDB's JSON form ({"name": {"S": "..."}, ...}).
std::expected<AttributeMap, std::string> parse_item(const std::string& json_object);

template <class T>
using Async = boost::asio::awaitable<std::expected<T, Error>>;

class Client {
 public:
  explicit Client(std::shared_ptr<const JsonClient> json) : json_(std::move(json)) {}
  static std::shared_ptr<Client> from_env(ClientOptions options = {});

  std::expected<std::vector<AttributeMap>, Error> query(const QueryInput& in) const;
  std::expected<std::optional<AttributeMap>, Error> get_item(const GetItemInput& in) const;
  std::expected<void, Error> put_item(const PutItemInput& in) const;
  // The attributes that ReturnValues asked for (empty when none).
  std::expected<AttributeMap, Error> update_item(const UpdateItemInput& in) const;
  std::expected<void, Error> delete_item(const DeleteItemInput& in) const;

  // The same operations without holding a thread (see `JsonClient::async_call`). The request
  // is encoded before the first suspension; the call holds the JSON client until it ends.
  Async<std::vector<AttributeMap>> async_query(QueryInput in) const;
  Async<std::optional<AttributeMap>> async_get_item(GetItemInput in) const;
  Async<void> async_put_item(PutItemInput in) const;
  Async<AttributeMap> async_update_item(UpdateItemInput in) const;
  Async<void> async_delete_item(DeleteItemInput in) const;

  // Any other operation, body in and out as JSON text (tests create tables with it).
  std::expected<std::string, Error> raw_call(std::string_view operation,
                                             const std::string& body) const {
    return json_->call(operation, body);
  }

 private:
  std::shared_ptr<const JsonClient> json_;
};

}  // namespace aws::dynamodb
