/*
 * Decides whether the environment lets an MCP server start, and words the reasons when it does
 * not.
 */
#include "host/process/envelope_auth.hpp"

#include "common/env.hpp"
#include "sdk/signing.hpp"

namespace host {

std::string_view display(StartupError e) {
  switch (e) {
    case StartupError::MissingSigningKey:
      return "MCP requires LARCH_TENANT_SERVICE_SIGNING_KEY";
    case StartupError::MissingTenantId:
      return "HTTP MCP requires TENANT_ID";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

std::string_view diagnostic(StartupError e) {
  switch (e) {
    case StartupError::MissingSigningKey:
      return "MissingSigningKey";
    case StartupError::MissingTenantId:
      return "MissingTenantId";
  }
  return "";
}

namespace envelope_auth {

std::string tenant_id_from_env() {
  // The fallback serves modes other than HTTP, which may start without TENANT_ID.
  return common::tenant_id_env().value_or(std::string(kDefaultTenantId));
}

std::expected<void, StartupError> require_mode_b_on_http(bool http) {
  if (http) {
    // Checked before the key, so an HTTP host lacking both reports the tenant id.
    if (!common::tenant_id_env()) return std::unexpected(StartupError::MissingTenantId);
  }
  // The signer is only a probe: servers build their own for tenant_id_from_env().
  if (!sdk::ModeBSigner::from_env()) return std::unexpected(StartupError::MissingSigningKey);
  return {};
}

}  // namespace envelope_auth
}  // namespace host
