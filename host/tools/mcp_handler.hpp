#pragma once

// LarchMcpServer: what MCP clients talk to. It describes the four tools, decodes their arguments
// and runs their handlers; the protocol itself is the `mcp` library's.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/json/codec.hpp"
#include "host/process/envelope_auth.hpp"
#include "host/tools/larch_bridge.hpp"
#include "host/tools/stores.hpp"
#include "host/tools/tool_error.hpp"
#include "mcp/handler.hpp"
#include "sdk/client.hpp"
#include "sdk/wire/query.hpp"
#include "sdk/wire/receipt.hpp"

namespace host {

namespace asio = boost::asio;

// The agent's choice of search preprocessing; copied one-for-one onto the backend request.
enum class PreprocessingArg { Direct, Hyde };

struct SearchRequest {
  std::string q;
  bool all_results = false;
  std::optional<std::uint32_t> max_chain;
  std::optional<PreprocessingArg> preprocessing;

  bool operator==(const SearchRequest&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    return std::tuple{field("q", &SearchRequest::q).mandatory(),
                      field("all_results", &SearchRequest::all_results),
                      field("max_chain", &SearchRequest::max_chain),
                      field("preprocessing", &SearchRequest::preprocessing)};
  }
};

struct GetRequest {
  std::string isa;

  bool operator==(const GetRequest&) const = default;
  static constexpr auto json_fields() {
    return std::tuple{common::json::field("isa", &GetRequest::isa).mandatory()};
  }
};

// The tool's arguments. Every field is optional; an omitted field is Larch's default (the 64 KB
// floor, 50 rows, no cursor).
struct SurveyVeinsRequest {
  std::optional<std::uint64_t> min_size_bytes;
  std::optional<std::uint64_t> rows;
  std::optional<std::string> cursor;

  // The client's survey arguments: the three values unchanged.
  sdk::SurveyArgs arguments() const { return sdk::SurveyArgs{min_size_bytes, rows, cursor}; }

  bool operator==(const SurveyVeinsRequest&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    return std::tuple{field("min_size_bytes", &SurveyVeinsRequest::min_size_bytes),
                      field("rows", &SurveyVeinsRequest::rows),
                      field("cursor", &SurveyVeinsRequest::cursor)};
  }
};

// Who is calling: the label written into answers, and on HTTP the account's canonical id.
struct Caller {
  std::string label;
  std::optional<std::string> canonical;
};

sdk::wire::Preprocessing to_wire(PreprocessingArg arg);

class LarchMcpServer;

// One tool: its description as listed, and how a call reaches its handler. `bind` decodes the
// arguments (failing with the reader's message) and returns the handler's work, not yet started.
struct ToolRoute {
  mcp::Tool tool;
  std::function<std::expected<asio::awaitable<ToolResult>, std::string>(
      const LarchMcpServer&, const std::optional<common::json::Element>&, mcp::RequestContext)>
      bind;
};

using ToolRouter = std::map<std::string, ToolRoute, std::less<>>;

class LarchMcpServer final : public mcp::ServerHandler {
 public:
  // Every server of the process, and every copy of one, is handed the same `stores`.
  static std::expected<LarchMcpServer, StartupError> try_from_env(
      bool http, std::shared_ptr<const Stores> stores);
  static std::expected<LarchMcpServer, StartupError> from_env(
      std::shared_ptr<const Stores> stores) {
    return try_from_env(false, std::move(stores));
  }
  static std::expected<LarchMcpServer, StartupError> from_env_http(
      std::shared_ptr<const Stores> stores) {
    return try_from_env(true, std::move(stores));
  }
  static LarchMcpServer assemble(ApiClient api, bool http, std::shared_ptr<const Stores> stores);

  static ToolRouter tool_router();

  mcp::ServerInfo get_info() const override;
  asio::awaitable<mcp::Answer<mcp::ListToolsResult>> list_tools(
      mcp::RequestContext context) override;
  asio::awaitable<mcp::Answer<mcp::CallToolResult>> call_tool(mcp::CallToolRequest request,
                                                              mcp::RequestContext context) override;
  std::optional<mcp::Tool> get_tool(std::string_view name) const override;

  bool http() const { return http_; }
  const ApiClient& api() const { return *api_; }
  const Stores& stores() const { return *stores_; }

