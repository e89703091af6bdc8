// Frames arbitrary text as one event-stream message: the framing must hold exactly one event, and
// a reader must get the text back with its line breaks as LF.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mcp/http/sse.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string normalized(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string event = mcp::sse::message_event(std::string(text));
  constexpr std::string_view kType = "event: message\n";
  check(event.starts_with(kType) && event.ends_with("\n\n"));
  // One event: the only blank line is the last one, and no CR can start a line of its own.
  check(event.find("\n\n") == event.size() - 2);
  check(event.find('\r') == std::string::npos);

  std::string_view rest(event);
  rest.remove_prefix(kType.size());
  rest.remove_suffix(1);
  std::string joined;
  bool first = true;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    check(line.starts_with("data: "));
    if (!first) joined.push_back('\n');
    joined.append(line.substr(6));
    first = false;
    rest.remove_prefix(end + 1);
  }
  check(joined == normalized(text));
  return 0;
}
