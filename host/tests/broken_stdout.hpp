// Runs the executable with a standard output that refuses what is written to it.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace host_test {

// Three ways for output to be lost, each failing differently: a device error, a bad descriptor,
// and a broken pipe, which by default kills the writer with SIGPIPE.
enum class BrokenStdout {
  Full,        // /dev/full: every write fails with ENOSPC
  Closed,      // descriptor 1 not open at all
  ReaderGone,  // a pipe whose read end is already closed
};

inline const char* name(BrokenStdout how) {
  switch (how) {
    case BrokenStdout::Full:
      return "/dev/full";
    case BrokenStdout::Closed:
      return "closed";
    case BrokenStdout::ReaderGone:
      return "pipe without reader";
  }
  return "";
}

// Runs `argv` with exactly `env` and standard input at /dev/null; `out` of the result is empty.
inline test_support::RunResult run_with_broken_stdout(const std::vector<std::string>& argv,
                                                      const std::map<std::string, std::string>& env,
                                                      BrokenStdout how) {
  // Together with the process id, the counter gives each run its own file for standard error.
  static int counter = 0;
  const auto err_path =
      std::filesystem::temp_directory_path() /
      ("larch_broken_stdout_" + std::to_string(::getpid()) + "_" + std::to_string(++counter));
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> argv_c, env_c;
  // The pointers refer to strings in argv and env_s. Both lists must be complete by now, since
  // growing env_s later could move its strings.
  for (const auto& a : argv) argv_c.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : env_s) env_c.push_back(const_cast<char*>(e.c_str()));
  argv_c.push_back(nullptr);
  env_c.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  int pipe_fds[2] = {-1, -1};
  switch (how) {
    case BrokenStdout::Full:
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/full", O_WRONLY, 0);
      break;
    case BrokenStdout::Closed:
      posix_spawn_file_actions_addclose(&fa, 1);
      break;
    case BrokenStdout::ReaderGone:
      // The read end is closed before the child starts, so its first write already finds no
      // reader. With O_CLOEXEC the original descriptor does not survive into the program; the copy
      // that dup2 makes as descriptor 1 does.
      if (::pipe2(pipe_fds, O_CLOEXEC) == 0) {
        ::close(pipe_fds[0]);
        posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 1);
      }
      break;
  }
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  test_support::RunResult r;
  pid_t pid = 0;
  // No search through PATH takes place: argv[0] must be a usable path.
  if (posix_spawn(&pid, argv_c[0], &fa, nullptr, argv_c.data(), env_c.data()) == 0) {
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    // A normal exit keeps its code; death by signal becomes 128 plus its number, so SIGPIPE, 13,
    // shows as 141.
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  } else if (pipe_fds[1] >= 0) {
    ::close(pipe_fds[1]);
  }
  posix_spawn_file_actions_destroy(&fa);
  // Read after the wait, when the child has finished writing.
  std::stringstream err;
  err << std::ifstream(err_path, std::ios::binary).rdbuf();
  r.err = err.str();
  std::filesystem::remove(err_path);
  return r;
}

}  // namespace host_test
