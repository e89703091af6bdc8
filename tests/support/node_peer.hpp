#pragma once

// Starts one of the Node.js stand-ins of tests/support on a free loopback port and stops it
// when the object goes away. The script prints its port on its first output line.

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "tests/support/process.hpp"

namespace test_support {

class NodePeer {
 public:
  explicit NodePeer(const std::string& script)
      : process_(test_support::ChildProcess::start(
            {"node", test_support::source_root() + "/" + script})) {
    const auto line = process_.read_line(std::chrono::seconds(30));
    port_ = line && !line->empty() ? std::stoi(*line) : 0;
    if (port_ <= 0) throw std::runtime_error("stand-in " + script + " did not report a port");
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  test_support::ChildProcess process_;
  int port_ = 0;
};

// Runs `node script` with `input` on standard input and answers its standard output.
inline std::string run_node(const std::string& script, const std::string& input) {
  const char* path = std::getenv("PATH");
  const auto r = test_support::run_program(
      {"/usr/bin/env", "node", test_support::source_root() + "/" + script},
      {{"PATH", path ? path : "/usr/bin:/bin"}}, input);
  if (r.status != 0) throw std::runtime_error("node " + script + " failed: " + r.err);
  return r.out;
}

}  // namespace test_support
