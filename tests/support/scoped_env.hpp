/*
 * Each set() records a variable's previous state before changing it, and the destructor replays
 * those records backwards. The environment is shared by the whole process.
 */
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// Sets or unsets variables for one scope and puts the old values back afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [k, v] : vars) set(k, v);
  }
  ~ScopedEnv() {
    // Newest first matters when a name is set twice: after 1, 2, 3, undoing gives 2, then 1.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void set(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    // Copied before the change, since setenv may invalidate getenv's pointer.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace test_support
