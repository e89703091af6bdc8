/*
 * Publishes four tools over MCP and carries each call from its JSON arguments to a typed handler.
 * tool_router() builds the table of routes, pairing a tool's public description with a function
 * that decodes arguments and starts the handler. list_tools, call_tool and get_tool read such a
 * table from tool_router_. Failures take two paths: an unknown name or undecodable arguments
 * become a protocol error, while a handler's own failure becomes a tool result marked as an error.
 * try_from_env checks the environment before assemble creates a server. The codec at the end ties
 * the preprocessing strings to their enum.
 */
#include "host/mcp_handler.hpp"

#include <cstdlib>
#include <utility>

#include "common/log.hpp"
#include "host/log_targets.hpp"
#include "host/tool_names.hpp"

namespace host {

namespace json = common::json;

// Sent to the client by get_info as the server's instructions, so the tool and field names in this
// text must stay in step with the routes and schemas below.
const std::string_view kInstructions =
    "KESTREL governed retrieval. library lists the catalog (no debit). survey_veins inventories "
    "the vein library in one call (no debit). Search uses Cadence Lines\u2122 (all_results skips "
    "contour). Walk neighbors with fetch(isa) using prev_isa/next_isa on each BlockPacket. Only "
    "treat quote text as authoritative when verification_status is passed or quotable is true.";

namespace {

// The four descriptions reach clients through list_tools. They are what a caller reads to choose a
// tool, so limits stated here are part of the contract.
constexpr std::string_view kLibraryDescription =
    "List the governed catalog for this tenant (titles, authors, editions, sample caps). Does not "
    "debit a search.";
constexpr std::string_view kSearchDescription =
    "Search governed excerpts along Cadence Lines\u2122 (all_results=true skips contour, same as "
    "desk All results). Optional max_chain caps chained hits (0 or omitted = no cap, 1 = "
    "single-chunk). Optional preprocessing is direct (default) or hyde: hyde asks Larch to search "
    "with a hypothetical answer. Walk neighbors via prev_isa/next_isa with fetch. Only quote text "
    "when verification_status is passed.";
constexpr std::string_view kFetchDescription =
    "Fetch one block by ISA (isa_v1:...). Returns a single BlockPacket or an error. Walk with "
    "prev_isa/next_isa from the packet. Only quote when quotable is true.";
constexpr std::string_view kSurveyDescription =
    "Inventory the vein library in one call: list, filter, sort, and describe. Rows are largest "
    "first and carry identifier, size, timestamp, description and hash, all read from the stored "
    "vein. Optional min_size_bytes (never below 65536), rows (at most 50; more is an error), and "
    "cursor (the opaque next_cursor from the prior page). A changed vein invalidates the cursor: "
    "start again from the beginning. Does not debit a search and does not expose cob files.";

// Input schemas in the JSON Schema 2020-12 dialect, one per argument record. Unsigned integers
// carry their width as `format`; optional values admit null.
constexpr std::string_view kLibrarySchema = R"({"type": "object", "properties": {}})";

// A raw string literal: the \n sequences inside the descriptions reach the JSON parser as escapes,
// not as C++ line breaks. The literal ends at the first closing parenthesis followed by a double
// quote, so no description may end that way. Only q is required. The two const strings must match
// what Codec<PreprocessingArg>::decode accepts, or clients would be offered a value that then
// fails to decode.
constexpr std::string_view kSearchSchema = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "type": "object",
  "properties": {
    "q": {
      "description": "Natural-language search query against the governed corpus.",
      "type": "string"
    },
    "all_results": {
      "description": "When true, skip MV6 family contour (desk **All results**).",
      "type": "boolean",
      "default": false
    },
    "max_chain": {
      "description": "Max chained-response length. Omitted or 0: no cap. 1: single-chunk.\n2+: skip a hit whose first-block chunk count is longer than this.\nSame field name as Larch `QueryRequest.max_chain`.",
      "type": ["integer", "null"],
      "format": "uint32",
      "minimum": 0
    },
    "preprocessing": {
      "description": "Optional search preprocessing: `direct` (default) or `hyde`.\nCopied onto the Larch body. MCP does not write a hypothetical answer.\n\nr[impl integrator.mcp.tools.preprocessing]",
      "anyOf": [{"$ref": "#/$defs/PreprocessingArg"}, {"type": "null"}]
    }
  },
  "required": ["q"],
  "$defs": {
    "PreprocessingArg": {
      "description": "The MCP tool's view of Larch `preprocessing`.\n\nThis mirrors the SDK enum so `tools/list` carries a real string enum, and so\nan unknown value fails the tool call with a decode error that names the field.\nA value that decodes here is then copied as-is onto the Larch body.\n\nr[impl integrator.mcp.tools.preprocessing]",
      "oneOf": [
        {
          "description": "Larch embeds the typed question. This is today's search.",
          "type": "string",
          "const": "direct"
        },
        {
          "description": "Larch writes a hypothetical answer and embeds that text.",
          "type": "string",
          "const": "hyde"
        }
      ]
    }
  }
})";

