#pragma once

#include <string_view>

namespace host {

// Log target of the host library; its modules log beneath it ("kestrel_integration_host::...").
inline constexpr std::string_view kLogTarget = "kestrel_integration_host";
// Log target of the executable itself.
inline constexpr std::string_view kBinLogTarget = "larch_mcp";

}  // namespace host
