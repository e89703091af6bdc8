/*
 * Decodes JSON text into small record types and encodes them again, comparing values, exact output
 * text and error messages. Each record lists its keys and members in `json_fields`, and that
 * single list drives both directions: it fixes the order in which keys are written and the rules
 * for missing, null and absent values. Failures come back as an `Error` whose path and description
 * are joined into one message, so most error tests compare whole strings. Later tests go below the
 * codec, to `Document`, `minified` and a `Writer` used directly, where memory ownership and the
 * reuse of a writer matter.
 */
#include "common/json/codec.hpp"

#include <gtest/gtest.h>

namespace common::json {
namespace {

// `ms` has no modifier, so an empty optional is written as `null` instead of being left out. Both
// keys may be missing from the input, which leaves the member initializers in place.
struct Inner {
  std::uint8_t family = 0;
  std::optional<std::uint64_t> ms;
  bool operator==(const Inner&) const = default;
  static constexpr auto json_fields() {
    return std::tuple{field("family", &Inner::family), field("ms", &Inner::ms)};
  }
};

// Each modifier appears once: a missing `id` is an error, a null `title` reads as the default, and
// an empty `max_chain` is not written at all. Adding or reordering fields here changes the literal
// texts expected below, since encoding follows this order.
struct Outer {
  std::string id;
  std::string title;
  std::vector<std::uint8_t> families;
  std::uint32_t mask = 0;
  float weight = 0.0f;
  bool flag = false;
  std::optional<std::uint32_t> max_chain;
  Inner inner;
  std::vector<Inner> items;
  RawJson extra;
  bool operator==(const Outer&) const = default;
  static constexpr auto json_fields() {
    return std::tuple{field("id", &Outer::id).mandatory(),
                      field("title", &Outer::title).null_reads_default(),
                      field("families", &Outer::families),
                      field("mask", &Outer::mask),
                      field("weight", &Outer::weight),
                      field("flag", &Outer::flag),
                      field("max_chain", &Outer::max_chain).omit_if_absent(),
                      field("inner", &Outer::inner),
                      field("items", &Outer::items),
                      field("extra", &Outer::extra)};
  }
};

TEST(Codec, DefaultsUnknownKeysAndRoundTrip) {
  const auto d = decode<Outer>(R"({"id":"x","unknown":{"deep":[1,{"a":null}]}})");
  ASSERT_TRUE(d) << d.error().message();
  Outer expected;
  expected.id = "x";
  EXPECT_EQ(*d, expected);
  // `max_chain` is missing between `flag` and `inner`, while the equally empty `ms` shows as
  // `null`. The zero float keeps its fraction and is spelled `0.0`, and an unset `extra` comes out
  // as `null`.
  EXPECT_EQ(encode(*d), R"({"id":"x","title":"","families":[],"mask":0,"weight":0.0,"flag":false,)"
                        R"("inner":{"family":0,"ms":null},"items":[],"extra":null})");

  // Keys stand in declared order without spaces, because the encoded result is compared with this
  // very text. 255 and 4294967295 are the largest values of their types, and `max_chain` is 0 to
  // show that a present zero is written, unlike an absent value.
  const std::string full =
      R"({"id":"a","title":"T","families":[0,255],"mask":4294967295,"weight":0.5,"flag":true,)"
      R"("max_chain":0,"inner":{"family":3,"ms":12},"items":[{"family":1,"ms":null}],)"
      R"("extra":{"k":[1,"two",null]}})";
  const auto f = decode<Outer>(full);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->max_chain, 0u);
  EXPECT_EQ(f->extra.text, R"({"k":[1,"two",null]})");
  EXPECT_EQ(encode(*f), full);
  EXPECT_EQ(decode<Outer>(encode(*f, Style::Pretty)), f);
}

// Keys are matched in the declared order first; any other order, with unknown keys and gaps
// anywhere, must decode to the same value, and a repeated key is an error wherever it comes.
TEST(Codec, KeyOrderDoesNotMatter) {
  // The orders below index into this list, so its positions must stay in the declared order. Each
  // value differs from the member's default, and `inner` has its own two keys reversed to cover
  // order at the nested level too.
  const std::vector<std::pair<std::string_view, std::string_view>> members = {
      {"id", R"("a")"},
      {"title", R"("T")"},
      {"families", "[0,255]"},
      {"mask", "7"},
      {"weight", "0.5"},
      {"flag", "true"},
      {"max_chain", "0"},
      {"inner", R"({"ms":12,"family":3})"},
      {"items", R"([{"family":1}])"},
      {"extra", "[1]"}};
  // A text longer than one character already holds a member after the brace, so a comma is due.
  // `tail` is pasted in as it is and must bring its own leading comma.
  const auto object = [&](const std::vector<std::size_t>& order, std::string_view tail = "") {
    std::string text = "{";
    for (const std::size_t i : order) {
      if (text.size() > 1) text += ',';
      text += '"' + std::string(members[i].first) + "\":" + std::string(members[i].second);
    }
    return text + std::string(tail) + "}";
  };
  const auto expected = decode<Outer>(object({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  ASSERT_TRUE(expected) << expected.error().message();
  EXPECT_EQ(expected->inner.family, 3);
  const std::vector<std::vector<std::size_t>> orders = {{9, 8, 7, 6, 5, 4, 3, 2, 1, 0},
                                                        {1, 0, 2, 3, 4, 5, 6, 7, 8, 9},
                                                        {0, 1, 2, 3, 4, 5, 6, 7, 9, 8},
                                                        {5, 0, 9, 1, 8, 2, 7, 3, 6, 4},
                                                        {0, 2, 4, 6, 8, 1, 3, 5, 7, 9}};
  for (const auto& order : orders) {
    const std::string text = object(order);
    EXPECT_EQ(decode<Outer>(text), expected) << text;
    // Unknown keys between known ones, and at both ends.
    std::string with_unknown = R"({"u0":{"id":1},)" + text.substr(1);
    with_unknown.insert(with_unknown.find(",\"", 12) + 1, R"("u1":[null],)");
    // The last character is the closing brace, so this goes just before it. The value of `u2`
    // spells a known key and `u0` holds an object with its own `id`; if either counted as the
    // outer `id`, decoding would report a duplicate.
    with_unknown.insert(with_unknown.size() - 1, R"(,"u2":"id")");
    EXPECT_EQ(decode<Outer>(with_unknown), expected) << with_unknown;
  }
  // Gaps: every single member left out still decodes the rest (only `id` is required).
  for (std::size_t gap = 1; gap < members.size(); ++gap) {
    // Gap 0 is not tried, since without `id` the decode must fail.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < members.size(); ++i)
      if (i != gap) order.push_back(i);
    const auto d = decode<Outer>(object(order));
    ASSERT_TRUE(d) << object(order);
    // This holds only because no member's value equals its default. For `max_chain`, the 0 given
    // in the full text still differs from the empty optional that the gap leaves.
    EXPECT_NE(*d, *expected) << object(order);
  }
  for (std::size_t repeated = 0; repeated < members.size(); ++repeated) {
    for (const auto& order : orders) {
      // The repeated member carries the same value as the first one, so the error must come from
      // the key alone and not from conflicting values.
      const std::string tail = ",\"" + std::string(members[repeated].first) +
                               "\":" + std::string(members[repeated].second);
      const auto d = decode<Outer>(object(order, tail));
      ASSERT_FALSE(d) << object(order, tail);
      EXPECT_EQ(d.error().message(),
                "duplicate key `" + std::string(members[repeated].first) + "`");
    }
  }
  // An error in a key taken in order still names it.
  const auto bad = decode<Outer>(R"({"id":"a","title":"T","mask":-1})");
  ASSERT_FALSE(bad);
  // `families` is absent before `mask`, so the key is reached across a gap in the declared order.
  EXPECT_EQ(bad.error().message(), "mask: -1 is out of range for u32");
}

TEST(Codec, ErrorsNameTheKeyAndTheProblem) {
  // An empty `message` marks input that must decode. Paths are built by prefixing, from the
  // innermost value outwards: `ms`, then `[1].ms`, then `items[1].ms`, with no dot before a
  // bracket.
  struct Case {
    std::string_view json;
    std::string_view message;
  } cases[] = {
      {R"({})", "missing key `id`"},
      {R"({"id":"a","id":"b"})", "duplicate key `id`"},
      {R"({"id":"a","unknown":1,"unknown":2})", ""},  // unknown duplicates are skipped too
      {R"({"id":1})", "id: expected string, found integer"},
      {R"({"id":null})", "id: expected string, found null"},
      {R"({"id":"a","families":[1,256]})", "families[1]: 256 is out of range for u8"},
      {R"({"id":"a","families":[-1]})", "families[0]: -1 is out of range for u8"},
      {R"({"id":"a","families":[1.5]})", "families[0]: expected u8, found a fractional number"},
      {R"({"id":"a","families":null})", "families: expected array, found null"},
      {R"({"id":"a","mask":4294967296})", "mask: 4294967296 is out of range for u32"},
      {R"({"id":"a","flag":"true"})", "flag: expected boolean, found string"},
      {R"({"id":"a","weight":"1"})", "weight: expected number, found string"},
      {R"({"id":"a","inner":{"family":"x"}})", "inner.family: expected u8, found string"},
      {R"({"id":"a","items":[{},{"ms":-3}]})", "items[1].ms: -3 is out of range for u64"},
      {R"({"id":"a","items":[{"family":1,"family":2}]})", "items[0]: duplicate key `family`"},
      {R"([])", "expected object, found array"},
  };
  for (const auto& c : cases) {
    const auto r = decode<Outer>(c.json);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.json;
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().message(), c.message) << c.json;
    }
  }
}

TEST(Codec, NullRules) {
  // An optional takes null as absent without any modifier, whereas the plain string `title`
  // accepts it only through `null_reads_default`. `inner` has neither, so null is refused there.
  const auto r = decode<Outer>(R"({"id":"a","title":null,"max_chain":null,"inner":{"ms":null}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->title, "");
  EXPECT_EQ(r->max_chain, std::nullopt);
  EXPECT_EQ(r->inner.ms, std::nullopt);
  EXPECT_FALSE(decode<Outer>(R"({"id":"a","inner":null})"));
}

TEST(Codec, MalformedInputIsAnErrorNotACrash) {
  // The brackets balance, so depth alone makes this text fail: 5000 levels exceed the parser's
  // limit.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  for (std::string_view bad : {std::string_view(""), std::string_view("{\"id\":\"a\""),
                               std::string_view("{\"id\":\"\xFF\"}"), std::string_view("nul"),
                               std::string_view("{\"id\":\"a\"} x"), std::string_view(deep),
                               std::string_view("{\"mask\":1e999}")}) {
    // `1e999` is valid JSON, and the reader parses it again with the number standing in as a
    // string. That text therefore fails in decoding and not in parsing, as `id` is missing and
    // `mask` cannot take such a number. Only a nonempty message is required, because the cases
    // fail at different stages.
    const auto r = decode<Outer>(bad);
    ASSERT_FALSE(r) << bad.substr(0, 40);
    EXPECT_FALSE(r.error().message().empty());
  }
  const auto big = decode<Outer>(R"({"id":"a","mask":123456789012345678901234567890})");
  EXPECT_FALSE(big);
}

enum class Shade { Light, DarkGrey };

// The unnamed parameter only selects the overload by its type. The order of the pairs is also the
// order in which an unknown value's error lists the accepted texts, and matching is
// case-sensitive: `Light` is rejected.
constexpr auto json_enum_texts(Shade) {
  return std::array{std::pair{Shade::Light, std::string_view("light")},
                    std::pair{Shade::DarkGrey, std::string_view("dark_grey")}};
}

// No field is mandatory, so each error case below can give a single key and have that key's
// problem reported.
struct Tagged {
  Shade shade = Shade::Light;
  std::optional<Shade> other;
  std::array<std::uint8_t, 3> bytes{};
  static constexpr auto json_fields() {
    return std::tuple{field("shade", &Tagged::shade), field("other", &Tagged::other),
                      field("bytes", &Tagged::bytes)};
  }
};

TEST(Codec, EnumerationsAndFixedArrays) {
  const auto t = decode<Tagged>(R"({"shade":"dark_grey","other":null,"bytes":[1,2,255]})");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->shade, Shade::DarkGrey);
  EXPECT_EQ(encode(*t), R"({"shade":"dark_grey","other":null,"bytes":[1,2,255]})");
  EXPECT_EQ(encode(Tagged{}), R"({"shade":"light","other":null,"bytes":[0,0,0]})");
  EXPECT_EQ(enum_text(Shade::DarkGrey), "dark_grey");

