/*
 * Maps older tool names to current ones; an unmatched name still views the caller's characters.
 */
#include "host/tools/tool_names.hpp"

namespace host {

std::string_view canonical_tool_name(std::string_view name) {
  if (name == "larch_library") return "library";
  if (name == "larch_search") return "search";
  if (name == "larch_get") return "fetch";
  return name;
}

}  // namespace host
