/*
 * Reads environment variables singly or as a whole copy, treating values that are not valid UTF-8
 * as unset except in env_raw, on which the single-variable readers build.
 */
#include "common/env.hpp"

#include <cstdlib>
#include <cstring>

#include "common/text.hpp"

extern char** environ;

namespace common {

EnvValue env_raw(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return {};
  EnvValue out;
  out.value = v;
  out.kind = is_valid_utf8(out.value) ? EnvValue::Kind::Value : EnvValue::Kind::NotUnicode;
  return out;
}

std::optional<std::string> env_var(const char* name) {
  EnvValue v = env_raw(name);
  if (!v.has_value()) return std::nullopt;
  return std::move(v.value);
}

std::optional<std::string> env_nonblank(const char* name) {
  const auto v = env_var(name);
  if (!v) return std::nullopt;
  const std::string_view t = trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> tenant_id_env() {
  auto v = env_var("TENANT_ID");
  if (!v || v->empty()) return std::nullopt;
  return v;
}

EnvSnapshot EnvSnapshot::capture() {
  std::map<std::string, std::string> vars;
  // The array ends with a null pointer and may itself be null. It is walked in place, so no other
  // thread may change the environment meanwhile.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Only the first '=' splits, so "A=b=c" gives the name "A" and the value "b=c".
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view value = entry.substr(eq + 1);
    if (!is_valid_utf8(value)) continue;
    // For a repeated name emplace keeps the first entry.
    vars.emplace(std::string(entry.substr(0, eq)), std::string(value));
  }
  return EnvSnapshot(std::move(vars));
}

std::optional<std::string> EnvSnapshot::get(std::string_view name) const {
  const auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

}  // namespace common
