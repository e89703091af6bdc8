#pragma once

#include <string_view>

namespace host {

// The current name of a tool called by one of its older names ("larch_library", "larch_search",
// "larch_get"); any other name comes back unchanged. Older names are accepted, never listed.
std::string_view canonical_tool_name(std::string_view name);

}  // namespace host
