#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/env.hpp"
#include "http/client/url.hpp"

namespace aws {

// Properties of one section of a shared config or credentials file. A property with an empty
// value followed by indented lines holds sub-properties, kept as "parent.child".
using Properties = std::map<std::string, std::string, std::less<>>;

// The sections of one file: profiles under their bare name ("default", "dev"), and the
// `[services name]` sections under "services name".
struct ProfileFile {
  std::map<std::string, Properties, std::less<>> sections;
};

enum class FileKind { Config, Credentials };

// Reads the INI dialect of the shared files. In the config file a profile section is
// `[profile name]` (or `[default]`); in the credentials file it is `[name]`. Comments start
// with '#' or ';'; malformed lines are skipped.
ProfileFile parse_profile_file(std::string_view text, FileKind kind);

// The standard configuration: the active profile, the region and endpoint overrides, resolved
// from the environment and the shared files when the configuration is loaded.
class Config {
 public:
  static Config load(const common::EnvSnapshot& env);
  static Config load_from_process_env();

  const std::string& profile_name() const { return profile_name_; }
  const std::optional<std::string>& region() const { return region_; }
  // A property of the active profile; the credentials file wins over the config file.
  std::optional<std::string> profile_value(std::string_view key) const;
  std::optional<std::string> env(std::string_view name) const { return env_.get(name); }
  const common::EnvSnapshot& env_snapshot() const { return env_; }

  // The endpoint override for one service, first found of: AWS_ENDPOINT_URL_<ENV_ID>,
  // AWS_ENDPOINT_URL, the service's `endpoint_url` in the profile's services section, the
  // profile's `endpoint_url`. Nothing when AWS_IGNORE_CONFIGURED_ENDPOINT_URLS is true.
  std::optional<std::string> endpoint_override(std::string_view env_id,
                                               std::string_view config_key) const;

 private:
  explicit Config(common::EnvSnapshot env) : env_(std::move(env)) {}
  common::EnvSnapshot env_;
  std::string profile_name_ = "default";
  std::optional<std::string> region_;
  Properties profile_;   // merged: credentials file over config file
  Properties services_;  // the profile's `[services ...]` section, if any
};

using http::parse_url;
using http::Url;

}  // namespace aws
