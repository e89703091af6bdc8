#pragma once

#include <map>
#include <string>
#include <vector>

namespace test_support {

struct ProcessRun {
  int status = -1;  // the exit status, or 128 plus the signal
  std::string out, err;
};

// Runs a program to its end with exactly the given environment, standard input from /dev/null,
// and returns what it wrote on standard output and standard error.
ProcessRun run_process(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env);

}  // namespace test_support