  // A wrong length is reported for the array as a whole, tried one below and one above three
  // items, while a bad item is reported with its index.
  struct Case {
    std::string_view json, message;
  } cases[] = {
      {R"({"shade":"Light"})",
       "shade: unknown value `Light`, expected one of `light`, `dark_grey`"},
      {R"({"shade":0})", "shade: expected string, found integer"},
      {R"({"other":"dim"})", "other: unknown value `dim`, expected one of `light`, `dark_grey`"},
      {R"({"bytes":[1,2]})", "bytes: expected an array of exactly 3 items, found 2"},
      {R"({"bytes":[1,2,3,4]})", "bytes: expected an array of exactly 3 items, found 4"},
      {R"({"bytes":[1,2,"3"]})", "bytes[2]: expected u8, found string"},
      {R"({"bytes":{}})", "bytes: expected array, found object"},
  };
  for (const auto& c : cases) {
    const auto r = decode<Tagged>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Codec, DocumentOwnsItsMemory) {
  auto doc = Document::parse(R"({"a":[1,2,3]})");
  ASSERT_TRUE(doc);
  auto other = Document::parse(R"({"b":true})");
  ASSERT_TRUE(other);
  // The first document is read only after the second has been parsed. That works because each
  // `Document` owns its parser, whereas a parser shared between them would have overwritten the
  // first tree. The parser lives on the heap, so moving a `Document` leaves its root valid.
  EXPECT_EQ(minified(doc->root()), R"({"a":[1,2,3]})");
  EXPECT_EQ(minified(other->root()), R"({"b":true})");
}

// Values carried as they are must come out exactly as simdjson's own minifier spells them:
// stored texts, and values read back and written again, depend on it.
TEST(Codec, MinifiedSpellsValuesAsSimdjsonDoes) {
  std::string deep;
  // Even levels open an array and odd ones an object. The closing loop runs from 199 down so that
  // each bracket meets its own kind.
  for (int i = 0; i < 200; ++i) deep += i % 2 ? "{\"k\":" : "[";
  deep += "null";
  for (int i = 199; i >= 0; --i) deep += i % 2 ? "}" : "]";
  // At 100 KiB this passes the 64 KiB limit above which `minified` gives up its writer's buffer.
  // The small case placed after it in the list then checks that the emptied writer still works.
  std::string big(100 * 1024, 'x');
  const std::vector<std::string> cases = {
      "null",
      "true",
      R"( [ false , true ] )",
      R"({"ref": "23:1", "chars": 42})",
      R"({})",
      R"([])",
      R"({"a": {}, "b": [], "c": [{}], "d": [[]]})",
      R"(-9223372036854775808)",
      R"(18446744073709551615)",
      R"([0, -0, 1, -1, 12345678901234])",
      R"([0.5, 1.0, -0.0, 1e300, 1.5e-7, 3.141592653589793, 1E20])",
      R"("quote \" backslash \\ slash \/ tab \t nl \n cr \r bs \b ff \f")",
      R"("\u0000\u0001\u000b\u001f\u007f")",
      R"("é ü 中文 😀 \u00e9")",
      R"({"ke\"y\n": 1, "": "", "𝄞": [true]})",
      R"(["0123456789abcdef0123456789abcdef\"0123456789abcdef0123456789abc\u0002"])",
      deep,
      "[\"" + big + "\", \"" + big + "\\n\"]",
      R"({"after": "a large value, with a writer used again"})",
  };
  // `minified` keeps one writer per thread and all cases run on this thread, so every case also
  // checks that the one before left nothing behind.
  for (const auto& text : cases) {
    auto doc = Document::parse(text);
    ASSERT_TRUE(doc) << text.substr(0, 80);
    EXPECT_EQ(minified(doc->root()), simdjson::minify(doc->root())) << text.substr(0, 80);
  }
}

