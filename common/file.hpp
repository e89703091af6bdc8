#pragma once

#include <optional>
#include <string>

namespace common {

// The whole content of a file, or nothing when it cannot be opened or read.
std::optional<std::string> read_file(const std::string& path);

}  // namespace common
