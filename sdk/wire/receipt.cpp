#include "sdk/wire/receipt.hpp"

#include <charconv>
#include <string>

#include "common/text.hpp"

namespace sdk::wire {

namespace {
constexpr std::string_view kIsaPrefix = "isa_v1:";
}  // namespace

std::optional<IsaRef> IsaRef::parse(std::string_view text) {
  const std::string_view trimmed = common::trim(text);
  if (!trimmed.starts_with(kIsaPrefix) || trimmed.size() == kIsaPrefix.size()) return std::nullopt;
  IsaRef out;
  out.canonical = std::string(trimmed);
  out.qid = std::string(trimmed.substr(kIsaPrefix.size()));
  return out;
}

std::expected<void, common::json::Error> read_seam_kind(const common::json::Element& e,
                                                        std::uint8_t& out) {
  using common::json::fail;
  // A number beyond 64 bits arrives as a stand-in string; it is a number all the same.
  if (const auto wide = common::json::wide_number(e); wide && common::json::is_integer_text(*wide))
    return fail("seam kind out of u8 range");
  if (e.is_int64() || e.is_uint64()) {
    const bool in_range =
        e.is_uint64() ? e.get_uint64().value_unsafe() <= 255
                      : (e.get_int64().value_unsafe() >= 0 && e.get_int64().value_unsafe() <= 255);
    if (!in_range) return fail("seam kind out of u8 range");
    out = static_cast<std::uint8_t>(e.is_uint64() ? e.get_uint64().value_unsafe()
                                                  : e.get_int64().value_unsafe());
    return {};
  }
  if (e.is_string() && !common::json::wide_number(e)) {
    const std::string_view s = e.get_string().value_unsafe();
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || value > 255)
      return fail("seam kind string is not a u8");
    out = static_cast<std::uint8_t>(value);
    return {};
  }
  return fail("expected an integer seam kind or a decimal string, found " +
              std::string(common::json::type_name(e)));
}

}  // namespace sdk::wire
