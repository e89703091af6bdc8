#include "mcp/http/sse.hpp"

#include <algorithm>
#include <cstring>

namespace mcp::sse {

namespace {

// Where `c` next occurs at or after `from`, or the end of `data`. One memchr per occurrence:
// `find_first_of` tests every character against the set one call at a time, which made framing
// a 100 kB answer cost more than writing it.
std::size_t next_of(std::string_view data, std::size_t from, char c) {
  if (from >= data.size()) return data.size();
  const void* hit = std::memchr(data.data() + from, c, data.size() - from);
  return hit == nullptr ? data.size()
                        : static_cast<std::size_t>(static_cast<const char*>(hit) - data.data());
}

}  // namespace

std::string message_event(std::string message) {
  const std::string_view data = message;
  std::size_t next_cr = next_of(data, 0, '\r');
  std::size_t next_lf = next_of(data, 0, '\n');
  if (next_cr == data.size() && next_lf == data.size()) {
    // One line, as every JSON-RPC message is: framed where it lies. A tool answer can run to
    // hundreds of kilobytes, and a copy would put all of it into fresh memory again.
    message.insert(0, "event: message\ndata: ");
    message.append("\n\n");
    return message;
  }
  std::string out;
  out.reserve(data.size() + 24);
  out.append("event: message\n");
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(next_cr, next_lf);
    out.append("data: ");
    out.append(data.substr(start, end - start));
    out.push_back('\n');
    if (end == data.size()) break;
    start = end + 1;
    if (data[end] == '\r' && start < data.size() && data[start] == '\n') ++start;
    if (next_cr < start) next_cr = next_of(data, start, '\r');
    if (next_lf < start) next_lf = next_of(data, start, '\n');
  }
  out.push_back('\n');
  return out;
}

std::string retry_hint(std::chrono::milliseconds delay) {
  return "retry: " + std::to_string(delay.count()) + "\n\n";
}

}  // namespace mcp::sse
