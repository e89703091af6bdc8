#include "host/web/release.hpp"

#include "common/text.hpp"
#include "host/web/version_file.hpp"

namespace host::release {

std::string_view version() {
  // A function-local static is initialised once, also under concurrent first calls.
  static const std::string trimmed(common::trim(kVersionFile));
  return trimmed;
}

std::string badge_text() { return "Beta " + std::string(version()); }

}  // namespace host::release
