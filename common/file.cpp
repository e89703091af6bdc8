/*
 * Reads a file's bytes untranslated through a string buffer.
 */
#include "common/file.hpp"

#include <fstream>
#include <sstream>

namespace common {

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  // An empty file fails only the insertion into buf, so it still yields empty text.
  if (in.bad()) return std::nullopt;
  return buf.str();
}

}  // namespace common
