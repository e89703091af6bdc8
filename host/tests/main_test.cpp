// Runs the larch_mcp executable as a user would and checks what it prints and how it exits.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/cli.hpp"
#include "tests/support/process.hpp"

namespace {

using ProcessRun = test_support::RunResult;

ProcessRun run(const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv{LARCH_MCP_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  return test_support::run_program(argv, env);
}

const std::string kKey(64, '1');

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
    const ProcessRun r = run(c.args, {});
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
}

TEST(Executable, StartUpChecksOfTheServingModes) {
  ProcessRun r = run({"serve"}, {{"LARCH_TENANT_SERVICE_SIGNING_KEY", kKey}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: MissingTenantId\n");
  EXPECT_EQ(r.out, "");

  r = run({}, {{"TENANT_ID", "t"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: MissingSigningKey\n");

  r = run({"stdio"}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: MissingSigningKey\n");
  EXPECT_EQ(r.out, "");

  // stdio needs no tenant id: with a key it passes its checks.
  r = run({"stdio"}, {{"LARCH_TENANT_SERVICE_SIGNING_KEY", kKey}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err, "Error: MissingSigningKey\n");
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  EXPECT_EQ(r.out, "");
}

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
       {{"LARCH_API_URL", ""}, {"TENANT_ID", ""}},
       "Error: LARCH_TENANT_SERVICE_SIGNING_KEY is required: Sign(Missing)\n"},
  };
  for (const auto& c : cases) {
    const ProcessRun r = run(c.args, c.env);
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
  }
}

TEST(Executable, KeyMaterialNeverReachesTheOutput) {
  const ProcessRun r = run({"search", "--q", "x"}, {{"LARCH_API_URL", "http://127.0.0.1:9"},
                                                    {"TENANT_ID", "t"},
                                                    {"LARCH_TENANT_SERVICE_SIGNING_KEY", kKey},
                                                    {"SPDLOG_LEVEL", "trace"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find(kKey), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find(kKey), std::string::npos);
}

}  // namespace