// A holder of one large value and of shared parts that may point at it, at the same depth and
// one level deeper.
struct Holder {
  Shared<Outer> whole;
  Shared<Outer> again;
  std::vector<Shared<Outer>> deeper;
  Shared<Inner> small;
  bool operator==(const Holder&) const = default;
  static constexpr auto json_fields() {
    return std::tuple{field("whole", &Holder::whole), field("again", &Holder::again),
                      field("deeper", &Holder::deeper), field("small", &Holder::small)};
  }
};

// A value written a second time is copied from its first text; the result must be what writing
// independent copies gives, whatever the depth, the style and the growth of the buffer between.
TEST(Codec, SharedValuesWrittenTwiceComeOutAsCopiesWould) {
  // The long `id` makes the repeated text large, the tab in `title` needs escaping, and the second
  // item has an empty optional, so a copied text covers more than plain characters.
  Outer big;
  big.id = std::string(3000, 'x');
  big.title = "tab\there";
  big.items = {Inner{1, 2}, Inner{3, std::nullopt}};
  const Shared<Outer> shared(big);

  Holder together{shared, shared, {shared, shared}, Shared<Inner>(Inner{4, 5})};
  Holder apart{Shared<Outer>(big),
               Shared<Outer>(big),
               {Shared<Outer>(big), Shared<Outer>(big)},
               Shared<Inner>(Inner{4, 5})};
  // Guards the comparison itself: if the separate holders pointed at one object, the expected text
  // would come from the same copying that is under test.
  ASSERT_NE(&*apart.whole, &*apart.again);
  for (const Style style : {Style::Compact, Style::Pretty}) {
    const std::string expected = encode(apart, style);
    EXPECT_EQ(encode(together, style), expected);
    EXPECT_EQ(encode(together, style, 1 << 20), expected);
    // Decoding creates new objects, so this equality has to compare the held values and not their
    // addresses.
    EXPECT_EQ(decode<Holder>(expected), together);
  }
  // Taking the text ends what the writer remembers: the same value written afresh is written
  // in full, not copied from text that is gone.
  Writer w(Style::Pretty);
  write(w, together);
  const std::string first = w.take();
  // The same `together` is written again on purpose: its shared values keep their addresses, so a
  // writer that still remembered them would recognise them.
  write(w, together);
  EXPECT_EQ(w.take(), first);
  // Empty shared values all read as one default value and are written as such.
  EXPECT_EQ(
      encode(Holder{}, Style::Pretty),
      encode(Holder{Shared<Outer>(Outer{}), Shared<Outer>(Outer{}), {}, Shared<Inner>(Inner{})},
             Style::Pretty));
}

}  // namespace
}  // namespace common::json
