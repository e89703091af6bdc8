#pragma once

#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace test_support {

// A fixed Ed25519 seed that test servers and the sandbox share.
inline constexpr const char* kTestSeedHex =
    "4c61726368207465737420736565643a206e6f7420666f722070726f64756374";

// The sandbox backend (Node.js) on a free loopback port, serving the given tenants and
// accepting envelopes signed with the given seeds. Stopped on destruction.
class Sandbox {
 public:
  struct Options {
    std::vector<std::string> tenants{"theological-studies"};
    std::vector<std::string> seeds_hex{kTestSeedHex};
    std::string corpus;  // empty: the small committed corpus
  };
  Sandbox() : Sandbox(Options{}) {}
  explicit Sandbox(const Options& options);

  // "http://127.0.0.1:PORT"
  const std::string& base_url() const { return base_url_; }

  // Control routes: a JSON body for POST, the answer body back; throws on a non-2xx answer.
  std::string control(const std::string& method, const std::string& path,
                      const std::string& body = {}) const;
  // Clears the request log, the fault queue and the nonce memory.
  void reset() const { control("POST", "/__sandbox/reset", "{}"); }

 private:
  ChildProcess process_;
  std::string base_url_;
};

}  // namespace test_support
