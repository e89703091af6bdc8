#pragma once

// Declarative record codec: a record lists its fields once, and that one table drives both
// decoding (lenient: unknown keys skipped, missing keys defaulted; strict on duplicates, types
// and ranges) and encoding (keys in declared order, with per-field omission and null rules).
//
//   struct Stages {
//     std::uint64_t scanned = 0;
//     std::optional<std::uint64_t> ms;
//     static constexpr auto json_fields() {
//       return std::tuple{field("scanned", &Stages::scanned),
//                         field("ms", &Stages::ms).omit_if_absent()};
//     }
//   };

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/shared.hpp"

namespace common::json {

// Arbitrary JSON carried through unchanged, kept as its minified text. Empty text stands for
// null both ways, so a default value and a JSON null are the same value.
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

template <class T, class Enable = void>
struct Codec;

template <class R, class M>
struct Field {
  using Record = R;
  using Member = M;
  using Reader = std::expected<void, Error> (*)(const Element&, M&);
  using WriterFn = void (*)(Writer&, const M&);
  using Predicate = bool (*)(const M&);

  std::string_view name;
  M R::*member;
  bool required = false;
  bool null_as_default = false;
  Predicate omit = nullptr;
  Reader reader = nullptr;
  WriterFn writer = nullptr;

  // Missing key is a decode error.
  constexpr Field mandatory() const {
    Field f = *this;
    f.required = true;
    return f;
  }
  // JSON null reads as the member's default (for example empty text).
  constexpr Field null_reads_default() const {
    Field f = *this;
    f.null_as_default = true;
    return f;
  }
  // The key is left out when the predicate holds for the value.
  constexpr Field omit_when(Predicate p) const {
    Field f = *this;
    f.omit = p;
    return f;
  }
  constexpr Field omit_if_absent() const requires requires(const M& m) { m.has_value(); }
  {
    return omit_when([](const M& m) { return !m.has_value(); });
  }
  constexpr Field read_with(Reader r) const {
    Field f = *this;
    f.reader = r;
    return f;
  }
  constexpr Field write_with(WriterFn w) const {
    Field f = *this;
    f.writer = w;
    return f;
  }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member) {
  return Field<R, M>{name, member};
}

template <class T>
concept JsonRecord = requires {
  T::json_fields();
};

// ---- decoding and encoding entry points -------------------------------------------------------

template <class T>
std::expected<T, Error> decode_element(const Element& e) {
  T out{};
  if (auto r = Codec<T>::decode(e, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// Parses and decodes one value of type T.
template <class T>
std::expected<T, Error> decode(std::string_view text) {
  auto root = parse_transient(text);
  if (!root) return std::unexpected(std::move(root.error()));
  return decode_element<T>(*root);
}

template <class T>
void write(Writer& w, const T& value) {
  Codec<T>::encode(w, value);
}

// `reserve` is a guess of the output size; a good one saves copies of large documents.
template <class T>
std::string encode(const T& value, Style style = Style::Compact, std::size_t reserve = 0) {
  Writer w(style);
  if (reserve != 0) w.reserve(reserve);
  Codec<T>::encode(w, value);
  return w.take();
}

// ---- scalar codecs ----------------------------------------------------------------------------

template <>
struct Codec<std::string> {
  static std::expected<void, Error> decode(const Element& e, std::string& out) {
    auto s = read_string(e);
    if (!s) return std::unexpected(std::move(s.error()));
    // A fresh string built to size is cheaper than assign's general replace path.
    out = std::string(*s);
    return {};
  }
  static void encode(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<bool> {
  static std::expected<void, Error> decode(const Element& e, bool& out) {
    auto b = read_bool(e);
    if (!b) return std::unexpected(std::move(b.error()));
    out = *b;
    return {};
  }
  static void encode(Writer& w, bool v) { w.boolean(v); }
};

template <class T>
constexpr std::string_view integer_type_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  return "integer";
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::expected<void, Error> decode(const Element& e, T& out) {
    if constexpr (std::is_unsigned_v<T>) {
      auto v = read_unsigned(e, std::numeric_limits<T>::max(), integer_type_name<T>());
      if (!v) return std::unexpected(std::move(v.error()));
      out = static_cast<T>(*v);
    } else {
      auto v = read_signed(e, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                           integer_type_name<T>());
      if (!v) return std::unexpected(std::move(v.error()));
      out = static_cast<T>(*v);
    }
    return {};
  }
  static void encode(Writer& w, T v) { w.integer(v); }
};

template <>
struct Codec<float> {
  static std::expected<void, Error> decode(const Element& e, float& out) {
    auto d = read_number(e);
    if (!d) return std::unexpected(std::move(d.error()));
    // Beyond the float range reads as the largest float, as beyond the double range does.
    constexpr double kMax = std::numeric_limits<float>::max();
    if (*d > kMax || *d < -kMax) [[unlikely]] {
      out = *d > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
      return {};
    }
    out = static_cast<float>(*d);
    return {};
  }
  static void encode(Writer& w, float v) { w.f32(v); }
};

template <>
struct Codec<double> {
  static std::expected<void, Error> decode(const Element& e, double& out) {
    auto d = read_number(e);
    if (!d) return std::unexpected(std::move(d.error()));
    out = *d;
    return {};
  }
  static void encode(Writer& w, double v) { w.f64(v); }
};

template <>
struct Codec<RawJson> {
  static std::expected<void, Error> decode(const Element& e, RawJson& out) {
    if (e.is_null()) {
      out.text.clear();
      return {};
    }
    out.text = minified(e);
    return {};
  }
  static void encode(Writer& w, const RawJson& v) {
    if (v.text.empty()) {
      w.null();
    } else {
      w.raw(v.text);
    }
  }
};

// ---- enumerations -----------------------------------------------------------------------------

// An enumeration is written as one of a fixed list of texts. It opts in with a function found by
// argument-dependent lookup that lists every value with its text:
//
//   constexpr auto json_enum_texts(Color) {
//     return std::array{std::pair{Color::Red, std::string_view("red")}, ...};
//   }
template <class E>
concept JsonEnum = std::is_enum_v<E> && requires(E e) {
  json_enum_texts(e);
};

template <JsonEnum E>
constexpr std::string_view enum_text(E value) {
  for (const auto& [v, text] : json_enum_texts(E{})) {
    if (v == value) return text;
  }
  return {};
}

template <JsonEnum E>
struct Codec<E> {
  static std::expected<void, Error> decode(const Element& e, E& out) {
    auto s = read_string(e);
    if (!s) return std::unexpected(std::move(s.error()));
    std::string expected;
    for (const auto& [v, text] : json_enum_texts(E{})) {
      if (text == *s) {
        out = v;
        return {};
      }
      expected += expected.empty() ? "`" : ", `";
      expected.append(text);
      expected += '`';
    }
    return fail("unknown value `" + std::string(*s) + "`, expected one of " + expected);
  }
  static void encode(Writer& w, E v) { w.string(enum_text(v)); }
};

// ---- containers -------------------------------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  static std::expected<void, Error> decode(const Element& e, std::optional<T>& out) {
    if (e.is_null()) {
      out.reset();
      return {};
    }
    if (auto r = Codec<T>::decode(e, out.emplace()); !r) {
      out.reset();
      return r;
    }
    return {};
  }
  static void encode(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::encode(w, *v);
    } else {
      w.null();
    }
  }
};

template <class T>
struct Codec<Shared<T>> {
  static std::expected<void, Error> decode(const Element& e, Shared<T>& out) {
    T v{};
    if (auto r = Codec<T>::decode(e, v); !r) return r;
    out = Shared<T>(std::move(v));
    return {};
  }
  static void encode(Writer& w, const Shared<T>& v) {
    if constexpr (JsonRecord<T>) {
      if (w.rewrite(&*v, &Codec<T>::kFields)) return;
    }
    Codec<T>::encode(w, *v);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::expected<void, Error> decode(const Element& e, std::vector<T>& out) {
    Array arr;
    if (e.get_array().get(arr) != simdjson::SUCCESS)
      return fail("expected array, found " + std::string(type_name(e)));
    out.clear();
    out.reserve(arr.size());
    std::size_t i = 0;
    // Items are decoded where they will stay: records such as receipts are large to move.
    for (const Element item : arr) {
      if (auto r = Codec<T>::decode(item, out.emplace_back()); !r) {
        out.clear();
        r.error().in_index(i);
        return r;
      }
      ++i;
    }
    return {};
  }
  static void encode(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& item : v) Codec<T>::encode(w, item);
    w.end_array();
  }
};

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static std::expected<void, Error> decode(const Element& e, std::array<T, N>& out) {
    Array arr;
    if (e.get_array().get(arr) != simdjson::SUCCESS)
      return fail("expected array, found " + std::string(type_name(e)));
    if (arr.size() != N) {
      return fail("expected an array of exactly " + std::to_string(N) + " items, found " +
                  std::to_string(arr.size()));
    }
    std::size_t i = 0;
    for (const Element item : arr) {
      if (auto r = Codec<T>::decode(item, out[i]); !r) {
        r.error().in_index(i);
        return r;
      }
      ++i;
    }
    return {};
  }
  static void encode(Writer& w, const std::array<T, N>& v) {
    w.begin_array();
    for (const auto& item : v) Codec<T>::encode(w, item);
    w.end_array();
  }
};

// ---- records ----------------------------------------------------------------------------------

namespace detail {

template <class F>
std::expected<void, Error> decode_field(const F& f, const Element& value, typename F::Record& out) {
  auto& member = out.*(f.member);
  if (f.null_as_default && value.is_null()) {
    member = typename F::Member{};
    return {};
  }
  if (f.reader) return f.reader(value, member);
  return Codec<typename F::Member>::decode(value, member);
}

template <class F>
void encode_field(const F& f, Writer& w, const typename F::Record& in) {
  const auto& member = in.*(f.member);
  if (f.omit && f.omit(member)) return;
  w.plain_key(f.name);
  if (f.writer) {
    f.writer(w, member);
  } else {
    Codec<typename F::Member>::encode(w, member);
  }
}

}  // namespace detail

template <JsonRecord R>
struct Codec<R> {
  static constexpr auto kFields = R::json_fields();
  static constexpr std::size_t kCount = std::tuple_size_v<std::decay_t<decltype(kFields)>>;
  using Decoder = std::expected<void, Error> (*)(const Element&, R&);

