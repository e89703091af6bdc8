/*
 * Runs other programs for the tests in two ways. A ChildProcess stays alive beside the test, which
 * reads its output line by line through a pipe until the object's destructor ends it. run_program
 * instead waits for the program to finish and exchanges input and output through files in a
 * temporary directory. Both build their argument and environment arrays with c_strings.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace test_support {
namespace {

// The pointers borrow the strings' own storage, so `v` must outlive the result and stay unchanged.
// The closing null marks the end of the array for exec and spawn.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string source_root() { return LARCH_SOURCE_ROOT; }

ChildProcess ChildProcess::start(const std::vector<std::string>& argv,
                                 const std::map<std::string, std::string>& extra_env) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the started program; the copy that dup2 places on
  // descriptor 1 does not carry the flag and survives.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> args = argv;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    // Inherited entries that `extra_env` redefines are left out, so no name appears twice with two
    // values.
    if (extra_env.count(entry.substr(0, eq)) == 0) env.push_back(entry);
  }
  for (const auto& [k, v] : extra_env) env.push_back(k + "=" + v);
  auto argv_c = c_strings(args);
  auto env_c = c_strings(env);

  // fork/exec rather than posix_spawn: the child must die with the test process even when
  // that one aborts, or a leftover server would keep the test's output pipes open.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would ever come; a changed
    // parent pid reveals that case.
    if (getppid() != parent) _exit(127);
    dup2(fds[1], 1);
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    execvpe(argv_c[0], argv_c.data(), env_c.data());
    _exit(127);
  }
  // With the write end still open here, reading would never reach end of output after the child
  // exits.
  close(fds[1]);
  return ChildProcess(pid, fds[0]);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), out_fd_(other.out_fd_), buffer_(std::move(other.buffer_)) {
  // Cleared so that the moved-from object's destructor neither signals the child nor closes the
  // pipe.
  other.pid_ = -1;
  other.out_fd_ = -1;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // One read can bring several lines: after `a\nb\n`, this call returns `a` and the next takes
    // `b` from the buffer without polling.
    if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    // Recomputed on each pass, so partial lines and interrupted polls do not extend the total
    // wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

RunResult run_program(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env, const std::string& input) {
  static int counter = 0;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("larch_run_" + std::to_string(getpid()) + "_" + std::to_string(++counter));
  std::filesystem::create_directories(dir);
  const auto in_path = dir / "in", out_path = dir / "out", err_path = dir / "err";
  // The temporary stream is destroyed at the end of this statement, which flushes the file before
  // the child opens it.
  std::ofstream(in_path, std::ios::binary) << input;

  std::vector<std::string> args = argv;
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  auto argv_c = c_strings(args);
  auto env_c = c_strings(env_s);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  RunResult r;
  // posix_spawn does not search PATH, so `argv[0]` must be a path. If it fails, the status stays
  // -1.
  if (posix_spawn(&pid, argv_c[0], &fa, nullptr, argv_c.data(), env_c.data()) == 0) {
    int ws = 0;
    waitpid(pid, &ws, 0);
    // A program killed by SIGKILL, signal 9, yields 137.
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  std::filesystem::remove_all(dir);
  return r;
}

}  // namespace test_support
