// Arguments are split at NUL bytes; parsing must always give one command and never crash.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "host/process/cli.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  std::string::size_type start = 0;
  while (start <= bytes.size()) {
    const auto nul = bytes.find('\0', start);
    args.push_back(bytes.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  const host::Command c = host::parse(args);
  if (const auto* m = std::get_if<host::command::MissingOption>(&c); m && m->option.empty())
    std::abort();
  // The same bytes double as a log filter directive list.
  (void)common::log::Filter::parse(bytes).level_for("kestrel_integration_host::x");
  return 0;
}