  // The caller of one tool call. Over stdio the local MCP host, trusted as it is; over HTTP the
  // account behind the request's Bearer token, resolved afresh for every call.
  asio::awaitable<std::expected<Caller, ToolError>> http_gate(
      const mcp::RequestContext& context) const;
  asio::awaitable<std::expected<std::string, ToolError>> http_canonical_id(
      const mcp::RequestContext& context) const;
  // The first Authorization value of the HTTP request that carried the call, when usable.
  static std::optional<std::string> http_authorization(const mcp::RequestContext& context);
  std::string caller_label(const std::optional<std::string>& canonical) const;
  // Spends one call of the trial token in the request's Authorization header.
  asio::awaitable<std::expected<void, ToolError>> consume_trial(
      const mcp::RequestContext& context) const;
  // Whether served blocks go through the caller's work graph: only over HTTP, and not for a
  // tenant exempt from quota (read afresh on every call).
  static bool reconstruction_applies(bool http);
  // Counts one use against an account (a search, or a block a fetch newly served).
  asio::awaitable<std::expected<void, ToolError>> count_use(const std::string& canonical) const;
  bool run_cap_in_force() const;

  // The serving caps. `maybe_insert` judges one block against the caller's graph for its work and
  // records it when it may be served; `redact_receipt_neighbors` hides the links to neighbours
  // the caller may not be served next.
  // The verdict comes with the graph the block was judged on (holding the block unless it was
  // refused), so that the redaction after it need not read the graph again. `known`: the graph
  // of the block's work that this call's previous block of that work left.
  struct Judged {
    reconstruction::InsertVerdict verdict = reconstruction::InsertVerdict::AlreadyServed;
    std::optional<reconstruction::WorkGraph> graph;
    // The caps the block was judged with, when it was judged: the redaction uses the same.
    std::optional<reconstruction::Caps> caps;
  };
  asio::awaitable<std::expected<Judged, ToolError>> maybe_insert(
      std::string canonical, quota::Tier tier, const sdk::wire::Receipt& receipt,
      std::optional<reconstruction::WorkGraph> known = std::nullopt) const;
  // With `known`, the graph just judged on stands for the stored one; without, it is read. The
  // caller keeps `known` alive until the call is done. `caps`: those the block was judged with;
  // without, they are looked up.
  asio::awaitable<std::expected<sdk::wire::Receipt, ToolError>> redact_receipt_neighbors(
      std::string canonical, quota::Tier tier, sdk::wire::Receipt receipt,
      const reconstruction::WorkGraph* known = nullptr,
      std::optional<reconstruction::Caps> caps = std::nullopt) const;
  // A search answer's blocks, judged one at a time in rank order; a refused block keeps its place
  // without its text.
  asio::awaitable<std::expected<void, ToolError>> apply_search_run_cap(
      std::string canonical, sdk::wire::QueryResponse& response) const;
  // A fetched block, judged; a refusal is the call's error. The flag says whether this call newly
  // served the block with verified text, which is what a fetch is charged for.
  asio::awaitable<std::expected<std::pair<sdk::wire::Receipt, bool>, ToolError>> apply_get_run_cap(
      std::string canonical, sdk::wire::Receipt receipt) const;
  // Makes sure the catalog cache holds a catalog younger than ten minutes.
  asio::awaitable<std::expected<void, ToolError>> refresh_library() const;
  // Rewrites the receipts' catalog links from the cached catalog; never fails.
  asio::awaitable<void> use_library_links(std::vector<sdk::wire::Receipt>& receipts) const;
  // Replaces the receipts' purchase and download links with short links where the backend
  // issues them; a link it does not shorten stays as it is.
  asio::awaitable<void> shorten_links(std::vector<sdk::wire::Receipt>& receipts) const;

  // Tool handlers.
  asio::awaitable<ToolResult> larch_library(mcp::RequestContext context) const;
  asio::awaitable<ToolResult> larch_search(SearchRequest request,
                                           mcp::RequestContext context) const;
  asio::awaitable<ToolResult> larch_get(GetRequest request, mcp::RequestContext context) const;
  asio::awaitable<ToolResult> survey_veins(SurveyVeinsRequest request,
                                           mcp::RequestContext context) const;

 private:
  LarchMcpServer(std::shared_ptr<const ApiClient> api, bool http,
                 std::shared_ptr<const Stores> stores)
      : api_(std::move(api)),
        stores_(std::move(stores)),
        tool_router_(tool_router()),
        http_(http) {}

  std::shared_ptr<const ApiClient> api_;
  std::shared_ptr<const Stores> stores_;
  ToolRouter tool_router_;
  bool http_ = false;
};

// The instructions every client receives.
extern const std::string_view kInstructions;

// Tells the agent which families the service proposed for its question, as the one progress
// notification of a contour search (progress 1 of 2), when the client asked for progress.
asio::awaitable<void> flush_contour_progress(const mcp::RequestContext& context,
                                             const sdk::wire::FamilyShortlistResponse& shortlist);

}  // namespace host

namespace common::json {

template <>
struct Codec<host::PreprocessingArg> {
  static std::expected<void, Error> decode(const Element& e, host::PreprocessingArg& out);
  static void encode(Writer& w, host::PreprocessingArg v);
};

}  // namespace common::json
