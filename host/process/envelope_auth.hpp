#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace host {

enum class StartupError { MissingSigningKey, MissingTenantId };

// "MCP requires LARCH_TENANT_SERVICE_SIGNING_KEY", "HTTP MCP requires TENANT_ID".
std::string_view display(StartupError e);
// The bare variant name, printed when a start-up check ends the process.
std::string_view diagnostic(StartupError e);

inline constexpr std::string_view kDefaultTenantId = "theological-studies";

namespace envelope_auth {

// TENANT_ID when set and not empty (verbatim), else the default tenant.
std::string tenant_id_from_env();

// The start-up check: the HTTP host needs a tenant id, every MCP mode a usable signing key.
std::expected<void, StartupError> require_mode_b_on_http(bool http);

}  // namespace envelope_auth
}  // namespace host
