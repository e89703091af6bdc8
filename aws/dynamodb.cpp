/*
 * Encodes DynamoDB requests as JSON, hands them to the JSON client and turns the answers back into
 * attribute maps. Each operation pairs a to_json overload with a reader for its response body. The
 * blocking methods pass the call's result straight to read_answer, and the async ones reach the
 * same read_answer through awaited, so both forms decode alike. An error from the call goes to the
 * caller unchanged, while a body that cannot be understood becomes an Error of kind Response.
 */
#include "aws/dynamodb.hpp"

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"

namespace aws::dynamodb {
namespace {

using common::json::Writer;

// S and N travel as JSON strings, numbers included, so their text is quoted. For other tags the
// value must already be JSON, because it is written as it stands: type BOOL with value true gives
// {"BOOL":true}.
void write_value(Writer& w, const AttributeValue& v) {
  w.begin_object().key(v.type);
  if (v.type == "S" || v.type == "N") {
    w.string(v.value);
  } else {
    w.raw(v.value);
  }
  w.end_object();
}

void write_map(Writer& w, const AttributeMap& m) {
  w.begin_object();
  for (const auto& [name, value] : m) {
    w.key(name);
    write_value(w, value);
  }
  w.end_object();
}

// Must be called inside an open object. An empty list leaves the key out altogether, since
// DynamoDB rejects an empty ExpressionAttributeNames; the same holds for the values below.
void write_names(Writer& w, const Names& names) {
  if (names.empty()) return;
  w.key("ExpressionAttributeNames").begin_object();
  for (const auto& [placeholder, name] : names) w.key(placeholder).string(name);
  w.end_object();
}

void write_values(Writer& w, const Values& values) {
  if (values.empty()) return;
  w.key("ExpressionAttributeValues").begin_object();
  for (const auto& [placeholder, value] : values) {
    w.key(placeholder);
    write_value(w, value);
  }
  w.end_object();
}

// The result owns copies of all its text, because the views simdjson returns point into the parsed
// document. One malformed attribute fails the whole item. For example, {"id":{"N":"7"}} gives id
// with type N and value 7, kept as text so that no precision is lost.
std::expected<AttributeMap, std::string> read_map(const common::json::Element& e) {
  common::json::Object obj;
  if (e.get_object().get(obj) != simdjson::SUCCESS) return std::unexpected("item is not an object");
  AttributeMap out;
  for (const auto member : obj) {
    common::json::Object typed;
    // The size check has to come before begin() is dereferenced below, as an empty object has no
    // first member.
    if (member.value.get_object().get(typed) != simdjson::SUCCESS || typed.size() != 1)
      return std::unexpected("attribute value is not a one-key object");
    const auto only = *typed.begin();
    AttributeValue v;
    v.type = std::string(only.key);
    if (v.type == "S" || v.type == "N") {
      std::string_view text;
      if (only.value.get_string().get(text) != simdjson::SUCCESS)
        return std::unexpected("S or N attribute value is not a string");
      v.value = std::string(text);
    } else {
      // Nested types are not taken apart: {"M":{"a":{"S":"x"}}} yields type M and the value
      // {"a":{"S":"x"}}, which write_value can send back unchanged.
      v.value = common::json::minified(only.value);
    }
    // If a name occurs twice, the last value wins.
    out.insert_or_assign(std::string(member.key), std::move(v));
  }
  return out;
}

Error unreadable(std::string what) { return Error{Error::Kind::Response, {}, std::move(what), 0}; }

// The root object of a response body.
std::expected<common::json::Object, Error> response_object(const std::string& body) {
  const auto root = common::json::parse_transient(body);
  if (!root) return std::unexpected(unreadable(root.error().message()));
  common::json::Object obj;
  // Element and object are only handles into the parsed document, so the readers copy what they
  // need before they return.
  if (root->get_object().get(obj) != simdjson::SUCCESS)
    return std::unexpected(unreadable("response is not a JSON object"));
  return obj;
}

}  // namespace

// The optional fields are tested for presence, not value, so a limit of 0 would still be sent.
std::string to_json(const QueryInput& in) {
  Writer w;
  w.begin_object().key("TableName").string(in.table);
  if (in.index) w.key("IndexName").string(*in.index);
  w.key("KeyConditionExpression").string(in.key_condition);
  write_names(w, in.names);
  write_values(w, in.values);
  if (in.limit) w.key("Limit").integer(*in.limit);
  w.end_object();
  return w.take();
}

std::string to_json(const GetItemInput& in) {
  Writer w;
  w.begin_object().key("TableName").string(in.table).key("Key");
  write_map(w, in.key);
  if (in.projection) w.key("ProjectionExpression").string(*in.projection);
  write_names(w, in.names);
  // Written only when true, because DynamoDB defaults to an eventually consistent read when the
  // key is missing.
  if (in.consistent_read) w.key("ConsistentRead").boolean(true);
  w.end_object();
  return w.take();
}

// With no condition, DynamoDB replaces an existing item of the same key as a whole.
std::string to_json(const PutItemInput& in) {
  Writer w;
  w.begin_object().key("TableName").string(in.table).key("Item");
  write_map(w, in.item);
  if (in.condition) w.key("ConditionExpression").string(*in.condition);
  write_names(w, in.names);
  write_values(w, in.values);
  w.end_object();
  return w.take();
}

std::string to_json(const UpdateItemInput& in) {
  Writer w;
  w.begin_object().key("TableName").string(in.table).key("Key");
  write_map(w, in.key);
  w.key("UpdateExpression").string(in.update_expression);
  if (in.condition) w.key("ConditionExpression").string(*in.condition);
  write_names(w, in.names);
  write_values(w, in.values);
  // Without this key DynamoDB sends no attributes back, and update_answer then gives an empty map.
  if (in.return_values) w.key("ReturnValues").string(*in.return_values);
  w.end_object();
  return w.take();
}

std::string to_json(const DeleteItemInput& in) {
  Writer w;
  w.begin_object().key("TableName").string(in.table).key("Key");
  write_map(w, in.key);
  w.end_object();
  return w.take();
}

// Shares read_map with the response readers, so stored JSON and live answers follow the same
// rules; errors here are plain text.
std::expected<AttributeMap, std::string> parse_item(const std::string& json_object) {
  const auto root = common::json::parse_transient(json_object);
  if (!root) return std::unexpected(root.error().message());
  return read_map(*root);
}

std::shared_ptr<Client> Client::from_env(ClientOptions options) {
  return std::make_shared<Client>(JsonClient::from_env(kDynamoDb, std::move(options)));
}

namespace {

// What each operation answers, read from the body of its 2xx response.
std::expected<std::vector<AttributeMap>, Error> query_answer(const std::string& body) {
  const auto obj = response_object(body);
  if (!obj) return std::unexpected(obj.error());
  std::vector<AttributeMap> items;
  common::json::Array array;
  const auto found = (*obj)["Items"];
  // A missing Items counts as an empty result. Any other lookup error falls through to get_array,
  // which reports it.
  if (found.error() == simdjson::NO_SUCH_FIELD) return items;
  if (found.get_array().get(array) != simdjson::SUCCESS)
    return std::unexpected(unreadable("Items is not an array"));
  for (const auto el : array) {
    auto item = read_map(el);
    // No partial list is returned: one unreadable item fails the whole query.
    if (!item) return std::unexpected(unreadable(item.error()));
    items.push_back(std::move(*item));
  }
  return items;
}

std::expected<std::optional<AttributeMap>, Error> get_answer(const std::string& body) {
  const auto obj = response_object(body);
  if (!obj) return std::unexpected(obj.error());
  const auto found = (*obj)["Item"];
  // DynamoDB leaves Item out when the key matches nothing, so this is a success holding an empty
  // optional, distinct from an error.
  if (found.error() == simdjson::NO_SUCH_FIELD) return std::optional<AttributeMap>{};
  // Taking the value unchecked relies on the return above: a missing field is the only way this
  // lookup on an object fails.
  auto item = read_map(found.value_unsafe());
  if (!item) return std::unexpected(unreadable(item.error()));
  return std::optional<AttributeMap>(std::move(*item));
}

// Ignores the body, so a put or delete succeeds even if its answer is not JSON. It exists to give
// both the same reader signature as the other operations.
std::expected<void, Error> no_answer(const std::string&) { return {}; }

std::expected<AttributeMap, Error> update_answer(const std::string& body) {
  const auto obj = response_object(body);
  if (!obj) return std::unexpected(obj.error());
  const auto found = (*obj)["Attributes"];
  if (found.error() == simdjson::NO_SUCH_FIELD) return AttributeMap{};
  auto attrs = read_map(found.value_unsafe());
  if (!attrs) return std::unexpected(unreadable(attrs.error()));
  return std::move(*attrs);
}

// The reader runs only on a successful call. T is deduced from the reader, which ties each
// operation's return type to the function that decodes it.
template <class T>
std::expected<T, Error> read_answer(const std::expected<std::string, Error>& body,
                                    std::expected<T, Error> (*read)(const std::string&)) {
  if (!body) return std::unexpected(body.error());
  return read(*body);
}

}  // namespace

std::expected<std::vector<AttributeMap>, Error> Client::query(const QueryInput& in) const {
  return read_answer(json_->call("Query", to_json(in)), query_answer);
}

std::expected<std::optional<AttributeMap>, Error> Client::get_item(const GetItemInput& in) const {
  return read_answer(json_->call("GetItem", to_json(in)), get_answer);
}

std::expected<void, Error> Client::put_item(const PutItemInput& in) const {
  return read_answer(json_->call("PutItem", to_json(in)), no_answer);
}

std::expected<AttributeMap, Error> Client::update_item(const UpdateItemInput& in) const {
  return read_answer(json_->call("UpdateItem", to_json(in)), update_answer);
}

std::expected<void, Error> Client::delete_item(const DeleteItemInput& in) const {
  return read_answer(json_->call("DeleteItem", to_json(in)), no_answer);
}

namespace {

// One awaited operation: the client is held for as long as the call runs.
template <class T>
Async<T> awaited(std::shared_ptr<const JsonClient> json, std::string operation, std::string body,
                 std::expected<T, Error> (*read)(const std::string&)) {
  // The parameters are taken by value so that they live in the coroutine frame across this
  // suspension; references to the caller's strings could dangle.
  const auto answer = co_await json->async_call(std::move(operation), std::move(body));
  co_return read_answer(answer, read);
}

}  // namespace

// This is a plain function, not a coroutine: the body is encoded during the call itself, and
// awaited receives its own copy of the client pointer. The Client and the input may therefore be
// gone before the result is awaited. Making it a coroutine would tie it to the lifetime of this.
// The other async methods work the same way.
Async<std::vector<AttributeMap>> Client::async_query(QueryInput in) const {
  return awaited(json_, "Query", to_json(in), query_answer);
}

Async<std::optional<AttributeMap>> Client::async_get_item(GetItemInput in) const {
  return awaited(json_, "GetItem", to_json(in), get_answer);
}

Async<void> Client::async_put_item(PutItemInput in) const {
  return awaited(json_, "PutItem", to_json(in), no_answer);
}

Async<AttributeMap> Client::async_update_item(UpdateItemInput in) const {
  return awaited(json_, "UpdateItem", to_json(in), update_answer);
}

Async<void> Client::async_delete_item(DeleteItemInput in) const {
  return awaited(json_, "DeleteItem", to_json(in), no_answer);
}

}  // namespace aws::dynamodb
