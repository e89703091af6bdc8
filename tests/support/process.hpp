#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// A child process with its standard output on a pipe; killed and reaped on destruction.
class ChildProcess {
 public:
  // Starts `argv[0]` (looked up on PATH) with the current environment plus `extra_env`.
  static ChildProcess start(const std::vector<std::string>& argv,
                            const std::map<std::string, std::string>& extra_env = {});
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  // The next line of standard output (without the newline), or nothing at end of output or
  // when `timeout` passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }

 private:
  ChildProcess(pid_t pid, int out_fd) : pid_(pid), out_fd_(out_fd) {}
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
};

// Result of running a program to its end.
struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Runs `argv` with exactly the environment `env` (nothing inherited) and `input` on standard
// input, and waits for it to end.
RunResult run_program(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env, const std::string& input = {});

// The repository root (where the sources of this build are).
std::string source_root();

}  // namespace test_support
