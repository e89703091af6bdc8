#pragma once

#include <string>
#include <string_view>

namespace host::release {

// The release version from the repository's VERSION file, trimmed; computed once per process.
std::string_view version();

// The text of the site's release badge: "Beta " and the version.
std::string badge_text();

}  // namespace host::release
