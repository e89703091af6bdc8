/*
 * Serves the four MCP tools: it describes them, routes a call by name, decodes its arguments and
 * runs the matching handler. A handler settles who is calling through http_gate before it asks the
 * backend, and the search and fetch handlers add debits, run caps and link rewriting around that
 * request. The caller's canonical id steers the accounting: it is present for HTTP callers and
 * absent for local ones, who skip the debits and caps. The main backend requests go through
 * unless_cancelled, so a cancelled call ends without an answer.
 */
#include "host/tools/mcp_handler.hpp"

#include <cstdlib>
#include <utility>

#include "common/log.hpp"
#include "common/text.hpp"
#include "host/accounts/bearer_auth.hpp"
#include "host/log_targets.hpp"
#include "host/tools/survey_veins.hpp"
#include "host/tools/tool_names.hpp"
#include "host/tools/tool_output.hpp"
#include "sdk/document.hpp"
#include "sdk/short_links.hpp"

namespace host {

namespace json = common::json;

const std::string_view kInstructions =
    "KESTREL governed retrieval. library lists the catalog (no debit). survey_veins inventories "
    "the vein library in one call (no debit). Search uses Cadence Lines\u2122 (all_results skips "
    "contour). Walk neighbors with fetch(isa) using prev_isa/next_isa on each BlockPacket. Only "
    "treat quote text as authoritative when verification_status is passed or quotable is true.";

namespace {

constexpr std::string_view kHandlerLogTarget = "kestrel_integration_host::mcp_handler";
constexpr std::string_view kCacheLogTarget = "kestrel_integration_host::library_cache";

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

// Clients read this schema from the tool list, but a call is not checked against it: the codec of
// the argument record decides what is accepted. A field added or renamed here needs the same
// change there.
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

// The 64 KB floor and the limit of 50 rows are stated in words only. A client that checks its
// arguments against the schema would still let rows = 51 through.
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
  // A missing or non-string type shows up as an error code from get, so the one condition covers
  // unparsable text, a wrong shape and a type other than object.
  auto doc = json::Document::parse(schema);
  std::string_view type;
  if (!doc || doc->root()["type"].get_string().get(type) != simdjson::SUCCESS || type != "object") {
    common::log::target(kLogTarget)
        .critical("the input schema of tool {} does not describe an object", name);
    std::abort();
  }
  return json::RawJson{json::minified(doc->root())};
}

mcp::Tool describe(std::string_view name, std::string_view description, std::string_view schema) {
  return mcp::Tool{std::string(name), std::string(description), wire_schema(name, schema)};
}

// Trial tokens resolve to canonical ids of their own kind; they spend an allowance instead of
// being counted.
bool is_trial(std::string_view canonical) { return canonical.starts_with("trial:"); }

// What a cancelled call ends with; its answer is never sent.
ToolResult cancelled() { return std::unexpected(ToolError::cancelled()); }

// Makes a route whose bind step decodes the arguments into Args and then calls the handler. The
// handler is a template argument, so the lambda captures nothing and one template serves every
// tool with arguments. A decoding failure is returned as plain text before a handler coroutine
// exists; call_tool turns it into an invalid-params answer.
template <class Args,
          asio::awaitable<ToolResult> (LarchMcpServer::*Handler)(Args, mcp::RequestContext) const>
ToolRoute route_with_args(mcp::Tool tool) {
  return ToolRoute{
      std::move(tool),
      [](const LarchMcpServer& server, const std::optional<json::Element>& arguments,
         mcp::RequestContext context) -> std::expected<asio::awaitable<ToolResult>, std::string> {
        Args args{};
        if (arguments) {
          if (auto decoded = json::Codec<Args>::decode(*arguments, args); !decoded)
            return std::unexpected(decoded.error().message());
        } else {
          // No arguments read as the empty object, so required keys are still required.
          auto decoded = json::decode<Args>("{}");
          if (!decoded) return std::unexpected(decoded.error().message());
          args = std::move(*decoded);
        }
        // Arguments and context are moved into the handler's by-value parameters, which live in
        // its coroutine frame, so the handler does not depend on this lambda's locals once it has
        // returned.
        return (server.*Handler)(std::move(args), std::move(context));
      }};
}

}  // namespace

