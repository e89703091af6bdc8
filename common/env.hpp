#pragma once

#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// What the environment holds for one variable: unset, set but not valid UTF-8, or a value.
struct EnvValue {
  enum class Kind { Unset, NotUnicode, Value };
  Kind kind = Kind::Unset;
  std::string value;  // the raw bytes, also kept for NotUnicode

  bool is_set() const { return kind != Kind::Unset; }
  bool has_value() const { return kind == Kind::Value; }
};

EnvValue env_raw(const char* name);

// The value when set and valid UTF-8; an empty value is returned as such.
std::optional<std::string> env_var(const char* name);

// The value trimmed, or nothing when unset, not valid UTF-8, or blank after trimming.
std::optional<std::string> env_nonblank(const char* name);

// TENANT_ID as every part of the process reads it: the value verbatim (no trimming, so blanks
// are a tenant), or nothing when unset, not valid UTF-8 or empty. An empty value is no tenant:
// taken as one it would put an empty segment into every backend path ("/v1/tenants//...").
std::optional<std::string> tenant_id_env();

// A copy of the whole process environment, keyed by name; values that are not valid UTF-8
// are left out, as if unset.
class EnvSnapshot {
 public:
  static EnvSnapshot capture();
  static EnvSnapshot from(std::map<std::string, std::string> vars) {
    return EnvSnapshot(std::move(vars));
  }

  std::optional<std::string> get(std::string_view name) const;

 private:
  explicit EnvSnapshot(std::map<std::string, std::string> vars)
      : vars_(std::make_move_iterator(vars.begin()), std::make_move_iterator(vars.end())) {}
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace common
