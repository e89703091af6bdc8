/*
 * Checks that messages decode into requests, notifications and responses, and that answers encode
 * to exact JSON text. Encoded output is compared character by character, so key order and spacing
 * are part of what is tested. Ids are held as JSON text: a string id carries its quotes, and an
 * empty text stands for null.
 */
#include "mcp/jsonrpc.hpp"

#include <string>

#include <gtest/gtest.h>

namespace mcp {
namespace {

// The ids cover number against string, a negative, the largest unsigned 64-bit value and escaped
// characters; a decoder that went through a double or unescaped the string would change some of
// them.
TEST(DecodeMessage, KeepsRequestIdsExactlyAsSent) {
  struct Case {
    std::string line, id;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":0,"method":"ping"})", "0"},
      {R"({"jsonrpc":"2.0","id":"0","method":"ping"})", R"("0")"},
      {R"({"jsonrpc":"2.0","id":-7,"method":"ping"})", "-7"},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})", "18446744073709551615"},
      {R"({"jsonrpc":"2.0","id":"server-discover-probe-1","method":"x"})",
       R"("server-discover-probe-1")"},
      {R"({"jsonrpc":"2.0","id":"a\"b\\c","method":"x"})", R"("a\"b\\c")"},
  };
  for (const auto& c : cases) {
    auto in = decode_message(c.line);
    ASSERT_TRUE(in) << c.line;
    EXPECT_EQ(in->kind, Incoming::Kind::Request) << c.line;
    EXPECT_EQ(in->id.json, c.id) << c.line;
    // The id is spliced in without added quotes because `c.id` is already JSON: 0 gives "id":0,
    // and "0" gives "id":"0".
    EXPECT_EQ(encode_error(in->id, ErrorData::method_not_found()),
              R"({"jsonrpc":"2.0","id":)" + c.id +
                  R"(,"error":{"code":-32601,"message":"Method not found"}})");
  }
}

// A method without an id makes a notification; an id with a result makes a response.
TEST(DecodeMessage, ClassifiesNotificationsResponsesAndParams) {
  auto note = decode_message(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->kind, Incoming::Kind::Notification);
  EXPECT_EQ(note->method, "notifications/initialized");
  EXPECT_FALSE(note->params);

  auto resp = decode_message(R"({"jsonrpc":"2.0","id":3,"result":{}})");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->kind, Incoming::Kind::Response);
  EXPECT_EQ(resp->id.json, "3");

  // `params` comes first and `jsonrpc` last to show that decoding does not depend on key order.
  auto req = decode_message(R"({"params":{"name":"x","n":[1,2]},"method":"tools/call",)"
                            R"("id":1,"jsonrpc":"2.0"})");
  ASSERT_TRUE(req);
  ASSERT_TRUE(req->params);
  std::string_view name;
  ASSERT_EQ((*req->params)["name"].get_string().get(name), simdjson::SUCCESS);
  EXPECT_EQ(name, "x");
}

// Text that does not parse gets the parse error code, as do a truncated object and 5000 nested
// arrays; JSON of the wrong shape gets invalid request. A usable id mostly survives an error
// elsewhere: a missing `jsonrpc` with id 1 is answered under 1, while ids such as 1.5 or true
// become null. The duplicate `method` case expects null although its id is 2.
TEST(DecodeMessage, RejectsWhatIsNotJsonRpcWithTheStandardCodes) {
  struct Case {
    std::string line;
    int code;
    std::string id;  // the id the error is answered under; empty for null
  } cases[] = {
      {"not json", error_code::kParseError, ""},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping")", error_code::kParseError, ""},
      {"\xff\xfe", error_code::kParseError, ""},
      {std::string(5000, '[') + std::string(5000, ']'), error_code::kParseError, ""},
      {"[]", error_code::kInvalidRequest, ""},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", error_code::kInvalidRequest, ""},
      {"42", error_code::kInvalidRequest, ""},
      {R"("ping")", error_code::kInvalidRequest, ""},
      {R"({"id":1,"method":"ping"})", error_code::kInvalidRequest, "1"},
      {R"({"jsonrpc":"1.0","id":"a","method":"ping"})", error_code::kInvalidRequest, R"("a")"},
      {R"({"jsonrpc":2.0,"id":1,"method":"ping"})", error_code::kInvalidRequest, "1"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", error_code::kInvalidRequest, ""},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", error_code::kInvalidRequest, ""},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", error_code::kInvalidRequest, ""},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", error_code::kInvalidRequest, ""},
      {R"({"jsonrpc":"2.0","id":2,"method":7})", error_code::kInvalidRequest, "2"},
      {R"({"jsonrpc":"2.0","id":2,"method":"x","params":[1]})", error_code::kInvalidRequest, "2"},
      {R"({"jsonrpc":"2.0","id":2,"method":"x","params":null})", error_code::kInvalidRequest, "2"},
      {R"({"jsonrpc":"2.0","id":2,"method":"x","method":"y"})", error_code::kInvalidRequest, ""},
      {R"({"jsonrpc":"2.0","id":2})", error_code::kInvalidRequest, "2"},
      {R"({"jsonrpc":"2.0","id":2,"result":{},"error":{}})", error_code::kInvalidRequest, "2"},
      {R"({"jsonrpc":"2.0"})", error_code::kInvalidRequest, ""},
  };
  for (const auto& c : cases) {
    auto in = decode_message(c.line);
    // The cut to 80 characters keeps failure output readable for the nested case, which is 10000
    // characters long.
    ASSERT_FALSE(in) << c.line.substr(0, 80);
    EXPECT_EQ(in.error().error.code, c.code) << c.line.substr(0, 80);
    EXPECT_EQ(in.error().id.json, c.id) << c.line.substr(0, 80);
    // The answer itself is valid JSON-RPC with the same id (null when unreadable).
    auto answer = decode_message(encode_error(in.error().id, in.error().error));
    ASSERT_TRUE(answer) << c.line.substr(0, 80);
    EXPECT_EQ(answer->kind, Incoming::Kind::Response);
  }
}

TEST(Encode, WritesCompactSingleLineMessages) {
  const RequestId id{"5"};
  // The lambda passes a real line break, while the raw string expects a backslash and an n. This
  // escaping keeps the message on one line, as the stdio transport needs.
  EXPECT_EQ(encode_result(id, [](common::json::Writer& w) { w.key("a").string("x\ny"); }),
            R"({"jsonrpc":"2.0","id":5,"result":{"a":"x\ny"}})");
  EXPECT_EQ(encode_notification("notifications/progress",
                                [](common::json::Writer& w) { w.key("progress").integer(1); }),
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})");
  // The detail `bad` lands in `data`, while the message stays the standard text.
  EXPECT_EQ(encode_error(RequestId::null(), ErrorData::parse_error("bad")),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error",)"
            R"("data":"bad"}})");
}

}  // namespace
}  // namespace mcp
