#pragma once

// Shared by the store tests: environment scoping, one runtime and one dynalite per test
// process, a raw DynamoDB client for seeding and inspecting tables, and a capture of standard
// error that is checked for leaked secrets.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aws/dynamodb.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "host/accounts/bearer_auth.hpp"
#include "host/log_targets.hpp"
#include "tests/support/node_peer.hpp"
#include "tests/support/scoped_env.hpp"

namespace test_support {

inline constexpr char kShared[] = "larch-shared";
inline constexpr char kTokens[] = "larch-tokens";
inline constexpr char kSubscriptions[] = "larch-subscriptions";
inline constexpr char kReconstruction[] = "larch-reconstruction";

// Every table and zone variable unset, so each test states its own layout.
inline void clear_table_settings(ScopedEnv& env) {
  for (const char* name :
       {"KESTREL_TABLE", "MCP_TOKENS_TABLE", "THEOLOGICAL_STUDIES_MCP_TOKENS_TABLE",
        "CASE_LAW_MCP_TOKENS_TABLE", "MCP_SUBSCRIPTIONS_TABLE",
        "THEOLOGICAL_STUDIES_SUBSCRIPTIONS_TABLE", "MCP_RECONSTRUCTION_TABLE",
        "THEOLOGICAL_STUDIES_MCP_RECONSTRUCTION_TABLE", "STAGE", "DNS_STAGE", "KESTREL_ZONE",
        "TENANT_ID"})
    env.set(name, std::nullopt);
}

// Kept until the process ends: its threads then still hold their crypto library state, which
// a runtime torn down during exit would leave behind after the library's own exit handler.
inline common::Runtime& runtime() {
  static common::Runtime* rt = new common::Runtime;
  return *rt;
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  return runtime().block_on(std::move(task));
}

// One dynalite for the whole test process, with the process environment pointing the
// standard AWS configuration at it (the stores build their clients from that, once).
inline NodePeer& dynalite() {
  static NodePeer* peer = [] {
    auto* p = new NodePeer("tests/support/dynalite.mjs");
    ::setenv("AWS_ENDPOINT_URL_DYNAMODB", p->url().c_str(), 1);
    ::setenv("AWS_REGION", "us-east-1", 1);
    ::setenv("AWS_ACCESS_KEY_ID", "AKIDLARCHTEST", 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", "larch-test-secret-key", 1);
    ::unsetenv("AWS_SESSION_TOKEN");
    ::unsetenv("AWS_PROFILE");
    ::setenv("AWS_CONFIG_FILE", "/nonexistent/aws-config", 1);
    ::setenv("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/aws-credentials", 1);
    ::setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
    return p;
  }();
  return *peer;
}

inline aws::dynamodb::Client& raw_dynamo() {
  dynalite();
  static std::shared_ptr<aws::dynamodb::Client> client = aws::dynamodb::Client::from_env();
  return *client;
}

// Secrets handed to the stores in this process: none may appear in any log line.
inline std::vector<std::string>& secrets_in_use() {
  static std::vector<std::string> secrets;
  return secrets;
}

// A token that is remembered, with its hash and token key, as text that must never be logged.
inline std::string secret_token(const std::string& token) {
  const std::string hash = host::bearer_auth::hash_secret(token);
  secrets_in_use().push_back(token);
  secrets_in_use().push_back(hash);
  secrets_in_use().push_back("sha256:" + hash);
  return token;
}

// Sends standard error to a file for one scope; `text()` reads what was written so far.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    path_ = "/tmp/larch_stderr_" + std::to_string(::getpid()) + "_" + std::to_string(++n_);
    const int fd = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    // Show what was captured, so a failing test still has its log.
    std::fputs(text().c_str(), stderr);
    ::unlink(path_.c_str());
  }
  std::string text() const {
    std::fflush(stderr);
    std::ifstream in(path_);
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
  }

 private:
  static inline int n_ = 0;
  std::string path_;
  int saved_ = -1;
};

// The store tests' fixture: warn lines of the host library enabled, standard error captured,
// and at the end no secret of the test in any captured line.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::log::Filter filter = common::log::Filter::parse("");
    filter.set(std::string(host::kLogTarget), common::log::Level::info);
    common::log::install(std::move(filter));
    clear_table_settings(env_);
    capture_.emplace();
  }
  void TearDown() override {
    const std::string log = capture_->text();
    for (const auto& secret : secrets_in_use()) {
      EXPECT_EQ(log.find(secret), std::string::npos) << "a log line holds a secret";
    }
    capture_.reset();
  }
  std::string log() const { return capture_->text(); }

  ScopedEnv env_;
  std::optional<StderrCapture> capture_;
};

}  // namespace test_support
