#pragma once

#include <string_view>

namespace mcp {

// Log target of the protocol library; transports log beneath it ("mcp::stdio").
inline constexpr std::string_view kLogTarget = "mcp";

}  // namespace mcp
