#pragma once

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>

namespace host::bin {

// How a mode ended: the exit status, and text for standard error (written as it stands).
struct Outcome {
  int status = 0;
  std::string stderr_text;

  static Outcome ok() { return {}; }
  // "Error: " followed by the diagnostic form of what ended the process.
  static Outcome error(const std::string& diagnostic) { return {1, "Error: " + diagnostic + "\n"}; }
};

// The error for a failed write or flush of standard output, from the errno it left.
inline Outcome stdout_failure(int err) {
  const std::string cause =
      err != 0 ? std::error_code(err, std::generic_category()).message() : "unknown cause";
  return Outcome::error("cannot write standard output: " + cause);
}

// Writes the text and flushes it at once, so that a full disk or a closed descriptor is seen
// here, while the process can still say so, and not lost in the flush at exit.
inline Outcome write_stdout(std::string_view text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) return stdout_failure(errno);
  if (std::fflush(stdout) != 0) return stdout_failure(errno);
  return Outcome::ok();
}

}  // namespace host::bin
