/*
 * Checks the exact text of the event-stream frames the transport writes, a `message` event around
 * a payload and a reconnection hint, by comparing whole strings.
 */
#include "mcp/http/sse.hpp"

#include <string>

#include <gtest/gtest.h>

namespace mcp::sse {
namespace {

// LF, CR and CRLF each end one line, and only the order CR LF counts as a pair: "a\r\r\nb" has an
// empty line in its middle, while "\n\r" is two breaks and so three data lines. A bare newline let
// through would end the event early or let payload text such as "id: 7" pass as a field.
TEST(Sse, MessageEventsKeepEveryLineInsideOneEvent) {
  struct Case {
    std::string data, event;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{}})",
       "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n"},
      {"", "event: message\ndata: \n\n"},
      {"a\nb", "event: message\ndata: a\ndata: b\n\n"},
      {"a\r\nb", "event: message\ndata: a\ndata: b\n\n"},
      {"a\rb", "event: message\ndata: a\ndata: b\n\n"},
      {"a\n\nb", "event: message\ndata: a\ndata: \ndata: b\n\n"},
      {"a\r\r\nb", "event: message\ndata: a\ndata: \ndata: b\n\n"},
      {"a\n", "event: message\ndata: a\ndata: \n\n"},
      {"\n", "event: message\ndata: \ndata: \n\n"},
      {"id: 7\n\nevent: x", "event: message\ndata: id: 7\ndata: \ndata: event: x\n\n"},
      {"a\r", "event: message\ndata: a\ndata: \n\n"},
      {"\r\n", "event: message\ndata: \ndata: \n\n"},
      {"\n\r", "event: message\ndata: \ndata: \ndata: \n\n"},
      {"x\ny\rz\r\nw\n\rv",
       "event: message\ndata: x\ndata: y\ndata: z\ndata: w\ndata: \ndata: v\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_event(c.data), c.event) << c.data;
}

TEST(Sse, RetryHintNamesMilliseconds) {
  EXPECT_EQ(retry_hint(std::chrono::seconds(3)), "retry: 3000\n\n");
  EXPECT_EQ(retry_hint(std::chrono::milliseconds(250)), "retry: 250\n\n");
}

}  // namespace
}  // namespace mcp::sse
