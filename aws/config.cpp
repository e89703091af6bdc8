/*
 * Resolves AWS settings from an environment snapshot and the two shared INI files. Loading picks
 * the profile name first, parses both files, merges that profile's properties, follows its link to
 * a services section and settles the region last. Endpoint overrides are looked up on demand from
 * the same snapshot and the merged properties, so later changes to the files or the environment
 * have no effect on a loaded object. Missing files and blank values count as unset and let the
 * next source decide.
 */
#include "aws/config.hpp"

#include "common/file.hpp"
#include "common/text.hpp"

namespace aws {
namespace {

using common::read_file;

std::string_view trim_ascii(std::string_view s) {
  // Carriage returns count as blanks, so files with CRLF line ends parse the same way.
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// A '#' or ';' preceded by white space starts a comment inside a value.
std::string_view strip_inline_comment(std::string_view v) {
  // Starts at 1 because each step looks at the character before. "a ;b" becomes "a", while "a;b"
  // is kept whole.
  for (std::size_t i = 1; i < v.size(); ++i) {
    if ((v[i] == '#' || v[i] == ';') && (v[i - 1] == ' ' || v[i - 1] == '\t')) {
      return trim_ascii(v.substr(0, i));
    }
  }
  return v;
}

std::string expand_home(const std::string& path, const common::EnvSnapshot& env) {
  if (path == "~" || path.starts_with("~/")) {
    // Without HOME the path keeps its "~", which load takes as a sign not to read it.
    if (const auto home = env.get("HOME")) return *home + path.substr(1);
  }
  return path;
}

std::optional<std::string> nonblank(std::optional<std::string> v) {
  if (!v) return std::nullopt;
  const std::string_view t = trim_ascii(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

ProfileFile parse_profile_file(std::string_view text, FileKind kind) {
  ProfileFile file;
  // Points into file.sections, whose map nodes stay in place as sections are added. It is null
  // before the first header and inside ignored sections, so properties there are dropped.
  Properties* current = nullptr;
  std::string parent;  // the property whose sub-properties follow, if any
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // Taken from the raw line, since trimming removes the indentation that marks a sub-property.
    const bool indented = !raw.empty() && (raw.front() == ' ' || raw.front() == '\t');
    const std::string_view line = trim_ascii(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;

    if (line.front() == '[') {
      parent.clear();
      current = nullptr;
      const auto close = line.find(']');
      if (close == std::string_view::npos) continue;
      const std::string_view name = trim_ascii(line.substr(1, close - 1));
      std::string key;
      if (kind == FileKind::Credentials) {
        key = std::string(name);
      } else if (name == "default") {
        key = "default";
      } else if (name.starts_with("profile ") || name.starts_with("profile\t")) {
        key = std::string(trim_ascii(name.substr(8)));
      } else if (name.starts_with("services ") || name.starts_with("services\t")) {
        key = "services " + std::string(trim_ascii(name.substr(9)));
      } else {
        continue;  // sso-session and unknown sections are not used here
      }
      if (key.empty()) continue;
      // A repeated header returns to the same section, where later values replace earlier ones of
      // the same name.
      current = &file.sections[key];
      continue;
    }
    if (current == nullptr) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string name(trim_ascii(line.substr(0, eq)));
    const std::string value(strip_inline_comment(trim_ascii(line.substr(eq + 1))));
    if (name.empty()) continue;
    // After "dynamodb =", an indented "endpoint_url = x" is stored as "dynamodb.endpoint_url". The
    // parent stays set, so further indented lines join it too.
    if (indented && !parent.empty()) {
      (*current)[parent + "." + name] = value;
      continue;
    }
    (*current)[name] = value;
    // Only an empty value opens a group; a property with a value closes the previous one.
    parent = value.empty() ? name : std::string();
  }
  return file;
}

Config Config::load(const common::EnvSnapshot& env) {
  Config c(env);
  if (auto p = nonblank(env.get("AWS_PROFILE"))) c.profile_name_ = *p;

  const std::string config_path =
      expand_home(nonblank(env.get("AWS_CONFIG_FILE")).value_or("~/.aws/config"), env);
  const std::string creds_path = expand_home(
      nonblank(env.get("AWS_SHARED_CREDENTIALS_FILE")).value_or("~/.aws/credentials"), env);

  ProfileFile config_file, creds_file;
  // A path still starting with "~" could not be expanded, so the file counts as absent.
  if (!config_path.starts_with("~")) {
    if (auto text = read_file(config_path))
      config_file = parse_profile_file(*text, FileKind::Config);
  }
  if (!creds_path.starts_with("~")) {
    if (auto text = read_file(creds_path))
      creds_file = parse_profile_file(*text, FileKind::Credentials);
  }
  if (auto it = config_file.sections.find(c.profile_name_); it != config_file.sections.end())
    c.profile_ = it->second;
  if (auto it = creds_file.sections.find(c.profile_name_); it != creds_file.sections.end()) {
    // Merging goes key by key: a region found only in the config file survives when the
    // credentials file supplies just the keys.
    for (const auto& [k, v] : it->second) c.profile_.insert_or_assign(k, v);
  }
  // Looked up after the merge, so either file may name the services section, but the section
  // itself is taken from the config file.
  if (auto it = c.profile_.find("services"); it != c.profile_.end()) {
    if (auto s = config_file.sections.find("services " + it->second);
        s != config_file.sections.end())
      c.services_ = s->second;
  }

  c.region_ = nonblank(env.get("AWS_REGION"));
  // Each fallback runs only while the region is unset, so the environment beats the profile.
  if (!c.region_) c.region_ = nonblank(env.get("AWS_DEFAULT_REGION"));
  if (!c.region_) c.region_ = nonblank(c.profile_value("region"));
  return c;
}

Config Config::load_from_process_env() { return load(common::EnvSnapshot::capture()); }

std::optional<std::string> Config::profile_value(std::string_view key) const {
  if (const auto it = profile_.find(key); it != profile_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> Config::endpoint_override(std::string_view env_id,
                                                     std::string_view config_key) const {
  // This switch turns off every source below, whereas the profile's own switch is checked after
  // the environment variables and cannot suppress them.
  if (const auto ignore = env_.get("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS");
      ignore && common::ascii_lower(trim_ascii(*ignore)) == "true")
    return std::nullopt;
  if (const auto v = nonblank(env_.get("AWS_ENDPOINT_URL_" + std::string(env_id)))) return v;
  if (const auto v = nonblank(env_.get("AWS_ENDPOINT_URL"))) return v;
  if (const auto ignore = profile_value("ignore_configured_endpoint_urls");
      ignore && common::ascii_lower(trim_ascii(*ignore)) == "true")
    return std::nullopt;
  // The key has the "parent.child" form that parse_profile_file builds, such as
  // "dynamodb.endpoint_url".
  if (const auto it = services_.find(std::string(config_key) + ".endpoint_url");
      it != services_.end() && !trim_ascii(it->second).empty())
    return std::string(trim_ascii(it->second));
  return nonblank(profile_value("endpoint_url"));
}

}  // namespace aws
