#include "host/tools/library_cache.hpp"

#include <gtest/gtest.h>

namespace host::library_cache {
namespace {

using namespace std::chrono_literals;

TEST(LibraryCache, NormalizesSourceFileNames) {
  struct Case {
    std::string name;
    std::optional<std::string> normalized;
  } cases[] = {
      {"scans/My_Book.pdf", "my book"},
      {"my book.PDF", "my book"},
      {"C:\\volumes\\Second_Volume.cob", "second volume"},
      {"dir/sub/", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {".pdf", std::nullopt},
      {"report.tar.pdf", "report.tar"},
      {"Name.Pdf", "name.pdf"},
      {"Notes.COB", "notes"},
      {"x.pdf.cob", "x.pdf"},
      {" _Padded_ .COB", "padded"},
      {"__.pdf", std::nullopt},
      {"\xC3\x89"
       "cole_\xC3\x9Cnion.pdf",
       "\xC3\xA9"
       "cole \xC3\xBCnion"},
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3_\xCE\xA3\xCE\x91\xCE\xA3.PDF",
       "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82 \xCF\x83\xCE\xB1\xCF\x82"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalize_basename(c.name), c.normalized) << "[" << c.name << "]";
}

TEST(LibraryCache, WorkKeysJoinTitleAndEdition) {
  EXPECT_EQ(work_key("  The Book ", std::string(" 2nd Ed.")), "the book|2nd ed.");
  EXPECT_EQ(work_key("The Book", std::nullopt), "the book|");
  EXPECT_EQ(work_key("The Book", std::string("")), "the book|");
  EXPECT_EQ(work_key("\xC3\x89TUDES", std::nullopt), "\xC3\xA9tudes|");
  // Full lower-casing: the word-final sigma, and U+0130 as i with its combining dot.
  EXPECT_EQ(work_key(" \xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 ", std::string("\xC4\xB0ST ED.")),
            "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82|i\xCC\x87st ed.");
}

sdk::wire::LibraryBook book(std::string title, std::optional<std::string> edition,
                            std::optional<std::string> basename, std::uint32_t words) {
  sdk::wire::LibraryBook b;
  b.title = std::move(title);
  b.edition = std::move(edition);
  b.source_basename = std::move(basename);
  b.sample_words = words;
  return b;
}

// The cache is one per process: its whole life is followed in one test.
TEST(LibraryCache, FillsLooksUpAndGoesStaleAfterTenMinutes) {
  const auto t0 = Clock::now();
  EXPECT_FALSE(books());
  EXPECT_FALSE(cache_fresh(t0));

  refresh_from_books(
      {book("Genesis", "KJV", "scans/genesis.pdf", 100),
       book("Ruth", std::nullopt, "my book.PDF", 200), book(" genesis ", "kjv", std::nullopt, 300)},
      t0);
  ASSERT_TRUE(books());
  EXPECT_EQ(books()->size(), 3u);
  EXPECT_TRUE(cache_fresh(t0 + 599s));
  EXPECT_FALSE(cache_fresh(t0 + 600s));

  sdk::wire::Receipt r;
  r.work_title = "GENESIS";
  r.edition = "KJV ";
  // Two entries share the key: the later one's limits win.
  EXPECT_EQ(lookup_meta(r), (SampleMeta{std::nullopt, 300u}));
  r.work_title = "Unknown";
  r.edition.reset();
  r.forensics.volume_file = "scans/My_Book.pdf";
  EXPECT_EQ(lookup_meta(r), (SampleMeta{std::nullopt, 200u}));
  r.forensics.volume_file = "elsewhere.pdf";
  EXPECT_FALSE(lookup_meta(r));

  // A stale catalog is still readable, and a new fetch replaces it whole.
  refresh_from_books({book("Psalms", std::nullopt, std::nullopt, 5)}, t0 + 700s);
  EXPECT_TRUE(cache_fresh(t0 + 700s));
  EXPECT_EQ(books()->size(), 1u);
  r.forensics.volume_file = "scans/My_Book.pdf";
  EXPECT_FALSE(lookup_meta(r));
}

}  // namespace
}  // namespace host::library_cache
