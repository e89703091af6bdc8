#include "host/process/env_names.hpp"

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

namespace host::env_names {
namespace {

const char* const kVars[] = {"STAGE",
                             "DNS_STAGE",
                             "KESTREL_ZONE",
                             "KESTREL_TABLE",
                             "MCP_TOKENS_TABLE",
                             "THEOLOGICAL_STUDIES_MCP_TOKENS_TABLE",
                             "CASE_LAW_MCP_TOKENS_TABLE",
                             "MCP_SUBSCRIPTIONS_TABLE",
                             "THEOLOGICAL_STUDIES_SUBSCRIPTIONS_TABLE",
                             "MCP_RECONSTRUCTION_TABLE",
                             "THEOLOGICAL_STUDIES_MCP_RECONSTRUCTION_TABLE"};

void set_only(const std::map<std::string, std::string>& vars) {
  for (const char* v : kVars) ::unsetenv(v);
  for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
}

TEST(Zone, PrecedenceTrimmingAndMismatches) {
  const std::string missing = "zone missing: set STAGE or KESTREL_ZONE";
  struct Case {
    std::map<std::string, std::string> vars;
    std::expected<std::string, std::string> expected;
  } cases[] = {
      {{}, std::unexpected(missing)},
      {{{"STAGE", " dev "}}, "dev"},
      {{{"KESTREL_ZONE", "prod"}}, "prod"},
      {{{"STAGE", "prod"}, {"KESTREL_ZONE", "prod"}}, "prod"},
      {{{"STAGE", "dev"}, {"KESTREL_ZONE", "prod"}}, std::unexpected("zone mismatch")},
      {{{"STAGE", "Dev"}}, std::unexpected("zone mismatch")},
      {{{"STAGE", "staging"}}, std::unexpected("zone mismatch")},
      {{{"KESTREL_ZONE", "   "}}, std::unexpected(missing)},
      {{{"KESTREL_ZONE", "  "}, {"STAGE", "e2e"}}, "e2e"},
      {{{"DNS_STAGE", "prod"}, {"STAGE", "prod"}}, "prod"},
      {{{"DNS_STAGE", "prod"}, {"STAGE", "e2e"}}, std::unexpected("zone mismatch")},
      {{{"DNS_STAGE", "prod"}}, std::unexpected(missing)},
      {{{"DNS_STAGE", " "}, {"STAGE", "local"}}, "local"},
      {{{"DNS_STAGE", "x"}, {"STAGE", "x"}}, std::unexpected("zone mismatch")},
  };
  for (const auto& c : cases) {
    set_only(c.vars);
    EXPECT_EQ(zone(), c.expected) << ::testing::PrintToString(c.vars);
  }
  set_only({});
}

TEST(TableNames, FirstNonBlankVariableWinsTrimmed) {
  set_only({});
  EXPECT_FALSE(tokens_table_name());
  EXPECT_FALSE(subscriptions_table_name());
  EXPECT_FALSE(reconstruction_table_name());
  EXPECT_FALSE(kestrel_table_name());

  set_only({{"MCP_TOKENS_TABLE", "  "},
            {"THEOLOGICAL_STUDIES_MCP_TOKENS_TABLE", " t1 "},
            {"CASE_LAW_MCP_TOKENS_TABLE", "t2"}});
  EXPECT_EQ(tokens_table_name(), "t1");
  set_only({{"CASE_LAW_MCP_TOKENS_TABLE", "t2"}});
  EXPECT_EQ(tokens_table_name(), "t2");
  set_only({{"MCP_TOKENS_TABLE", "t0"}, {"CASE_LAW_MCP_TOKENS_TABLE", "t2"}});
  EXPECT_EQ(tokens_table_name(), "t0");

  set_only({{"THEOLOGICAL_STUDIES_SUBSCRIPTIONS_TABLE", "subs"}});
  EXPECT_EQ(subscriptions_table_name(), "subs");
  set_only(
      {{"MCP_RECONSTRUCTION_TABLE", "r1"}, {"THEOLOGICAL_STUDIES_MCP_RECONSTRUCTION_TABLE", "r2"}});
  EXPECT_EQ(reconstruction_table_name(), "r1");
  set_only({{"KESTREL_TABLE", " shared\t"}});
  EXPECT_EQ(kestrel_table_name(), "shared");
  set_only({{"KESTREL_TABLE", "bad\xFF"}});
  EXPECT_FALSE(kestrel_table_name());
  set_only({});
}

}  // namespace
}  // namespace host::env_names
