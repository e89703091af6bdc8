/*
 * Checks how parse_url takes URLs apart, what it refuses, and that to_string leaves out the query.
 */
#include <gtest/gtest.h>

#include "http/client/url.hpp"

namespace http {
namespace {

TEST(Url, ParsesAndRefuses) {
  const auto u = parse_url("http://127.0.0.1:8000");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->authority(), "127.0.0.1:8000");
  EXPECT_EQ(u->to_string(), "http://127.0.0.1:8000/");
  const auto v6 = parse_url("HTTPS://[fd00:ec2::23]/creds?x=1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "fd00:ec2::23");
  EXPECT_EQ(v6->path, "/creds");
  EXPECT_EQ(v6->query, "x=1");
  EXPECT_EQ(u->query, std::nullopt);
  const auto bare_query = parse_url("http://h?a=b#frag");
  ASSERT_TRUE(bare_query);
  EXPECT_EQ(bare_query->path, "/");
  EXPECT_EQ(bare_query->query, "a=b");
  EXPECT_EQ(v6->to_string(), "https://[fd00:ec2::23]/creds");
  for (const char* bad : {"ftp://x", "http://", "http://:80", "http://h:0", "http://h:70000",
                          "http://user@h", "h:80", "http://[::1"}) {
    EXPECT_FALSE(parse_url(bad)) << bad;
  }
}

}  // namespace
}  // namespace http
