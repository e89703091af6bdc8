#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json/codec.hpp"
#include "tests/support/sandbox.hpp"

namespace test_support {

// One request as the sandbox logged it.
struct LogEntry {
  std::uint64_t seq = 0;
  std::string method;
  std::string path;
  std::optional<std::string> query;
  std::vector<std::vector<std::string>> headers;
  std::optional<std::string> body;
  std::optional<std::uint16_t> status;
  std::string verdict;
  std::optional<std::string> reason;
  common::json::RawJson fault;

  // The first header of that name (ASCII case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;

  static constexpr auto json_fields() {
    using common::json::field;
    return std::tuple{field("seq", &LogEntry::seq),         field("method", &LogEntry::method),
                      field("path", &LogEntry::path),       field("query", &LogEntry::query),
                      field("headers", &LogEntry::headers), field("body", &LogEntry::body),
                      field("status", &LogEntry::status),   field("verdict", &LogEntry::verdict),
                      field("reason", &LogEntry::reason),   field("fault", &LogEntry::fault)};
  }
};

// Requests logged so far, oldest first; with a path, only those for it.
std::vector<LogEntry> request_log(const Sandbox& sandbox, std::string_view path = {});
void clear_log(const Sandbox& sandbox);
// Queues scripted answers: the JSON of one fault rule (path, method, responses).
void queue_faults(const Sandbox& sandbox, const std::string& rule_json);

// The full King James corpus at .cache/sandbox/corpus.json, built there when missing; empty
// when the `bible` program is not installed (the description says why).
std::string full_corpus_path(std::string* why_not);

}  // namespace test_support
