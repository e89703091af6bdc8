#include "host/process/cli.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace host {
namespace {

using namespace command;
using namespace oneshot_cmd;

struct Case {
  std::vector<std::string> args;
  Command expected;
};

class ParseTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("LISTEN_FDS"); }
  void TearDown() override { ::unsetenv("LISTEN_FDS"); }
};

TEST_F(ParseTest, CommandWordsHelpAndHttpFlag) {
  const Case cases[] = {
      {{}, Serve{false}},
      {{"--http"}, Serve{false}},
      {{"serve"}, Serve{false}},
      {{"serve", "--http"}, Serve{false}},
      {{"serve", "--help"}, Serve{false}},
      {{"serve", "extra", "args"}, Serve{false}},
      {{"stdio"}, Stdio{}},
      {{"--http", "stdio"}, Stdio{}},
      {{"stdio", "--http"}, Stdio{}},
      {{"library", "--whatever"}, OneShot{Library{}}},
      {{"--help"}, Help{}},
      {{"-h", "serve"}, Help{}},
      {{"--http", "--help"}, Help{}},
      {{"--help", "--http"}, Help{}},
      {{"--http", "-h"}, Help{}},
      {{"Serve"}, UnknownCommand{}},
      {{"STDIO"}, UnknownCommand{}},
      {{"--q", "x"}, UnknownCommand{}},
      {{""}, UnknownCommand{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.args), c.expected) << ::testing::PrintToString(c.args);
  }
}

TEST_F(ParseTest, SearchOptions) {
  const Case cases[] = {
      {{"search"}, MissingOption{"--q"}},
      {{"search", "--q"}, MissingOption{"--q"}},
      {{"search", "--q", "grace"}, OneShot{Search{"grace", false, std::nullopt}}},
      {{"search", "--q", ""}, OneShot{Search{"", false, std::nullopt}}},
      {{"search", "--q", "a", "--q", "b"}, OneShot{Search{"b", false, std::nullopt}}},
      {{"search", "--q", "a", "--q"}, MissingOption{"--q"}},
      {{"search", "--q", "--all-results"}, OneShot{Search{"--all-results", false, std::nullopt}}},
      {{"search", "--all-results", "--q", "x"}, OneShot{Search{"x", true, std::nullopt}}},
      {{"search", "--q", "x", "--max-chain", "4"}, OneShot{Search{"x", false, 4u}}},
      {{"search", "--q", "x", "--max-chain", "+4"}, OneShot{Search{"x", false, 4u}}},
      {{"search", "--q", "x", "--max-chain", "4294967295"},
       OneShot{Search{"x", false, 4294967295u}}},
      {{"search", "--q", "x", "--max-chain", "4294967296"}, MissingOption{"--max-chain"}},
      {{"search", "--q", "x", "--max-chain", "-1"}, MissingOption{"--max-chain"}},
      {{"search", "--q", "x", "--max-chain", "two"}, MissingOption{"--max-chain"}},
      {{"search", "--q", "x", "--max-chain"}, MissingOption{"--max-chain"}},
      {{"search", "--max-chain", "x", "--q", "y"}, MissingOption{"--max-chain"}},
      {{"search", "--q", "x", "--isa", "y"}, UnknownCommand{}},
      {{"search", "--q", "x", "stray"}, UnknownCommand{}},
      {{"search", "--q", "--http", "grace"}, OneShot{Search{"grace", false, std::nullopt}}},
      {{"search", "--http", "--q", "grace", "--http"},
       OneShot{Search{"grace", false, std::nullopt}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.args), c.expected) << ::testing::PrintToString(c.args);
  }
}