// The one key is required, so a fetch call without arguments is refused while decoding and does
// not reach larch_get.
constexpr std::string_view kFetchSchema = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "type": "object",
  "properties": {
    "isa": {
      "description": "Canonical `isa_v1:<qid_hex32>:<block_id>:<owner_hex16>`.",
      "type": "string"
    }
  },
  "required": ["isa"]
})";

// Nothing is required here, so a call without arguments is valid. The schema sets a minimum of 0
// and no maximum: the 64 KB floor and the 50-row limit are told in words, and a client that
// validates against the schema alone would still send 51 rows.
constexpr std::string_view kSurveySchema = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "type": "object",
  "properties": {
    "min_size_bytes": {
      "description": "Minimum vein size in bytes. Optional. The 64 KB floor cannot be lowered.",
      "type": ["integer", "null"],
      "format": "uint64",
      "minimum": 0
    },
    "rows": {
      "description": "Rows to return. Optional. More than 50 is an error, not a clamp.",
      "type": ["integer", "null"],
      "format": "uint",
      "minimum": 0
    },
    "cursor": {
      "description": "Opaque `next_cursor` from the prior page.",
      "type": ["string", "null"]
    }
  }
})";

// The wire form of a schema: minified, and checked to describe an object, which every tool's
// arguments must be. A schema failing that is a programming error, so the process stops.
json::RawJson wire_schema(std::string_view name, std::string_view schema) {
  auto doc = json::Document::parse(schema);
  std::string_view type;
  // The order of the tests matters: root() is read only after a successful parse, and type is
  // compared only after get_string has filled it. A missing type or one that is not a string, such
  // as a list of types, fails here as well.
  if (!doc || doc->root()["type"].get_string().get(type) != simdjson::SUCCESS || type != "object") {
    common::log::target(kLogTarget)
        .critical("the input schema of tool {} does not describe an object", name);
    std::abort();
  }
  return json::RawJson{json::minified(doc->root())};
}

// Copies name and description into strings the tool owns. The schema is checked here, so a bad one
// stops the process when the route table is built rather than at the first call.
mcp::Tool describe(std::string_view name, std::string_view description, std::string_view schema) {
  return mcp::Tool{std::string(name), std::string(description), wire_schema(name, schema)};
}

// Makes the route for a tool with arguments. The record type and the handler are template
// parameters, so the lambda captures nothing and each instantiation calls one fixed member
// function. Decoding runs at once, inside the bind call; a failure comes back as text before any
// handler coroutine exists.
template <class Args,
          asio::awaitable<ToolResult> (LarchMcpServer::*Handler)(Args, mcp::RequestContext) const>
ToolRoute route_with_args(mcp::Tool tool) {
  return ToolRoute{
      std::move(tool),
      [](const LarchMcpServer& server, const std::optional<json::Element>& arguments,
         mcp::RequestContext context) -> std::expected<asio::awaitable<ToolResult>, std::string> {
        Args args{};
        // Arguments that were sent are decoded into a record that starts from its own default
        // values.
        if (arguments) {
          if (auto decoded = json::Codec<Args>::decode(*arguments, args); !decoded)
            return std::unexpected(decoded.error().message());
        } else {
          // No arguments read as the empty object, so required keys are still required.
          auto decoded = json::decode<Args>("{}");
          // For search this fails because q is required; for survey_veins, whose keys are all
          // optional, the empty object is enough.
          if (!decoded) return std::unexpected(decoded.error().message());
          args = std::move(*decoded);
        }
        // Creates the coroutine without running it; it starts when call_tool awaits it. The
        // handler takes its arguments by value, so they move into the coroutine's frame and
        // outlive this lambda's locals. The server is held only by address and must outlive the
        // awaitable.
        return (server.*Handler)(std::move(args), std::move(context));
      }};
}

}  // namespace

ToolRouter LarchMcpServer::tool_router() {
  ToolRouter router;
  auto add = [&router](ToolRoute route) {
    // The key is copied out first, because the route that holds the name is itself moved into the
    // table in the next statement.
    std::string name = route.tool.name;
    router.emplace(std::move(name), std::move(route));
  };
  add(ToolRoute{
      describe("library", kLibraryDescription, kLibrarySchema),
      [](const LarchMcpServer& server, const std::optional<json::Element>&,
         mcp::RequestContext context) -> std::expected<asio::awaitable<ToolResult>, std::string> {
        // The catalog takes no arguments; whatever comes is ignored.
        return server.larch_library(std::move(context));
      }});
  // The handler and the schema are paired by hand: the record type given here must have the keys
  // that the schema beside it announces.
  add(route_with_args<SearchRequest, &LarchMcpServer::larch_search>(
      describe("search", kSearchDescription, kSearchSchema)));
  add(route_with_args<GetRequest, &LarchMcpServer::larch_get>(
      describe("fetch", kFetchDescription, kFetchSchema)));
  add(route_with_args<SurveyVeinsRequest, &LarchMcpServer::survey_veins>(
      describe("survey_veins", kSurveyDescription, kSurveySchema)));
  return router;
}

