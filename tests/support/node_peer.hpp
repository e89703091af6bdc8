#pragma once

// Starts one of the Node.js stand-ins of tests/support as a child process and stops it when
// the object goes away. The child prints its loopback port on its first output line and ends
// when its standard input closes, so it never outlives the test process.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace larch_test {

class NodePeer {
 public:
  explicit NodePeer(const std::string& script) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string path = std::string(LARCH_SOURCE_DIR) + "/" + script;
    std::vector<char*> argv = {const_cast<char*>("node"), const_cast<char*>(path.c_str()), nullptr};
    const int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("could not start node");
    }
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
    if (port_ == 0) throw std::runtime_error("stand-in " + script + " did not report a port");
  }

  ~NodePeer() {
    ::close(stdin_);
    int status = 0;
    if (::waitpid(pid_, &status, 0) < 0) ::kill(pid_, SIGKILL);
  }

  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  int port_ = 0;
};

// Runs `node script` with `input` on standard input and answers its standard output.
inline std::string run_node(const std::string& script, const std::string& input) {
  const std::string path = std::string(LARCH_SOURCE_DIR) + "/" + script;
  char in_name[] = "/tmp/larch_node_in_XXXXXX";
  const int fd = ::mkstemp(in_name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  if (::write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    throw std::runtime_error("write failed");
  ::close(fd);
  const std::string cmd = "node '" + path + "' < '" + in_name + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("popen failed");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  ::unlink(in_name);
  if (status != 0) throw std::runtime_error("node " + script + " failed");
  return out;
}

}  // namespace larch_test