TEST_F(ParseTest, FetchAndDepositOptions) {
  const Case cases[] = {
      {{"fetch"}, MissingOption{"--isa"}},
      {{"fetch", "--isa"}, MissingOption{"--isa"}},
      {{"fetch", "--isa", "i1"}, OneShot{Fetch{"i1"}}},
      {{"fetch", "--isa", "i1", "--isa"}, MissingOption{"--isa"}},
      {{"fetch", "--isa", "i1", "i2"}, UnknownCommand{}},
      {{"presign", "--object-key", "k"}, MissingOption{"--book-id"}},
      {{"presign", "--book-id", "b"}, MissingOption{"--object-key"}},
      {{"presign"}, MissingOption{"--book-id"}},
      {{"presign", "--book-id", "b", "--object-key", "k"},
       OneShot{Presign{"b", "k", std::nullopt}}},
      {{"presign", "--book-id", "b", "--object-key", "k", "--size", "18446744073709551615"},
       OneShot{Presign{"b", "k", 18446744073709551615ull}}},
      {{"presign", "--book-id", "b", "--object-key", "k", "--size", "big"},
       MissingOption{"--size"}},
      {{"presign", "--book-id", "b", "--object-key", "k", "--size"}, MissingOption{"--size"}},
      {{"presign", "--book-id", "b", "--object-key", "k", "--book-id"}, MissingOption{"--book-id"}},
      {{"presign", "--book-id", "b", "--object-key", "k", "--object-key"},
       MissingOption{"--object-key"}},
      {{"presign", "--book-id", "b", "--object-key", "k", "--force"}, UnknownCommand{}},
      {{"complete", "--book-id", "b", "--object-key", "k", "--size", "9"},
       OneShot{Complete{"b", "k"}}},
      {{"complete", "--book-id", "b", "--object-key", "k", "--size", "-9"},
       MissingOption{"--size"}},
      {{"complete", "--object-key", "k"}, MissingOption{"--book-id"}},
      {{"submit"}, MissingOption{"--book-id"}},
      {{"submit", "--book-id", "a", "--book-id", "b"}, OneShot{Submit{{"a", "b"}}}},
      {{"submit", "--book-id", "a", "--book-id"}, MissingOption{"--book-id"}},
      {{"submit", "--book-id", ""}, OneShot{Submit{{""}}}},
      {{"submit", "--book-id", "a", "b"}, UnknownCommand{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.args), c.expected) << ::testing::PrintToString(c.args);
  }
}

TEST_F(ParseTest, ListenFdsSelectsTheInheritedSocket) {
  struct FdsCase {
    const char* value;  // nullptr: unset
    bool inherited;
  } cases[] = {{nullptr, false}, {"", false},   {"0", false}, {"1", true},   {"3", true},
               {"+2", true},     {" 1", false}, {"x", false}, {"-1", false}, {"4294967296", false}};
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("LISTEN_FDS", c.value, 1);
    } else {
      ::unsetenv("LISTEN_FDS");
    }
    EXPECT_EQ(parse({}), Command{Serve{c.inherited}}) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(parse({"serve"}), Command{Serve{c.inherited}});
    EXPECT_EQ(parse({"stdio"}), Command{Stdio{}});
  }
}

TEST(BackendEnv, FirstMissingVariableIsReported) {
  ::unsetenv("LARCH_API_URL");
  ::unsetenv("GRANARY_API_URL");
  ::unsetenv("TENANT_ID");
  EXPECT_EQ(larch_env().error(), "LARCH_API_URL is required");
  EXPECT_EQ(granary_env().error(), "GRANARY_API_URL is required");
  ::setenv("LARCH_API_URL", "http://l", 1);
  EXPECT_EQ(larch_env().error(), "TENANT_ID is required");
  EXPECT_EQ(granary_env().error(), "GRANARY_API_URL is required");
  // An empty tenant is no tenant (there is no default here); an empty address stands as given.
  ::setenv("TENANT_ID", "", 1);
  EXPECT_EQ(larch_env().error(), "TENANT_ID is required");
  ::setenv("GRANARY_API_URL", "", 1);
  EXPECT_EQ(granary_env().error(), "TENANT_ID is required");
  ::setenv("TENANT_ID", " ", 1);
  EXPECT_EQ(*larch_env(), (std::pair<std::string, std::string>{"http://l", " "}));
  EXPECT_EQ(*granary_env(), (std::pair<std::string, std::string>{"", " "}));
  ::unsetenv("LARCH_API_URL");
  ::unsetenv("GRANARY_API_URL");
  ::unsetenv("TENANT_ID");
}

}  // namespace
}  // namespace host
