#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

namespace common::log {

using Level = spdlog::level::level_enum;

// A log filter: a default level plus `target=level` directives. A directive for `a::b` covers
// `a::b` and every module path beneath it (`a::b::c`); the longest matching directive wins.
class Filter {
 public:
  // Reads directives in the SPDLOG_LEVEL syntax: comma-separated `level` (the default for every
  // target) or `target=level`. Invalid pieces are skipped; with no valid directive at all the
  // default is the error level for every target.
  static Filter parse(std::string_view spec);

  // Sets the directive for exactly `target`, replacing any directive already there for it.
  void set(std::string target, Level level);

  Level level_for(std::string_view target) const;
  Level default_level() const { return default_; }

 private:
  Level default_ = Level::err;
  std::vector<std::pair<std::string, Level>> directives_;
};

// Installs logging on standard error with the filter taken from SPDLOG_LEVEL plus the fixed
// directives given (each replacing the variable's directive for exactly that target).
void install(const std::vector<std::pair<std::string, Level>>& fixed);

// Installs logging with a ready filter (tests use this).
void install(Filter filter);

// The logger for one target (a module path such as "kestrel_integration_host::token_store").
// Loggers are made on first use with the level the filter gives their target.
spdlog::logger& target(std::string_view name);

// Logs `message` with one `error` field, the form every store and backend failure takes.
void warn_error(std::string_view target_name, std::string_view message, std::string_view error);

}  // namespace common::log