  template <std::size_t I>
  static std::expected<void, Error> decode_nth(const Element& value, R& out) {
    return detail::decode_field(std::get<I>(kFields), value, out);
  }
  static constexpr auto kNames = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, kCount>{std::get<I>(kFields).name...};
  }
  (std::make_index_sequence<kCount>{});
  static constexpr auto kDecoders = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Decoder, kCount>{&decode_nth<I>...};
  }
  (std::make_index_sequence<kCount>{});
  static_assert(std::ranges::all_of(kNames, is_plain_key),
                "field names are written without escaping");
  static constexpr auto kRequired = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<bool, kCount>{std::get<I>(kFields).required...};
  }
  (std::make_index_sequence<kCount>{});

  // Keys are short, and this compare stays inline where a library memcmp call would not.
  [[gnu::always_inline]] static bool same_key(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const char* p = a.data();
    const char* q = b.data();
    if (n < 8) {
      for (std::size_t i = 0; i < n; ++i)
        if (p[i] != q[i]) return false;
      return true;
    }
    const auto word = [](const char* at) {
      std::uint64_t w;
      std::memcpy(&w, at, 8);
      return w;
    };
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (word(p + i) != word(q + i)) return false;
    return word(p + n - 8) == word(q + n - 8);
  }

  using Seen = std::array<bool, kCount>;

  // Takes the member at `it` as field I when its key is that field's name. Returns false when
  // the in-order pass must stop: at the end of the object, or on an error, left in `failure`.
  template <std::size_t I>
  static bool take_in_order(Object::iterator& it, const Object::iterator& end, R& out, Seen& seen,
                            std::expected<void, Error>& failure) {
    if (it == end) return false;
    const std::string_view key = it.key();
    if (!same_key(kNames[I], key)) return true;  // absent, or out of order: left for later
    seen[I] = true;
    if (auto result = decode_nth<I>(it.value(), out); !result) {
      result.error().in_key(key);
      failure = std::move(result);
      return false;
    }
    ++it;
    return true;
  }

  static std::expected<void, Error> decode(const Element& e, R& out) {
    Object obj;
    if (e.get_object().get(obj) != simdjson::SUCCESS)
      return fail("expected object, found " + std::string(type_name(e)));
    Seen seen{};
    auto it = obj.begin();
    const auto end = obj.end();
    // Writers usually emit keys in the declared order, so the fields are first taken in that
    // order, each tried once, with their decoders inline.
    std::expected<void, Error> failure;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (take_in_order<I>(it, end, out, seen, failure) && ...);
    }
    (std::make_index_sequence<kCount>{});
    if (!failure) return failure;
    // Whatever is left (unknown keys, keys out of order, duplicates) is looked up by name; the
    // field after the last match is tried first.
    std::size_t next = 0;
    for (; it != end; ++it) {
      const std::string_view key = it.key();
      std::size_t index = kCount;
      if (next < kCount && same_key(kNames[next], key)) {
        index = next;
      } else {
        for (std::size_t i = 0; i < kCount; ++i) {
          if (same_key(kNames[i], key)) {
            index = i;
            break;
          }
        }
      }
      if (index == kCount) continue;  // unknown keys are skipped whatever their value
      if (seen[index]) return fail("duplicate key `" + std::string(key) + "`");
      seen[index] = true;
      next = index + 1;
      if (auto result = kDecoders[index](it.value(), out); !result) {
        result.error().in_key(key);
        return result;
      }
    }
    for (std::size_t i = 0; i < kCount; ++i) {
      if (kRequired[i] && !seen[i]) return fail("missing key `" + std::string(kNames[i]) + "`");
    }
    return {};
  }

  static void encode(Writer& w, const R& in) {
    w.begin_object();
    const std::size_t begin = w.size() - 1;
    std::apply([&](const auto&... f) { (detail::encode_field(f, w, in), ...); }, kFields);
    w.end_object();
    w.note_written(&in, &kFields, begin);
  }
};

}  // namespace common::json
