#pragma once

// JSON-RPC 2.0 as MCP uses it: requests, notifications and responses, one JSON object each.
// Incoming messages are parsed once; the parsed document travels with the request so that
// handlers read their parameters without parsing again.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/codec.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"

namespace mcp {

namespace error_code {
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kUnsupportedProtocolVersion = -32022;
}  // namespace error_code

// A JSON-RPC error object.
struct ErrorData {
  int code = error_code::kInternalError;
  std::string message;
  std::optional<common::json::RawJson> data;

  static ErrorData parse_error(std::string_view detail);
  static ErrorData invalid_request(std::string_view detail);
  static ErrorData method_not_found();
  static ErrorData invalid_params(std::string message);
  static ErrorData internal_error(std::string_view detail);

  bool operator==(const ErrorData&) const = default;
};

// A request id exactly as the peer wrote it: a JSON string (quotes included) or an integer, as
// minified JSON text. Kept as text so that 0, 7 and "7" come back as they were sent. Empty text
// stands for an id that could not be read, written as null.
struct RequestId {
  std::string json;

  static RequestId null() { return {}; }
  bool is_null() const { return json.empty(); }
  bool operator==(const RequestId&) const = default;
};

struct Incoming {
  enum class Kind { Request, Notification, Response };

  Kind kind = Kind::Request;
  RequestId id;        // requests and responses
  std::string method;  // requests and notifications
  // The `params` object, when the message has one. Points into `doc`.
  std::optional<common::json::Object> params;
  std::shared_ptr<const common::json::Document> doc;
};

// Why a message could not be taken: the error to answer and the id to answer it under (null when
// the id itself could not be read).
struct DecodeFailure {
  ErrorData error;
  RequestId id;
};

// Classifies one message (one line on stdio, one body on HTTP). Not JSON: parse error. JSON but
// not a JSON-RPC 2.0 request, notification or response (batches included): invalid request.
std::expected<Incoming, DecodeFailure> decode_message(std::string_view bytes);

// The id as a JSON value.
void write_id(common::json::Writer& w, const RequestId& id);
void write_error_object(common::json::Writer& w, const ErrorData& e);

std::string encode_error(const RequestId& id, const ErrorData& e);

// A response whose result object gets its members from `members(writer)`.
template <class Members>
std::string encode_result(const RequestId& id, Members&& members) {
  common::json::Writer w;
  w.begin_object().key("jsonrpc").string("2.0").key("id");
  write_id(w, id);
  w.key("result").begin_object();
  members(w);
  w.end_object().end_object();
  return w.take();
}

// A notification whose params object gets its members from `members(writer)`.
template <class Members>
std::string encode_notification(std::string_view method, Members&& members) {
  common::json::Writer w;
  w.begin_object().key("jsonrpc").string("2.0").key("method").string(method);
  w.key("params").begin_object();
  members(w);
  w.end_object().end_object();
  return w.take();
}

}  // namespace mcp
