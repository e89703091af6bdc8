#pragma once

// The site's three pages, rendered from fixed texts and the release version.

#include <string>
#include <string_view>

namespace host::views {

enum class Page { Home, Integrate, HowItWorks };

// The description every page carries (meta description and og:description).
inline constexpr std::string_view kDescription =
    "KESTREL MCP: Mode B tenant appliance, Bearer account tokens, Cadence Lines™ search, "
    "Passage Assembly™ context.";

// One whole HTML document.
std::string page(Page which);
std::string home_html();
std::string integrate_html();
std::string how_it_works_html();

std::string header_markup();
std::string footer_markup();
std::string home_body();
std::string integrate_body();
std::string how_it_works_body();

// Text made safe for HTML text and quoted attribute values.
std::string escape_html(std::string_view text);

}  // namespace host::views
