/*
 * Pairs each byte array linked into the program with its content type. The assets only view those
 * arrays, which live as long as the program, so handing one out copies no file data.
 */
#include "host/web/assets.hpp"

#include <cstddef>

namespace host::assets {

namespace embedded {
// An array declared without a bound has no sizeof here, so its length comes from a separate
// constant.
extern const unsigned char kAppCss[];
extern const std::size_t kAppCssSize;
extern const unsigned char kFaviconSvg[];
extern const std::size_t kFaviconSvgSize;
extern const unsigned char kIconPng[];
extern const std::size_t kIconPngSize;
extern const unsigned char kLogoSvg[];
extern const std::size_t kLogoSvgSize;
}  // namespace embedded

namespace {

// The explicit size matters for binary data: a zero byte inside the PNG does not end the view.
std::string_view view(const unsigned char* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

}  // namespace

Asset app_css() {
  return {"text/css; charset=utf-8", view(embedded::kAppCss, embedded::kAppCssSize)};
}

Asset favicon_svg() {
  return {"image/svg+xml", view(embedded::kFaviconSvg, embedded::kFaviconSvgSize)};
}

Asset kestrel_icon_png() { return {"image/png", view(embedded::kIconPng, embedded::kIconPngSize)}; }

Asset kestrel_logo_svg() {
  return {"image/svg+xml", view(embedded::kLogoSvg, embedded::kLogoSvgSize)};
}

}  // namespace host::assets
