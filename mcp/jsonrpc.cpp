/*
 * Turns one JSON-RPC message into a classified `Incoming`, or into the error and id to answer
 * with, and writes ids and errors back out as JSON. `decode_message` parses the bytes, gathers the
 * known top-level members, reads the id, checks the version and then decides the kind by which
 * members are present. Ids and error data are held as finished JSON text, so the writers at the
 * end splice them in without encoding them again.
 */
#include "mcp/jsonrpc.hpp"

#include <utility>

namespace mcp {

namespace json = common::json;

namespace {

// Quotes and escapes the detail here, because `write_error_object` copies `data` into the answer
// raw.
json::RawJson text_data(std::string_view detail) {
  json::Writer w;
  w.string(detail);
  return json::RawJson{w.take()};
}

// The default null id serves failures found before the id has been read; later ones pass `in.id`.
DecodeFailure invalid(std::string_view detail, RequestId id = RequestId::null()) {
  return DecodeFailure{ErrorData::invalid_request(detail), std::move(id)};
}

// Only strings and integers are ids; a fraction, null, boolean or structure is not.
std::optional<RequestId> read_id(const json::Element& e) {
  using T = simdjson::dom::element_type;
  switch (e.type()) {
    case T::STRING:
      // An integer beyond 64 bits is still an id, echoed with its own text; a wide fraction is not.
      if (const auto n = json::wide_number(e); n && !json::is_integer_text(*n)) return std::nullopt;
      return RequestId{json::minified(e)};
    case T::INT64:
    case T::UINT64:
      return RequestId{json::minified(e)};
    default:
      return std::nullopt;
  }
}

}  // namespace

ErrorData ErrorData::parse_error(std::string_view detail) {
  return {error_code::kParseError, "Parse error", text_data(detail)};
}

ErrorData ErrorData::invalid_request(std::string_view detail) {
  return {error_code::kInvalidRequest, "Invalid Request", text_data(detail)};
}

ErrorData ErrorData::method_not_found() {
  return {error_code::kMethodNotFound, "Method not found", std::nullopt};
}

// The caller's text becomes the message itself and there is no `data`, unlike the errors that pair
// a fixed message with a detail.
ErrorData ErrorData::invalid_params(std::string message) {
  return {error_code::kInvalidParams, std::move(message), std::nullopt};
}

ErrorData ErrorData::internal_error(std::string_view detail) {
  return {error_code::kInternalError, "Internal error", text_data(detail)};
}

std::expected<Incoming, DecodeFailure> decode_message(std::string_view bytes) {
  auto parsed = json::Document::parse(bytes);
  if (!parsed)
    return std::unexpected(
        DecodeFailure{ErrorData::parse_error(parsed.error().message()), RequestId::null()});
  // `in.params` will point into this document, so it gets its lasting place on the heap before any
  // element is taken from it. Moving the shared pointer into `in.doc` later leaves the document
  // where it is.
  auto doc = std::make_shared<const json::Document>(std::move(*parsed));
  const json::Element root = doc->root();
  if (root.is_array()) return std::unexpected(invalid("batches are not accepted"));
  json::Object obj;
  if (root.get_object().get(obj) != simdjson::SUCCESS)
    return std::unexpected(invalid("a message must be a JSON object"));

  std::optional<json::Element> jsonrpc, id, method, params, result, error;
  for (const auto member : obj) {
    std::optional<json::Element>* slot = nullptr;
    if (member.key == "jsonrpc") slot = &jsonrpc;
    if (member.key == "id") slot = &id;
    if (member.key == "method") slot = &method;
    if (member.key == "params") slot = &params;
    if (member.key == "result") slot = &result;
    if (member.key == "error") slot = &error;
    // Unknown members are skipped, even when repeated; only the six known keys must be unique.
    if (slot == nullptr) continue;
    if (slot->has_value())
      return std::unexpected(invalid("duplicate key `" + std::string(member.key) + "`"));
    *slot = member.value;
  }

  Incoming in;
  // A null id is only right on an error response to a message whose id could not be read.
  const bool null_id_response = id && id->is_null() && !method && error && !result;
  // Read ahead of the remaining checks so that their errors can carry the id. A null id beside a
  // `method` is refused here, so it never passes for a notification.
  if (id && !null_id_response) {
    auto read = read_id(*id);
    if (!read) return std::unexpected(invalid("`id` must be a string or an integer"));
    in.id = std::move(*read);
  }
  std::string_view version;
  if (!jsonrpc || jsonrpc->get_string().get(version) != simdjson::SUCCESS || version != "2.0")
    return std::unexpected(invalid("`jsonrpc` must be \"2.0\"", in.id));

  // `method` decides first: a message that also has `result` or `error` is still a request or
  // notification, and those members are ignored.
  if (method) {
    std::string_view name;
    if (method->get_string().get(name) != simdjson::SUCCESS)
      return std::unexpected(invalid("`method` must be a string", in.id));
    in.method.assign(name);
    if (params) {
      json::Object p;
      if (params->get_object().get(p) != simdjson::SUCCESS)
        return std::unexpected(invalid("`params` must be an object", in.id));
      in.params = p;
    }
    in.kind = id ? Incoming::Kind::Request : Incoming::Kind::Notification;
    in.doc = std::move(doc);
    return in;
  }
  // Exactly one of the two must be present: with both, true != true fails and the message is
  // refused. A `result` of null counts as present, since the slot holds an element.
  if (id && (result.has_value() != error.has_value())) {
    in.kind = Incoming::Kind::Response;
    in.doc = std::move(doc);
    return in;
  }
  return std::unexpected(invalid("neither a request, a notification nor a response", in.id));
}

void write_id(json::Writer& w, const RequestId& id) {
  if (id.is_null()) {
    w.null();
  } else {
    // Raw keeps the peer's form: writing the text 7 as a string would send back "7".
    w.raw(id.json);
  }
}

void write_error_object(json::Writer& w, const ErrorData& e) {
  w.begin_object().key("code").integer(e.code).key("message").string(e.message);
  if (e.data) w.key("data").raw(e.data->text);
  w.end_object();
}

std::string encode_error(const RequestId& id, const ErrorData& e) {
  json::Writer w;
  w.begin_object().key("jsonrpc").string("2.0").key("id");
  write_id(w, id);
  w.key("error");
  write_error_object(w, e);
  w.end_object();
  return w.take();
}

}  // namespace mcp
