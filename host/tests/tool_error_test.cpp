/*
 * Pins down the errors a tool can end with and how a tool's outcome becomes an MCP call result. A
 * table checks kind and exact text for errors built by the ToolError factories, then errors and
 * plain strings go through to_call_result. The last test follows a text that was escaped in
 * advance through the answer writer and back through the JSON parser.
 */
#include "host/tools/tool_error.hpp"

#include <gtest/gtest.h>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "mcp/protocol.hpp"

namespace host {
namespace {

using Kind = ToolError::Kind;

TEST(ToolError, EachFailureCarriesItsKindAndExactText) {
  using reconstruction::InsertVerdict;
  const struct {
    ToolError error;
    Kind kind;
    std::string text;
  } cases[] = {
      {ToolError::malformed_isa(), Kind::BadRequest, "400 malformed isa"},
      {ToolError::unauthorized(), Kind::Unauthorized, "401 unauthorized"},
      {ToolError::missing_bearer(), Kind::Unauthorized, "missing Authorization Bearer"},
      {ToolError::copyright_limit(InsertVerdict::RefuseRun), Kind::CopyrightLimit,
       "403 copyright limit reached: run length"},
      {ToolError::copyright_limit(InsertVerdict::RefuseWords), Kind::CopyrightLimit,
       "403 copyright limit reached: sample.words"},
      {ToolError::copyright_limit(InsertVerdict::RefusePages), Kind::CopyrightLimit,
       "403 copyright limit reached: sample.pages"},
      {ToolError::backend(BridgeError(sdk::ClientError::http(503, "busy"))), Kind::Backend,
       "client: http 503: busy"},
      {ToolError::backend(sdk::ClientError::transport("timed out")), Kind::Backend,
       "transport: timed out"},
      {ToolError::library_unavailable(), Kind::Backend, "library backend unavailable"},
      {ToolError::store("quota backend unavailable"), Kind::Store, "quota backend unavailable"},
      {ToolError::internal("writer failed"), Kind::Internal, "writer failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.text(), c.text);
  }
}

// A wrong item count is recorded without stopping the test, so an empty list has to be caught here
// before front() is called on it.
std::string only_text(const mcp::CallToolResult& result) {
  EXPECT_EQ(result.content.size(), 1u);
  return result.content.empty() ? "" : result.content.front().text;
}

TEST(ToolError, BecomesAnErrorResultWithItsTextAlone) {
  for (const ToolError& error :
       {ToolError::unauthorized(),
        ToolError::copyright_limit(reconstruction::InsertVerdict::RefuseRun),
        ToolError::backend(sdk::ClientError::json("expected value at line 1"))}) {
    const mcp::CallToolResult result = to_call_result(std::unexpected(error));
    EXPECT_TRUE(result.is_error) << error.text();
    EXPECT_EQ(only_text(result), error.text());
  }
  // A plain string takes the success side. It keeps its raw quotes and line breaks, and escaped
  // stays false to show that they still have to be escaped when the answer is written.
  const mcp::CallToolResult ok = to_call_result(std::string("{\n  \"rows\": []\n}"));
  EXPECT_FALSE(ok.is_error);
  EXPECT_EQ(only_text(ok), "{\n  \"rows\": []\n}");
  EXPECT_FALSE(ok.content.front().escaped);
}

// A text already escaped for its JSON string reaches the answer once: written as it is, it
// reads back as the plain text.
TEST(ToolError, AnEscapedTextIsWrittenAsItIs) {
  const std::string plain = "{\n  \"q\": \"a \\\"b\\\"\"\n}";
  common::json::Writer escaped(common::json::Style::PrettyEscaped);
  // The quotes around b are escaped twice here: once as part of the inner value, giving \", and
  // once more for the outer string, giving \\\".
  escaped.begin_object().plain_key("q").string("a \"b\"").end_object();
  const mcp::CallToolResult result = to_call_result(ToolText::already_escaped(escaped.take()));
  EXPECT_FALSE(result.is_error);
  ASSERT_EQ(result.content.size(), 1u);
  EXPECT_TRUE(result.content.front().escaped);

  common::json::Writer answer;
  answer.begin_object();
  mcp::write_call_tool_result(answer, result);
  answer.end_object();
  // Parsing takes off one level of escaping. Had the writer escaped the text a second time, the
  // string read back would hold a backslash and an n where plain has a line break.
  auto doc = common::json::Document::parse(answer.str());
  ASSERT_TRUE(doc);
  std::string_view text;
  ASSERT_EQ(doc->root()["content"].at(0)["text"].get_string().get(text), simdjson::SUCCESS);
  EXPECT_EQ(text, plain);
}

}  // namespace
}  // namespace host
