#pragma once

// MCP protocol revisions and the records a tools-only server exchanges with its clients.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/codec.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"

namespace mcp {

// Oldest first. Revision names are dates, so text order is time order.
inline constexpr std::array<std::string_view, 5> kSupportedVersions = {
    "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"};
// The first revision without a handshake: each request carries its version in `_meta`.
inline constexpr std::string_view kModernVersion = "2026-07-28";
// What an `initialize` asking for an unknown revision gets: the newest handshake revision, never
// the modern one, which handshake clients cannot use.
inline constexpr std::string_view kFallbackVersion = "2025-11-25";

inline constexpr std::string_view kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaClientCapabilities =
    "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kMetaClientInfo = "io.modelcontextprotocol/clientInfo";
inline constexpr std::string_view kMetaServerInfo = "io.modelcontextprotocol/serverInfo";

bool is_supported_version(std::string_view version);
bool is_modern_version(std::string_view version);

struct Negotiated {
  std::string version;
  bool fell_back = false;
};
// The revision an `initialize` asking for `requested` is answered with.
Negotiated negotiate_version(std::string_view requested);

struct Implementation {
  std::string name;
  std::string version;
};

// What this library calls itself when the server names nothing else.
Implementation default_implementation();

struct ServerCapabilities {
  bool tools = false;
  bool tools_list_changed = false;
};

// What a server tells a client about itself: the body of the `initialize` answer.
struct ServerInfo {
  ServerCapabilities capabilities;
  Implementation server_info = default_implementation();
  std::optional<std::string> instructions;
};

// The client's own account of itself, kept as it was sent.
struct ClientInfo {
  std::string protocol_version;
  common::json::RawJson capabilities;
  common::json::RawJson implementation;
};

// A tool as `tools/list` carries it. The input schema is ready JSON text (minified).
struct Tool {
  std::string name;
  std::optional<std::string> description;
  common::json::RawJson input_schema;
};

// Cache hint of list answers from the modern revision on; older revisions never see it.
struct CacheHint {
  std::uint64_t ttl_ms = 0;
  std::string scope = "public";
};

struct ListToolsResult {
  std::vector<Tool> tools;
  std::optional<std::string> next_cursor;
  CacheHint cache;
};

struct Content {
  std::string type = "text";
  std::string text;
  // `text` is already escaped as it stands between the quotes of a JSON string (the output of a
  // PrettyEscaped writer), and is written as it is.
  bool escaped = false;
};

struct CallToolResult {
  std::vector<Content> content;
  bool is_error = false;

  static CallToolResult success(std::string text);
  // A success whose text is already escaped for its JSON string (see `Content::escaped`).
  static CallToolResult success_escaped(std::string escaped_text);
  static CallToolResult error(std::string text);
};

struct CallToolRequest {
  std::string name;
  // The `arguments` value, when the call has one that is not null: normally an object, but
  // passed on whatever it is. Points into `doc`.
  std::optional<common::json::Element> arguments;
  std::shared_ptr<const common::json::Document> doc;
};

// Members of result objects (the caller opens and closes the object).
void write_initialize_result(common::json::Writer& w, std::string_view version,
                             const ServerInfo& info);
void write_tool(common::json::Writer& w, const Tool& tool);
void write_list_tools_result(common::json::Writer& w, const ListToolsResult& result, bool modern);
void write_call_tool_result(common::json::Writer& w, const CallToolResult& result);
void write_implementation(common::json::Writer& w, const Implementation& impl);
void write_capabilities(common::json::Writer& w, const ServerCapabilities& caps);

}  // namespace mcp
