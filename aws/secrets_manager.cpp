/*
 * Fetches one secret through the JSON client and unpacks the answer, passing call errors through
 * and reporting an unusable body as an Error of kind Response.
 */
#include "aws/secrets_manager.hpp"

#include "common/base64.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"

namespace aws::secrets_manager {

std::expected<SecretValue, Error> get_secret_value(const JsonClient& client,
                                                   const std::string& secret_id) {
  common::json::Writer w;
  w.begin_object().key("SecretId").string(secret_id).end_object();
  const auto body = client.call("GetSecretValue", w.take());
  if (!body) return std::unexpected(body.error());
  const auto unreadable = [](std::string what) {
    return std::unexpected(Error{Error::Kind::Response, {}, std::move(what), 0});
  };
  const auto root = common::json::parse_transient(*body);
  if (!root) return unreadable(root.error().message());
  common::json::Object obj;
  if (root->get_object().get(obj) != simdjson::SUCCESS)
    return unreadable("response is not a JSON object");
  SecretValue out;
  std::string_view text;
  // A secret normally has either text or binary, so a field that is missing or not a string just
  // leaves its optional empty. An answer with neither still succeeds.
  if (obj["SecretString"].get_string().get(text) == simdjson::SUCCESS)
    out.secret_string = std::string(text);
  if (obj["SecretBinary"].get_string().get(text) == simdjson::SUCCESS) {
    auto bytes = common::base64_decode(text);
    // Unlike a missing field, binary data that cannot be decoded fails the call, even if text was
    // found.
    if (!bytes) return unreadable("SecretBinary is not Base64");
    out.secret_binary = std::move(*bytes);
  }
  return out;
}

}  // namespace aws::secrets_manager
