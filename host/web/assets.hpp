#pragma once

// The site's static files, compiled into the program from host/web/assets.

#include <string_view>

namespace host::assets {

struct Asset {
  std::string_view content_type;
  std::string_view bytes;
};

Asset app_css();
Asset favicon_svg();
Asset kestrel_icon_png();
Asset kestrel_logo_svg();

}  // namespace host::assets