// The environment check comes first, so a failed start returns the StartupError and no server is
// built. The http flag decides whether a missing tenant id counts as a failure.
std::expected<LarchMcpServer, StartupError> LarchMcpServer::try_from_env(bool http) {
  if (auto checked = envelope_auth::require_mode_b_on_http(http); !checked)
    return std::unexpected(checked.error());
  return assemble(http);
}

// Makes no check of its own; a caller that comes here directly skips the one in try_from_env.
LarchMcpServer LarchMcpServer::assemble(bool http) { return LarchMcpServer(http); }

mcp::ServerInfo LarchMcpServer::get_info() const {
  mcp::ServerInfo info;
  // Announces the tools capability during the handshake, which is how a client learns that it may
  // list and call tools.
  info.capabilities.tools = true;
  info.instructions = std::string(kInstructions);
  return info;
}

asio::awaitable<mcp::Answer<mcp::ListToolsResult>> LarchMcpServer::list_tools(
    mcp::RequestContext /*context*/) {
  mcp::ListToolsResult result;
  result.tools.reserve(tool_router_.size());
  // Copies out the public half of each route; the bind function stays in the table.
  for (const auto& [name, route] : tool_router_) result.tools.push_back(route.tool);
  co_return result;
}

asio::awaitable<mcp::Answer<mcp::CallToolResult>> LarchMcpServer::call_tool(
    mcp::CallToolRequest request, mcp::RequestContext context) {
  // The requested name goes through canonical_tool_name before the lookup, so the table needs to
  // hold just the canonical names that tool_router() registers.
  const auto found = tool_router_.find(canonical_tool_name(request.name));
  if (found == tool_router_.end()) co_return std::unexpected(mcp::tool_not_found());
  auto bound = found->second.bind(*this, request.arguments, std::move(context));
  if (!bound) {
    // Bad arguments are the caller's mistake and end as a protocol error with the decoder's
    // message after the prefix.
    co_return std::unexpected(
        mcp::ErrorData::invalid_params("failed to deserialize parameters: " + bound.error()));
  }
  // The handler runs here. The awaitable can be awaited once, hence the move out of bound.
  ToolResult outcome = co_await std::move(*bound);
  // A handler's failure is still an answered call: its text goes into a result marked as an error,
  // where the calling model can read it, and not into a protocol error.
  if (!outcome) co_return mcp::CallToolResult::error(std::move(outcome.error()));
  co_return mcp::CallToolResult::success(std::move(*outcome));
}

// Looks the name up exactly as given, without the canonical_tool_name step of call_tool, so an
// alias that works in a call may find nothing here. Returns a copy, independent of the table.
std::optional<mcp::Tool> LarchMcpServer::get_tool(std::string_view name) const {
  const auto found = tool_router_.find(name);
  if (found == tool_router_.end()) return std::nullopt;
  return found->second.tool;
}

// The backend client arrives with the backend records; until then every tool says so.
asio::awaitable<ToolResult> LarchMcpServer::larch_library(mcp::RequestContext /*context*/) const {
  co_return std::unexpected(std::string("library backend unavailable"));
}

asio::awaitable<ToolResult> LarchMcpServer::larch_search(SearchRequest /*request*/,
                                                         mcp::RequestContext /*context*/) const {
  co_return std::unexpected(std::string("search backend unavailable"));
}

asio::awaitable<ToolResult> LarchMcpServer::larch_get(GetRequest /*request*/,
                                                      mcp::RequestContext /*context*/) const {
  co_return std::unexpected(std::string("fetch backend unavailable"));
}

asio::awaitable<ToolResult> LarchMcpServer::survey_veins(SurveyVeinsRequest /*request*/,
                                                         mcp::RequestContext /*context*/) const {
  co_return std::unexpected(std::string("survey backend unavailable"));
}

}  // namespace host

namespace common::json {

// Accepts exactly the two lower-case names. "Hyde" or "fast" fails with a message that quotes the
// value and lists the choices, and out is left unchanged. A value that is not a string fails
// earlier with the error from read_string.
std::expected<void, Error> Codec<host::PreprocessingArg>::decode(const Element& e,
                                                                 host::PreprocessingArg& out) {
  auto s = read_string(e);
  if (!s) return std::unexpected(std::move(s.error()));
  if (*s == "direct") {
    out = host::PreprocessingArg::Direct;
  } else if (*s == "hyde") {
    out = host::PreprocessingArg::Hyde;
  } else {
    return fail("unknown variant `" + std::string(*s) + "`, expected `direct` or `hyde`");
  }
  return {};
}

// Writes the same two strings that decode reads, so a value survives a round trip.
void Codec<host::PreprocessingArg>::encode(Writer& w, host::PreprocessingArg v) {
  w.string(v == host::PreprocessingArg::Hyde ? "hyde" : "direct");
}

}  // namespace common::json
