#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json/codec.hpp"

namespace test_support {

// The sandbox's fixed demo key: the seed the tests sign with and the sandbox trusts.
inline constexpr std::string_view kSandboxSeedHex =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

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

// The stand-in backend as a child process on a loopback port, stopped when this goes away.
class Sandbox {
 public:
  struct Options {
    std::vector<std::string> tenants{"acme"};
    std::string corpus;  // empty: the small committed corpus
  };

  // Starts `node sandbox/server.mjs`; fails with a description when it does not come up.
  static std::unique_ptr<Sandbox> start(const Options& options, std::string* error);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& url() const { return url_; }

  // Queues scripted answers: the JSON of one fault rule (path, method, responses).
  void queue_faults(const std::string& rule_json) const;
  // Requests logged so far, oldest first; with a path, only those for it.
  std::vector<LogEntry> log(std::string_view path = {}) const;
  void clear_log() const;
  void reset() const;

 private:
  Sandbox(pid_t pid, std::string url) : pid_(pid), url_(std::move(url)) {}
  std::string control(std::string_view method, std::string_view target,
                      const std::string& body) const;

  pid_t pid_;
  std::string url_;
};

// The full King James corpus, built once per run into the build tree; empty when the `bible`
// program is not installed (the description says why).
std::string full_corpus_path(std::string* why_not);

}  // namespace test_support
