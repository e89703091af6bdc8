// Runs the larch_mcp executable as a user would and checks what it prints and how it exits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/process/cli.hpp"
#include "host/tests/broken_stdout.hpp"
#include "tests/support/process.hpp"

namespace {

using ProcessRun = test_support::RunResult;

// The path of the executable goes in front as argv[0], so args holds only what a user would type
// after it.
ProcessRun run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               const std::string& input = "") {
  std::vector<std::string> argv{LARCH_MCP_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  return test_support::run_program(argv, env, input);
}

const std::string kKey(64, '1');

// Status 2 is for a command or flag that is not known, 1 for a known flag that is absent or has a
// bad value. Both of these give the same message: --max-chain -1 is reported as missing. A
// repeated flag without a value is an error even if its first use had one.
TEST(Executable, HelpUsageErrorsAndStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"--help"}, 0, std::string(host::kHelpText), ""},
      {{"-h", "anything"}, 0, std::string(host::kHelpText), ""},
      {{"--http", "--help"}, 0, std::string(host::kHelpText), ""},
      {{"Serve"}, 2, "", "unknown command\n"},
      {{"search", "--q", "x", "--bogus"}, 2, "", "unknown command\n"},
      {{"search"}, 1, "", "missing --q\n"},
      {{"search", "--q", "x", "--max-chain", "-1"}, 1, "", "missing --max-chain\n"},
      {{"fetch"}, 1, "", "missing --isa\n"},
      {{"presign", "--object-key", "k"}, 1, "", "missing --book-id\n"},
      {{"complete", "--book-id", "b"}, 1, "", "missing --object-key\n"},
      {{"complete", "--book-id", "b", "--object-key", "k", "--size", "x"},
       1,
       "",
       "missing --size\n"},
      {{"submit", "--book-id", "a", "--book-id"}, 1, "", "missing --book-id\n"},
  };
  for (const auto& c : cases) {
    // No settings are passed, so the flag errors also show that arguments are checked before
    // variables such as LARCH_API_URL.
    const ProcessRun r = run(c.args, {});
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
}

