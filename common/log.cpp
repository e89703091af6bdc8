/*
 * Keeps one process-wide set of named spdlog loggers that write to a shared standard error sink,
 * at levels decided by a filter parsed from text. A logger made on first lookup takes its level
 * from the filter in force at that moment, and installing a filter later re-levels the loggers
 * already made, so lookup and installation can come in either order. One mutex guards the filter,
 * the sink and the logger map together.
 */
#include "common/log.hpp"

#include <map>
#include <memory>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "common/env.hpp"
#include "common/text.hpp"

namespace common::log {
namespace {

std::optional<Level> parse_level(std::string_view s) {
  const std::string l = ascii_lower(trim(s));
  if (l == "trace") return Level::trace;
  if (l == "debug") return Level::debug;
  if (l == "info") return Level::info;
  if (l == "warn" || l == "warning") return Level::warn;
  if (l == "err" || l == "error") return Level::err;
  if (l == "critical") return Level::critical;
  if (l == "off") return Level::off;
  return std::nullopt;
}

struct State {
  std::mutex mutex;
  Filter filter;
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

State& state() {
  static State s;
  return s;
}

std::shared_ptr<spdlog::sinks::sink> make_sink() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  // The pattern ends its timestamp in a literal Z, which is true only because the formatter is
  // told to use UTC.
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%Y-%m-%dT%H:%M:%S.%fZ %5l %n: %v", spdlog::pattern_time_type::utc));
  return sink;
}

}  // namespace

Filter Filter::parse(std::string_view spec) {
  Filter f;
  while (!spec.empty()) {
    const auto comma = spec.find(',');
    const std::string_view piece = trim(spec.substr(0, comma));
    // The last piece needs its own case: npos + 1 wraps to 0, so substr would return the whole
    // spec again and the loop would never end.
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      if (const auto lvl = parse_level(piece)) f.default_ = *lvl;
      continue;
    }
    const std::string_view name = trim(piece.substr(0, eq));
    // The split is at the first '=', so "a=b=info" yields the level text "b=info", which is
    // unknown, and the piece is dropped.
    const auto lvl = parse_level(piece.substr(eq + 1));
    if (name.empty() || !lvl) continue;
    f.set(std::string(name), *lvl);
  }
  return f;
}

void Filter::set(std::string target, Level level) {
  for (auto& [name, lvl] : directives_) {
    if (name == target) {
      lvl = level;
      return;
    }
  }
  directives_.emplace_back(std::move(target), level);
}

Level Filter::level_for(std::string_view target) const {
  std::size_t best_len = 0;
  Level best = default_;
  bool found = false;
  for (const auto& [name, lvl] : directives_) {
    // The size test leaves room for the "::" after the name. With name "a::b", target "a::bc" has
    // only "c" at offset 4 and is not covered, while "a::b::c" is.
    const bool covers =
        target == name || (target.size() > name.size() + 1 && target.starts_with(name) &&
                           target.substr(name.size(), 2) == "::");
    // `found` lets a directive with an empty name win over the default, since its length of 0
    // never exceeds the initial `best_len`.
    if (covers && (!found || name.size() > best_len)) {
      best = lvl;
      best_len = name.size();
      found = true;
    }
  }
  return best;
}

void install(Filter filter) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.filter = std::move(filter);
  if (!s.sink) s.sink = make_sink();
  for (auto& [name, logger] : s.loggers) logger->set_level(s.filter.level_for(name));
}

void install(const std::vector<std::pair<std::string, Level>>& fixed) {
  const auto spec = env_var("SPDLOG_LEVEL");
  Filter f = Filter::parse(spec.value_or(""));
  // Set after parsing, so that these replace what the variable says for the same targets.
  for (const auto& [name, lvl] : fixed) f.set(name, lvl);
  install(std::move(f));
}

// The reference stays valid across later calls, because entries are never erased and `install`
// changes levels in place.
spdlog::logger& target(std::string_view name) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (const auto it = s.loggers.find(name); it != s.loggers.end()) return *it->second;
  if (!s.sink) s.sink = make_sink();
  auto logger = std::make_shared<spdlog::logger>(std::string(name), s.sink);
  logger->set_level(s.filter.level_for(name));
  auto& ref = *logger;
  s.loggers.emplace(std::string(name), std::move(logger));
  return ref;
}

void warn_error(std::string_view target_name, std::string_view message, std::string_view error) {
  target(target_name).warn("{} error={}", message, error);
}

}  // namespace common::log
