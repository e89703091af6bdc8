#pragma once

#include <string>

namespace host::bin {

// How a mode ended: the exit status, and text for standard error (written as it stands).
struct Outcome {
  int status = 0;
  std::string stderr_text;

  static Outcome ok() { return {}; }
  // "Error: " followed by the diagnostic form of what ended the process.
  static Outcome error(const std::string& diagnostic) { return {1, "Error: " + diagnostic + "\n"}; }
};

}  // namespace host::bin