// Registers each tool under the name in its own description, so the map key and the name clients
// see in the list cannot differ.
ToolRouter LarchMcpServer::tool_router() {
  ToolRouter router;
  auto add = [&router](ToolRoute route) {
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
  add(route_with_args<SearchRequest, &LarchMcpServer::larch_search>(
      describe("search", kSearchDescription, kSearchSchema)));
  add(route_with_args<GetRequest, &LarchMcpServer::larch_get>(
      describe("fetch", kFetchDescription, kFetchSchema)));
  add(route_with_args<SurveyVeinsRequest, &LarchMcpServer::survey_veins>(
      describe("survey_veins", kSurveyDescription, kSurveySchema)));
  return router;
}

// The start-up check comes before any client is built. With http true it runs a second time inside
// from_env_http, which can also be called on its own.
std::expected<LarchMcpServer, StartupError> LarchMcpServer::try_from_env(
    bool http, std::shared_ptr<const Stores> stores) {
  if (auto checked = envelope_auth::require_mode_b_on_http(http); !checked)
    return std::unexpected(checked.error());
  auto api = http ? ApiClient::from_env_http() : ApiClient::from_env();
  if (!api) return std::unexpected(api.error());
  return assemble(std::move(*api), http, std::move(stores));
}

LarchMcpServer LarchMcpServer::assemble(ApiClient api, bool http,
                                        std::shared_ptr<const Stores> stores) {
  return LarchMcpServer(std::make_shared<const ApiClient>(std::move(api)), http, std::move(stores));
}

mcp::ServerInfo LarchMcpServer::get_info() const {
  mcp::ServerInfo info;
  info.capabilities.tools = true;
  info.instructions = std::string(kInstructions);
  return info;
}

asio::awaitable<mcp::Answer<mcp::ListToolsResult>> LarchMcpServer::list_tools(
    mcp::RequestContext /*context*/) {
  mcp::ListToolsResult result;
  result.tools.reserve(tool_router_.size());
  for (const auto& [name, route] : tool_router_) result.tools.push_back(route.tool);
  co_return result;
}

// Failures leave here in two forms. An unknown name or undecodable arguments answer as a protocol
// error, while a handler that fails still gives a call result, marked as an error by
// to_call_result.
asio::awaitable<mcp::Answer<mcp::CallToolResult>> LarchMcpServer::call_tool(
    mcp::CallToolRequest request, mcp::RequestContext context) {
  // The requested name is mapped to its canonical form first; get_tool below looks up the name
  // exactly as given.
  const auto found = tool_router_.find(canonical_tool_name(request.name));
  if (found == tool_router_.end()) co_return std::unexpected(mcp::tool_not_found());
  auto bound = found->second.bind(*this, request.arguments, std::move(context));
  // At this point the handler has not run, so bad arguments cost the caller no debit.
  if (!bound) {
    co_return std::unexpected(
        mcp::ErrorData::invalid_params("failed to deserialize parameters: " + bound.error()));
  }
  ToolResult outcome = co_await std::move(*bound);
  co_return to_call_result(std::move(outcome));
}

std::optional<mcp::Tool> LarchMcpServer::get_tool(std::string_view name) const {
  const auto found = tool_router_.find(name);
  if (found == tool_router_.end()) return std::nullopt;
  return found->second.tool;
}

sdk::wire::Preprocessing to_wire(PreprocessingArg arg) {
  return arg == PreprocessingArg::Hyde ? sdk::wire::Preprocessing::Hyde
                                       : sdk::wire::Preprocessing::Direct;
}

// Finds the Authorization header whatever the case of its name. The first one met decides: if its
// value is not usable the result is none, and a second header of that name is not tried. The
// result is also none when the request did not come with HTTP data.
std::optional<std::string> LarchMcpServer::http_authorization(const mcp::RequestContext& context) {
  if (!context.http) return std::nullopt;
  for (const auto& [name, value] : context.http->headers) {
    if (common::ascii_lower(name) != "authorization") continue;
    if (!bearer_auth::usable_authorization(value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// Turns the request's bearer token into the caller's canonical id. No token that can be parsed
// gives the missing-bearer error; a token that does not resolve gives unauthorized, whatever the
// reason was.
asio::awaitable<std::expected<std::string, ToolError>> LarchMcpServer::http_canonical_id(
    const mcp::RequestContext& context) const {
  const auto header = http_authorization(context);
  auto token = bearer_auth::parse_bearer(header);
  if (!token) co_return std::unexpected(ToolError::missing_bearer());
  auto resolving = stores_->tokens->resolve_secret(std::move(*token));
  auto canonical = co_await std::move(resolving);
  if (!canonical) co_return std::unexpected(ToolError::unauthorized());
  co_return std::move(*canonical);
}

// Over HTTP the id is prefixed as it is: u1 gives "pat:u1", and a trial id such as trial:7 gives
// "pat:trial:7".
std::string LarchMcpServer::caller_label(const std::optional<std::string>& canonical) const {
  if (!http_) return "stdio-local";
  return canonical ? "pat:" + *canonical : "http";
}

asio::awaitable<std::expected<Caller, ToolError>> LarchMcpServer::http_gate(
    const mcp::RequestContext& context) const {
  // A local caller gets no canonical id, and that absence is what makes the handlers skip debits
  // and run caps.
  if (!http_) co_return Caller{"stdio-local", std::nullopt};
  auto resolved = co_await http_canonical_id(context);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  std::optional<std::string> canonical = std::move(*resolved);
  // The elements of a braced list are evaluated left to right, so the label is built from
  // canonical before canonical is moved away. Swapping this for a call with parentheses would lose
  // that order.
  co_return Caller{caller_label(canonical), std::move(canonical)};
}

asio::awaitable<std::expected<void, ToolError>> LarchMcpServer::consume_trial(
    const mcp::RequestContext& context) const {
  // The token is read from the header again rather than carried over from the gate.
  const auto header = http_authorization(context);
  auto token = bearer_auth::parse_bearer(header);
  if (!token) co_return std::unexpected(ToolError::missing_bearer());
  auto spending = stores_->tokens->consume_trial_call(std::move(*token));
  if (!co_await std::move(spending)) co_return std::unexpected(ToolError::unauthorized());
  co_return std::expected<void, ToolError>{};
}

asio::awaitable<std::expected<void, ToolError>> LarchMcpServer::count_use(
    const std::string& canonical) const {
  std::string id = canonical;
  auto recording = stores_->quota->record_use_async(std::move(id));
  auto used = co_await std::move(recording);
  if (!used) co_return std::unexpected(ToolError::store(std::move(used.error())));
  co_return std::expected<void, ToolError>{};
}

// Fetches the catalog only when the cached one is no longer fresh. No lock is held here while the
// backend is awaited, so calls that find the cache stale at the same moment each fetch, and the
// last to finish sets what is cached.
asio::awaitable<std::expected<void, ToolError>> LarchMcpServer::refresh_library() const {
  if (stores_->library->cache_fresh()) co_return std::expected<void, ToolError>{};
  auto catalog = co_await api_->library();
  if (!catalog) {
    common::log::warn_error(kCacheLogTarget, "library fetch failed", catalog.error().display());
    co_return std::unexpected(ToolError::library_unavailable());
  }
  stores_->library->refresh_from_books(catalog->books);
  co_return std::expected<void, ToolError>{};
}

asio::awaitable<void> LarchMcpServer::use_library_links(
    std::vector<sdk::wire::Receipt>& receipts) const {
  // A failed refresh was logged; the links are then rewritten from whatever is cached.
  auto refreshed = co_await refresh_library();
  (void)refreshed;
  // The shared pointer in this frame keeps the list alive should another call refresh the cache
  // during the loop.
  const auto cached = stores_->library->books();
  // Both arms of the choice below are lvalues of the same const type, so books refers to the
  // cached list or to this empty one without copying either.
  static const std::vector<sdk::wire::LibraryBook> kNoBooks;
  const auto& books = cached ? *cached : kNoBooks;
  for (auto& receipt : receipts)
    receipt = sdk::short_links::use_library_links_on_receipt(books, std::move(receipt));
}

asio::awaitable<void> LarchMcpServer::shorten_links(
    std::vector<sdk::wire::Receipt>& receipts) const {
  const auto larch = api_->larch();
  auto shortening = sdk::short_links::async_shorten_receipts(*larch, receipts);
  co_await std::move(shortening);
}

// Sends the shortlist as JSON in a progress message while the search itself is still to come.
// Without a progress token nothing is sent, and a failed send is logged but does not stop the
// search.
asio::awaitable<void> flush_contour_progress(const mcp::RequestContext& context,
                                             const sdk::wire::FamilyShortlistResponse& shortlist) {
  if (!context.progress_token) co_return;
  std::string message = json::encode(shortlist);
  auto sent = co_await context.notify_progress(1, 2, std::move(message));
  if (!sent)
    common::log::warn_error(kHandlerLogTarget, "contour progress notify failed", sent.error());
}

// Asks the backend directly each time; the shared library cache is neither read nor filled here.
asio::awaitable<ToolResult> LarchMcpServer::larch_library(mcp::RequestContext context) const {
  auto caller = co_await http_gate(context);
  if (!caller) co_return std::unexpected(std::move(caller.error()));
  auto fetching = api_->library();
  // api_ goes in beside the awaitable, whose coroutine uses the ApiClient through its this pointer
  // and needs it alive until it ends. The result has two layers: an empty outer value means
  // cancelled, the inner one holds the catalog or the backend error.
  auto catalog = co_await context.unless_cancelled(std::move(fetching), api_);
  if (!catalog) co_return cancelled();
  if (!*catalog) co_return std::unexpected(ToolError::backend(catalog->error()));
  co_return json::encode(**catalog, json::Style::Pretty);
}

// Order matters here: the caller is settled first, then charged, then the backend is asked for a
// shortlist and the hits, and links are rewritten only after the run cap has been applied.
asio::awaitable<ToolResult> LarchMcpServer::larch_search(SearchRequest request,
                                                         mcp::RequestContext context) const {
  auto caller = co_await http_gate(context);
  if (!caller) co_return std::unexpected(std::move(caller.error()));
  // The debit comes before the backend is asked, so a search that fails later still counts.
  if (caller->canonical) {
    if (is_trial(*caller->canonical)) {
      if (auto spent = co_await consume_trial(context); !spent)
        co_return std::unexpected(std::move(spent.error()));
    } else {
      if (auto used = co_await count_use(*caller->canonical); !used)
        co_return std::unexpected(std::move(used.error()));
    }
  }
  const std::string tenant = api_->tenant_id();
  const sdk::wire::Preprocessing preprocessing =
      to_wire(request.preprocessing.value_or(PreprocessingArg::Direct));

  sdk::wire::QueryRequest query;
  std::optional<sdk::wire::FamilyShortlistResponse> shortlist;
  // Skipping the contour saves the shortlist request. shortlist then stays empty, and the answer
  // leaves out its contours key.
  if (request.all_results) {
    query.q = request.q;
    query.corpus_scopes = mcp_default_corpus_scopes();
    query.skip_family_contour = true;
  } else {
    std::string q = request.q;
    auto listing = api_->family_shortlist(std::move(q));
    auto shortlisted = co_await context.unless_cancelled(std::move(listing), api_);
    if (!shortlisted || context.cancelled()) co_return cancelled();
    auto listed = std::move(*shortlisted);
    if (!listed) co_return std::unexpected(ToolError::backend(listed.error()));
    co_await flush_contour_progress(context, *listed);
    query = query_request_from_contour(request.q, *listed);
    // Moved only now, since the progress message and the query both read the shortlist above.
    shortlist = std::move(*listed);
  }
  query.max_chain = request.max_chain;
  query.preprocessing = preprocessing;

  auto asking = api_->query_request(std::move(query));
  auto answer = co_await context.unless_cancelled(std::move(asking), api_);
  // Nothing after a cancellation: no catalog refresh, no short links issued for the output.
  if (!answer || context.cancelled()) co_return cancelled();
  auto answered = std::move(*answer);
  if (!answered) co_return std::unexpected(ToolError::backend(answered.error()));
  sdk::wire::QueryResponse response = std::move(*answered);
  // Local callers have no id to hold a cap against, so this step is skipped for them. For the
  // others a failure here comes after the debit, which stands.
  if (caller->canonical) {
    std::string id = *caller->canonical;
    auto capping = apply_search_run_cap(std::move(id), response);
    if (auto capped = co_await std::move(capping); !capped)
      co_return std::unexpected(std::move(capped.error()));
  }
  co_await use_library_links(response.receipts);
  if (context.cancelled()) co_return cancelled();
  auto shortening = shorten_links(response.receipts);
  co_await std::move(shortening);
  // Built last, from receipts whose links are already rewritten and shortened, and escaped as it
  // is written so that the outer answer can take the text in as it is.
  const BlockListOut out =
      search_response(tenant, caller->label, std::move(response), std::move(shortlist));
  co_return ToolText::already_escaped(to_escaped_pretty_json(out));
}

// Serves one block and, unlike search, charges an ordinary caller after the lookup and only when
// the run cap step says so. The receipt travels in a one-element vector because the link steps
// shared with search take a vector.
asio::awaitable<ToolResult> LarchMcpServer::larch_get(GetRequest request,
                                                      mcp::RequestContext context) const {
  // The address is checked before anything else, so a malformed one costs nothing.
  if (!sdk::wire::IsaRef::parse(request.isa)) co_return std::unexpected(ToolError::malformed_isa());
  auto caller = co_await http_gate(context);
  if (!caller) co_return std::unexpected(std::move(caller.error()));
  // A trial caller pays for every fetch that gets this far, whatever happens next.
  const bool trial = caller->canonical && is_trial(*caller->canonical);
  if (trial) {
    if (auto spent = co_await consume_trial(context); !spent)
      co_return std::unexpected(std::move(spent.error()));
  }
  const std::string tenant = api_->tenant_id();
  std::string isa = request.isa;
  auto looking = api_->block_by_isa(std::move(isa));
  auto lookup = co_await context.unless_cancelled(std::move(looking), api_);
  if (!lookup || context.cancelled()) co_return cancelled();
  auto found = std::move(*lookup);
  if (!found) co_return std::unexpected(ToolError::backend(found.error()));
  std::vector<sdk::wire::Receipt> receipts;
  // Stays false for local callers; for the others apply_get_run_cap returns the receipt together
  // with this decision.
  bool meter = false;
  if (caller->canonical) {
    std::string id = *caller->canonical;
    auto capping = apply_get_run_cap(std::move(id), std::move(*found));
    auto capped = co_await std::move(capping);
    if (!capped) co_return std::unexpected(std::move(capped.error()));
    receipts.push_back(std::move(capped->first));
    meter = capped->second;
  } else {
    receipts.push_back(std::move(*found));
  }
  co_await use_library_links(receipts);
  // Charged only for a block this call newly served with verified text. A failure here loses
  // the answer, but the work graph keeps the block: the next fetch of it is free.
  if (meter && !trial) {
    // meter can only be true where a canonical id was present, so the id exists here.
    if (auto used = co_await count_use(*caller->canonical); !used)
      co_return std::unexpected(std::move(used.error()));
  }
  // This check comes after the charge: a call cancelled during the catalog refresh may already
  // have been counted, but it issues no short links.
  if (context.cancelled()) co_return cancelled();
  auto shortening = shorten_links(receipts);
  co_await std::move(shortening);
  const BlockListOut out = get_response(tenant, caller->label, std::move(receipts.front()));
  co_return ToolText::already_escaped(to_escaped_pretty_json(out));
}

asio::awaitable<ToolResult> LarchMcpServer::survey_veins(SurveyVeinsRequest request,
                                                         mcp::RequestContext context) const {
  auto caller = co_await http_gate(context);
  if (!caller) co_return std::unexpected(std::move(caller.error()));
  // Qualified because the unqualified name would find this member function and not the free one.
  auto surveying = host::survey_veins(*api_, std::move(request));
  auto surveyed = co_await context.unless_cancelled(std::move(surveying), api_);
  if (!surveyed) co_return cancelled();
  auto out = std::move(*surveyed);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return json::encode(*out, json::Style::Pretty);
}

}  // namespace host

namespace common::json {

// Accepts the two names in exactly this spelling, so "Hyde" or an empty string fails. out is
// written only on success. The failure text can reach the client inside the invalid-params answer.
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

// Writes the same two names that decode reads; a name changed on one side has to change on the
// other.
void Codec<host::PreprocessingArg>::encode(Writer& w, host::PreprocessingArg v) {
  w.string(v == host::PreprocessingArg::Hyde ? "hyde" : "direct");
}

}  // namespace common::json