// Help that is lost must not exit with 0, or a script would take it for printed.
TEST(Executable, HelpThatCannotBeWrittenIsAFailure) {
  using host_test::BrokenStdout;
  struct Case {
    std::vector<std::string> args;
    BrokenStdout how;
    int status;
    std::string err;
  } cases[] = {
      {{"--help"},
       BrokenStdout::Full,
       1,
       "Error: cannot write standard output: No space left on device\n"},
      {{"-h"},
       BrokenStdout::Closed,
       1,
       "Error: cannot write standard output: Bad file descriptor\n"},
      // Paths that write nothing on standard output keep their own status and message.
      {{"search"}, BrokenStdout::Full, 1, "missing --q\n"},
      {{"Serve"}, BrokenStdout::Closed, 2, "unknown command\n"},
      {{"library"}, BrokenStdout::Closed, 1, "LARCH_API_URL is required\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{LARCH_MCP_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProcessRun r = host_test::run_with_broken_stdout(argv, {}, c.how);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << name(c.how);
    EXPECT_EQ(r.err, c.err) << c.args[0] << " " << name(c.how);
  }
  std::vector<std::string> argv{LARCH_MCP_EXE, "--help"};
  const ProcessRun r = host_test::run_with_broken_stdout(argv, {}, BrokenStdout::ReaderGone);
  // The outcome depends on how SIGPIPE is handled: at its default the signal ends the process,
  // seen as 128 + 13 = 141; if it is ignored, the write fails and the usual error follows with
  // status 1.
  EXPECT_TRUE(r.status == 128 + SIGPIPE ||
              (r.status == 1 && r.err == "Error: cannot write standard output: Broken pipe\n"))
      << r.status << " " << r.err;
}

TEST(Executable, StartUpChecksOfTheServingModes) {
  // Serving needs both the tenant id and the key, with the command named or left out. These two
  // runs each lack one, and the message has to name it.
  ProcessRun r = run({"serve"}, {{"LARCH_TENANT_SERVICE_SIGNING_KEY", kKey}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: MissingTenantId\n");
  EXPECT_EQ(r.out, "");

  r = run({}, {{"TENANT_ID", "t"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: MissingSigningKey\n");

  // Neither variable is set, yet only the key is named.
  r = run({"stdio"}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: MissingSigningKey\n");
  EXPECT_EQ(r.out, "");

  // stdio needs no tenant id: with a key it passes its checks, and then a client that never
  // initializes is an error of the handshake.
  r = run({"stdio"}, {{"LARCH_TENANT_SERVICE_SIGNING_KEY", kKey}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: the client closed the connection before initializing\n");
  EXPECT_EQ(r.out, "");
}

// Four input lines carry text and one is blank, but three replies are due: the notification and
// the blank line get none. The text that is not JSON gets an error with id null, as no id could be
// read from it, and the session goes on to answer tools/list.
TEST(Executable, StdioServesUntilTheInputEndsAndWritesOnlyProtocolLines) {
  const std::string input =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
      R"("2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\nnot json\n\n"
      R"({"jsonrpc":"2.0","id":"l","method":"tools/list"})"
      "\n";
  const ProcessRun r = run(
      {"stdio"}, {{"LARCH_TENANT_SERVICE_SIGNING_KEY", kKey}, {"SPDLOG_LEVEL", "trace"}}, input);
  // End of input after a finished handshake is a normal end, unlike the early close in the test
  // above.
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_TRUE(lines[0].starts_with(R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":)"
                                   R"("2025-06-18")"))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700)"))
      << lines[1];
  EXPECT_TRUE(lines[2].starts_with(R"({"jsonrpc":"2.0","id":"l","result":{"tools":[)")) << lines[2];
  // Logging went to standard error even at its most verbose.
  EXPECT_NE(r.err.find("client initialized"), std::string::npos) << r.err;
}

// The first three rows show the order of the checks, each supplying what the one before lacked:
// the API URL, then the tenant id, then GRANARY_API_URL for presign.
TEST(Executable, OneShotEnvironmentChecks) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  } cases[] = {
      {{"library"}, {}, "LARCH_API_URL is required\n"},
      {{"library"}, {{"LARCH_API_URL", "http://127.0.0.1:9"}}, "TENANT_ID is required\n"},
      {{"presign", "--book-id", "b", "--object-key", "k"},
       {{"LARCH_API_URL", "http://127.0.0.1:9"}, {"TENANT_ID", "t"}},
       "GRANARY_API_URL is required\n"},
      {{"search", "--q", "x"},
       {{"LARCH_API_URL", ""}, {"TENANT_ID", " "}},
       "Error: LARCH_TENANT_SERVICE_SIGNING_KEY is required: Sign(Missing)\n"},
  };
  for (const auto& c : cases) {
    const ProcessRun r = run(c.args, c.env);
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
  }
}

// Trace level makes the program log as much as it can, and the search is made to fail, so log
// lines and error text are both searched for the key.
TEST(Executable, KeyMaterialNeverReachesTheOutput) {
  const ProcessRun r = run({"search", "--q", "x"}, {{"LARCH_API_URL", "http://127.0.0.1:9"},
                                                    {"TENANT_ID", "t"},
                                                    {"LARCH_TENANT_SERVICE_SIGNING_KEY", kKey},
                                                    {"SPDLOG_LEVEL", "trace"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find(kKey), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find(kKey), std::string::npos);
}

// A listening socket on a free loopback port, held for the test so that binding it fails.
class TakenPort {
 public:
  TakenPort() {
    // Close-on-exec keeps this socket out of the processes the tests start, which are meant to
    // find the port taken and not to hold it.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which lets the kernel pick a free one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The order matters: getsockname can report the chosen port only after bind has assigned it,
    // and it writes over addr, from which the port is then read.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "no loopback port";
    port_ = ntohs(addr.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

TEST(Executable, ServeEndsWithStatusOneWhenTheListenerCannotBeSetUp) {
  const TakenPort taken;
  // The announcement is logged ahead of the bind error, so it can appear although the server never
  // gets to listen.
  const std::string listening = "KESTREL MCP listening on http://" + taken.address();
  const std::map<std::string, std::string> env = {{"TENANT_ID", "t"},
                                                  {"LARCH_TENANT_SERVICE_SIGNING_KEY", kKey},
                                                  {"LARCH_MCP_HTTP_BIND", taken.address()}};
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> more_env;
    bool says_listening;
  } cases[] = {
      // The listening line is the executable's own info event: hidden unless asked for.
      {{"serve"}, {}, false},
      {{}, {{"SPDLOG_LEVEL", "larch_mcp=info"}}, true},
      {{"--http"}, {{"SPDLOG_LEVEL", "info"}}, true},
      {{"serve"}, {{"SPDLOG_LEVEL", "kestrel_integration_host=trace"}}, false},
  };
  for (const auto& c : cases) {
    auto all_env = env;
    // insert keeps a value that is already there; that is enough here, because more_env adds only
    // SPDLOG_LEVEL, which env lacks.
    all_env.insert(c.more_env.begin(), c.more_env.end());
    const ProcessRun r = run(c.args, all_env);
    const std::string what = ::testing::PrintToString(c.more_env);
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.out, "") << what;
    const auto error = r.err.find("Error: ");
    ASSERT_NE(error, std::string::npos) << what << r.err;
    EXPECT_TRUE(r.err.ends_with("Address already in use\n")) << what << r.err;
    EXPECT_EQ(r.err.find("Error: ", error + 1), std::string::npos) << r.err;
    const auto said = r.err.find(listening);
    if (c.says_listening) {
      // A missing line fails here too: find then gives npos, the largest value, which is not less
      // than error.
      EXPECT_LT(said, error) << what << r.err;
    } else {
      EXPECT_EQ(said, std::string::npos) << what << r.err;
    }
  }
}

// Runs `serve` with descriptor 3 closed, where socket activation would have put the listening
// socket; killed if it is still running after 20 seconds.
ProcessRun run_without_fd3(const std::map<std::string, std::string>& env) {
  // Standard error goes to a file named after this process, so no pipe has to be drained while
  // waiting.
  const std::string err_path = "/tmp/larch_fd3_" + std::to_string(::getpid());
  std::vector<std::string> args{LARCH_MCP_EXE, "serve"};
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  // posix_spawn wants arrays of char pointers that end in null. The pointers lead into args and
  // env_s, so both must be complete before this and stay unchanged until the spawn.
  std::vector<char*> argv_c, env_c;
  for (auto& a : args) argv_c.push_back(a.data());
  argv_c.push_back(nullptr);
  for (auto& e : env_s) env_c.push_back(e.data());
  env_c.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Comes after the opens, as the actions run in the order added, so none of them can occupy
  // descriptor 3 again.
  posix_spawn_file_actions_addclose(&fa, 3);
  ProcessRun r;
  pid_t pid = 0;
  // The child gets exactly the given variables and none from this process.
  if (::posix_spawn(&pid, argv_c[0], &fa, nullptr, argv_c.data(), env_c.data()) == 0) {
    int ws = 0;
    // waitpid returns 0 while the child runs. Each round sleeps 100 ms, so round 200 comes after
    // about 20 seconds; after the kill the loop goes on until the child is reaped.
    for (int waited = 0; ::waitpid(pid, &ws, WNOHANG) == 0; ++waited) {
      if (waited == 200) ::kill(pid, SIGKILL);
      ::usleep(100 * 1000);
    }
    // A signal shows as 128 plus its number, so a run killed for hanging gives 137 and fails the
    // check for 1.
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  }
  posix_spawn_file_actions_destroy(&fa);
  std::ifstream in(err_path);
  std::ostringstream text;
  text << in.rdbuf();
  r.err = text.str();
  ::unlink(err_path.c_str());
  return r;
}

TEST(Executable, ServeWithoutTheInheritedDescriptor) {
  const TakenPort taken;
  // LISTEN_FDS=1 promises one socket, which by the socket activation convention is descriptor 3.
  // The bind address is a taken port on purpose: falling back to it would show as "Address already
  // in use".
  const ProcessRun r = run_without_fd3({{"TENANT_ID", "t"},
                                        {"LARCH_TENANT_SERVICE_SIGNING_KEY", kKey},
                                        {"LISTEN_FDS", "1"},
                                        {"LARCH_MCP_HTTP_BIND", taken.address()},
                                        {"SPDLOG_LEVEL", "larch_mcp=info"}});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(r.err.starts_with("Error: cannot take over the inherited listener: ")) << r.err;
  // The bind address is never looked at, and nothing says it is listening.
  EXPECT_EQ(r.err.find("listening"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Address already in use"), std::string::npos) << r.err;
}

}  // namespace
