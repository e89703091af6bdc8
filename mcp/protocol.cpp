#include "mcp/protocol.hpp"

#include <algorithm>

namespace mcp {

namespace json = common::json;

namespace {
// Bytes a result spends around each text (its object, type and quotes), and around all of them
// (the members after the content and the answer's closing), with room to spare.
constexpr std::size_t kResultOverhead = 256;
}  // namespace

bool is_supported_version(std::string_view version) {
  return std::find(kSupportedVersions.begin(), kSupportedVersions.end(), version) !=
         kSupportedVersions.end();
}

bool is_modern_version(std::string_view version) { return version >= kModernVersion; }

Negotiated negotiate_version(std::string_view requested) {
  if (is_supported_version(requested)) return {std::string(requested), false};
  return {std::string(kFallbackVersion), true};
}

Implementation default_implementation() { return {"mcp-server", "1.0.0"}; }

CallToolResult CallToolResult::success(std::string text) {
  CallToolResult r;
  r.content.push_back(Content{"text", std::move(text)});
  return r;
}

CallToolResult CallToolResult::success_escaped(std::string escaped_text) {
  CallToolResult r;
  r.content.push_back(Content{"text", std::move(escaped_text), true});
  return r;
}

CallToolResult CallToolResult::error(std::string text) {
  CallToolResult r = success(std::move(text));
  r.is_error = true;
  return r;
}

void write_implementation(json::Writer& w, const Implementation& impl) {
  w.begin_object().key("name").string(impl.name).key("version").string(impl.version).end_object();
}

void write_capabilities(json::Writer& w, const ServerCapabilities& caps) {
  w.begin_object();
  if (caps.tools) {
    w.key("tools").begin_object();
    if (caps.tools_list_changed) w.key("listChanged").boolean(true);
    w.end_object();
  }
  w.end_object();
}

void write_initialize_result(json::Writer& w, std::string_view version, const ServerInfo& info) {
  w.key("protocolVersion").string(version);
  w.key("capabilities");
  write_capabilities(w, info.capabilities);
  w.key("serverInfo");
  write_implementation(w, info.server_info);
  if (info.instructions) w.key("instructions").string(*info.instructions);
}

void write_tool(json::Writer& w, const Tool& tool) {
  w.begin_object().key("name").string(tool.name);
  if (tool.description) w.key("description").string(*tool.description);
  w.key("inputSchema").raw(tool.input_schema.text);
  w.end_object();
}

void write_list_tools_result(json::Writer& w, const ListToolsResult& result, bool modern) {
  w.key("tools").begin_array();
  for (const auto& tool : result.tools) write_tool(w, tool);
  w.end_array();
  if (result.next_cursor) w.key("nextCursor").string(*result.next_cursor);
  if (modern) {
    w.key("ttlMs").integer(result.cache.ttl_ms);
    w.key("cacheScope").string(result.cache.scope);
  }
}

void write_call_tool_result(json::Writer& w, const CallToolResult& result) {
  // A tool text can run to hundreds of kilobytes. Room for all of it and the members around it
  // is set aside first: otherwise the byte after the largest text doubles the buffer, copying
  // the whole answer into fresh memory.
  std::size_t texts = 0;
  for (const auto& c : result.content) texts += c.text.size();
  w.reserve(texts + kResultOverhead * (result.content.size() + 1));
  w.key("content").begin_array();
  for (const auto& c : result.content) {
    w.begin_object().key("type").string(c.type).key("text");
    if (c.escaped) {
      w.escaped_string(c.text);
    } else {
      w.string(c.text);
    }
    w.end_object();
  }
  w.end_array();
  w.key("isError").boolean(result.is_error);
}

}  // namespace mcp
