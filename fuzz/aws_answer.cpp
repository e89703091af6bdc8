// Answers AWS calls with arbitrary bytes: the first byte picks the call (DynamoDB Query, GetItem
// or UpdateItem, a Secrets Manager secret, container credentials) and the answer's status, the
// rest is the body. Whatever comes back is an error that says what failed, or items whose values
// write and read back unchanged, or credentials with both keys.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "aws/client.hpp"
#include "aws/credentials.hpp"
#include "aws/dynamodb.hpp"
#include "aws/secrets_manager.hpp"
#include "common/env.hpp"
#include "common/json/reader.hpp"

namespace {

namespace ddb = aws::dynamodb;

void check(bool ok) {
  if (!ok) std::abort();
}

// Nothing leaves the process: every request is answered here.
aws::HttpFn answer_with(std::uint16_t status, std::string body) {
  return [status, body = std::move(body)](const http::ClientRequest&) {
    return std::expected<http::ClientResponse, http::ClientFailure>(
        http::ClientResponse{status, {{"Content-Type", "application/x-amz-json-1.0"}}, body});
  };
}

aws::Config config() {
  return aws::Config::load(common::EnvSnapshot::from({
      {"AWS_CONFIG_FILE", "/nonexistent/config"},
      {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials"},
      {"AWS_EC2_METADATA_DISABLED", "true"},
      {"AWS_REGION", "us-east-1"},
      {"AWS_ENDPOINT_URL", "http://127.0.0.1:9"},
      {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:9/credentials"},
  }));
}

std::shared_ptr<aws::JsonClient> client(aws::ServiceSpec spec, aws::HttpFn http) {
  auto cache = std::make_shared<aws::CredentialsCache>([] {
    return aws::CredentialsResult(aws::Credentials{"AKIDFUZZ", "fuzz-secret", "", {}, "fuzz"});
  });
  aws::ClientOptions options;
  options.retry.max_attempts = 1;
  options.http = std::move(http);
  return std::make_shared<aws::JsonClient>(spec, config(), std::move(cache), std::move(options));
}

// An item read from an answer writes and reads back to itself; the values other than texts
// and numbers are JSON of their own.
void check_item(const ddb::AttributeMap& item) {
  for (const auto& [name, value] : item) {
    check(!value.type.empty());
    if (value.type != "S" && value.type != "N") {
      check(common::json::parse_transient(value.value).has_value());
    }
  }
  const std::string written = ddb::to_json(ddb::PutItemInput{"t", item, {}, {}, {}});
  const auto root = common::json::parse_transient(written);
  check(root.has_value());
  const auto again = ddb::parse_item(common::json::minified((*root)["Item"].value_unsafe()));
  check(again.has_value() && *again == item);
}

void check_error(const aws::Error& e) { check(!e.display().empty()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::uint16_t kStatuses[] = {200, 400, 500, 404};
  const std::uint16_t status = kStatuses[(data[0] >> 3) % 4];
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      const auto items = ddb::Client(client(aws::kDynamoDb, answer_with(status, body)))
                             .query(ddb::QueryInput{"t", {}, "pk = :pk", {}, {}, {}});
      if (!items) return check_error(items.error()), 0;
      check(status == 200);
      for (const auto& item : *items) check_item(item);
      break;
    }
    case 1: {
      const auto item = ddb::Client(client(aws::kDynamoDb, answer_with(status, body)))
                            .get_item(ddb::GetItemInput{
                                "t", {{"pk", ddb::AttributeValue::s("k")}}, {}, {}, false});
      if (!item) return check_error(item.error()), 0;
      check(status == 200);
      if (*item) check_item(**item);
      break;
    }
    case 2: {
      const auto attrs =
          ddb::Client(client(aws::kDynamoDb, answer_with(status, body)))
              .update_item(ddb::UpdateItemInput{
                  "t", {{"pk", ddb::AttributeValue::s("k")}}, "SET n = :n", {}, {}, {}, {}});
      if (!attrs) return check_error(attrs.error()), 0;
      check(status == 200);
      check_item(*attrs);
      break;
    }
    case 3: {
      const auto secret = aws::secrets_manager::get_secret_value(
          *client(aws::kSecretsManager, answer_with(status, body)), "larch/fuzz");
      if (!secret) return check_error(secret.error()), 0;
      check(status == 200);
      break;
    }
    default: {
      aws::ChainOptions options;
      options.http = answer_with(status, body);
      options.now = [] { return std::int64_t{1'700'000'000}; };
      const auto credentials = aws::resolve_credentials_chain(config(), options);
      if (!credentials) {
        check(!credentials.error().empty());
        return 0;
      }
      check(!credentials->access_key_id.empty() && !credentials->secret_access_key.empty());
      break;
    }
  }
  return 0;
}
