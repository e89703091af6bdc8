#pragma once

// How a tool call fails: a kind that says which class of failure it is, and the exact text the
// agent is shown. Every tool failure travels as this type up to the one place that turns it into
// an MCP call result.

#include <expected>
#include <string>
#include <string_view>

#include "host/graphs/reconstruction.hpp"
#include "host/tools/larch_bridge.hpp"
#include "mcp/protocol.hpp"
#include "sdk/client.hpp"

namespace host {

class ToolError {
 public:
  enum class Kind {
    BadRequest,      // the arguments name nothing that can exist
    Unauthorized,    // the HTTP caller is not identified or may not spend a call
    CopyrightLimit,  // a serving cap refused the block
    Backend,         // the Larch service failed or refused
    Store,           // a DynamoDB or in-memory store failed
    Internal,        // building the answer failed
    Cancelled,       // the client cancelled the call; nobody is shown the text
  };

  static ToolError malformed_isa() { return {Kind::BadRequest, "400 malformed isa"}; }
  static ToolError unauthorized() { return {Kind::Unauthorized, "401 unauthorized"}; }
  static ToolError missing_bearer() { return {Kind::Unauthorized, "missing Authorization Bearer"}; }
  // The refusing verdict's own "403 copyright limit reached: ..." text.
  static ToolError copyright_limit(reconstruction::InsertVerdict refusal);
  static ToolError backend(const BridgeError& error) { return {Kind::Backend, error.display()}; }
  static ToolError backend(const sdk::ClientError& error) {
    return {Kind::Backend, error.display()};
  }
  static ToolError library_unavailable() { return {Kind::Backend, "library backend unavailable"}; }
  // The fixed error text of the quota or work graph store.
  static ToolError store(std::string text) { return {Kind::Store, std::move(text)}; }
  static ToolError internal(std::string text) { return {Kind::Internal, std::move(text)}; }
  static ToolError cancelled() { return {Kind::Cancelled, "request cancelled"}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  bool operator==(const ToolError&) const = default;

 private:
  ToolError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

// A tool's answer text. A search or fetch answers with some 100 kB of pretty JSON, which it
// writes already escaped for the JSON string that carries it (`escaped`), rather than writing it
// and then escaping it again in the answer.
struct ToolText {
  ToolText() = default;
  ToolText(std::string plain) : text(std::move(plain)) {}  // NOLINT: a plain text is a ToolText
  static ToolText already_escaped(std::string escaped_text) {
    ToolText t(std::move(escaped_text));
    t.escaped = true;
    return t;
  }

  std::string text;
  bool escaped = false;
};

// What a tool handler ends with: the result text, or why it failed.
using ToolResult = std::expected<ToolText, ToolError>;

// The MCP answer to a tool call: a failure is a result with `isError` set and the error's text
// as its only content, never a protocol error.
mcp::CallToolResult to_call_result(ToolResult outcome);

}  // namespace host
