/*
 * Checks the cached library catalog, from its text rules up to the limits it yields. Receipts and
 * catalog entries are compared in a reduced spelling, so the first tests pin how file names and
 * title-edition pairs are reduced. A receipt is then matched by title and edition, and failing
 * that by its volume's file name. Where the age of the catalog matters the times are passed in, so
 * no test has to wait.
 */
#include "host/tools/library_cache.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace host::library_cache {
namespace {

using namespace std::chrono_literals;

TEST(LibraryCache, NormalizesSourceFileNames) {
  struct Case {
    std::string name;
    // Unset when nothing is left to match on, as with a bare directory or only an extension.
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
  // Both slashes separate directories. One .pdf or .cob ending is cut, in all-lower or all-upper
  // case: x.pdf.cob keeps x.pdf, and Name.Pdf keeps its ending. Underscores become spaces and
  // outer blanks go, so " _Padded_ .COB" ends as "padded".
  for (const auto& c : cases)
    EXPECT_EQ(normalize_basename(c.name), c.normalized) << "[" << c.name << "]";
}

// The bar stays when there is no edition. Only the ends are trimmed; inner blanks and punctuation
// survive.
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
                            std::optional<std::string> basename,
                            std::optional<std::uint32_t> words) {
  sdk::wire::LibraryBook b;
  b.title = std::move(title);
  b.edition = std::move(edition);
  b.source_basename = std::move(basename);
  b.sample_words = words;
  return b;
}

TEST(LibraryCache, FillsLooksUpAndGoesStaleAfterTenMinutes) {
  LibraryCache cache;
  const auto t0 = Clock::now();
  EXPECT_FALSE(cache.books());
  EXPECT_FALSE(cache.cache_fresh(t0));

  // The first and third entries both reduce to the key genesis|kjv, while Ruth can also be found
  // under the file name "my book".
  cache.refresh_from_books(
      {book("Genesis", "KJV", "scans/genesis.pdf", 100),
       book("Ruth", std::nullopt, "my book.PDF", 200), book(" genesis ", "kjv", std::nullopt, 300)},
      t0);
  ASSERT_TRUE(cache.books());
  // The list keeps both colliding entries; only the lookup settles on one.
  EXPECT_EQ(cache.books()->size(), 3u);
  EXPECT_TRUE(cache.cache_fresh(t0 + 599s));
  // The bound is exclusive: at exactly 600 seconds the catalog is stale.
  EXPECT_FALSE(cache.cache_fresh(t0 + 600s));

  sdk::wire::Receipt r;
  r.work_title = "GENESIS";
  r.edition = "KJV ";
  // Two entries share the key: the later one's limits win.
  EXPECT_EQ(cache.lookup_meta(r), (SampleMeta{std::nullopt, 300u}));
  // The key unknown| finds no entry, so the file name decides: scans/My_Book.pdf and my book.PDF
  // both reduce to "my book", which is Ruth with 200 words.
  r.work_title = "Unknown";
  r.edition.reset();
  r.forensics.volume_file = "scans/My_Book.pdf";
  EXPECT_EQ(cache.lookup_meta(r), (SampleMeta{std::nullopt, 200u}));
  r.forensics.volume_file = "elsewhere.pdf";
  EXPECT_FALSE(cache.lookup_meta(r));

  // A stale catalog is still readable, and a new fetch replaces it whole.
  cache.refresh_from_books({book("Psalms", std::nullopt, std::nullopt, 5)}, t0 + 700s);
  EXPECT_TRUE(cache.cache_fresh(t0 + 700s));
  EXPECT_EQ(cache.books()->size(), 1u);
  // This name matched Ruth before the second fetch, so a miss proves that the file-name matches
  // were replaced too.
  r.forensics.volume_file = "scans/My_Book.pdf";
  EXPECT_FALSE(cache.lookup_meta(r));
}

// The caps of a receipt's work: its catalog sample limits, found by title and edition or by the
// volume's file name, and the 800-word default for a work the catalog does not list.
TEST(LibraryCache, CapsForAReceiptComeFromItsWorksSampleLimits) {
  using reconstruction::Caps;
  using Tier = quota::Tier;
  LibraryCache cache;
  auto paged = book("Ruth", std::nullopt, "ruth.pdf", std::nullopt);
  paged.sample_pages = 2;
  cache.refresh_from_books({book("Genesis", "KJV", std::nullopt, 120), paged,
                            book("Psalms", std::nullopt, std::nullopt, 0)});
  const auto receipt = [](std::string title, std::optional<std::string> edition,
                          std::string volume) {
    sdk::wire::Receipt r;
    r.work_title = std::move(title);
    r.edition = std::move(edition);
    r.forensics.volume_file = std::move(volume);
    return r;
  };
  struct Case {
    sdk::wire::Receipt receipt;
    Tier tier;
    Caps caps;
  };
  // The third number follows the tier: 3 for Free, 5 for Supporter and Patron. Book of Ruth misses
  // by title and is found through ruth.pdf. A sample of 0 words, as for Psalms, means no cap at
  // all.
  const std::vector<Case> cases = {
      {receipt("genesis", "kjv", ""), Tier::Free, Caps{120u, std::nullopt, 3}},
      {receipt("genesis", "kjv", ""), Tier::Patron, Caps{120u, std::nullopt, 5}},
      {receipt("Book of Ruth", std::nullopt, "scans/Ruth.pdf"), Tier::Supporter,
       Caps{std::nullopt, 2u, 5}},
      {receipt("Psalms", std::nullopt, ""), Tier::Free, Caps::unlimited()},
      {receipt("Exodus", std::nullopt, "exodus.pdf"), Tier::Free, Caps{800u, std::nullopt, 3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cache.caps_for_receipt(c.receipt, c.tier), c.caps) << c.receipt.work_title;
  }
}

// A task that ends abnormally inside the lock leaves the cache unusable: the readers answer
// "not fresh" and "nothing cached", the others stop their task with the cache's fatal message.
TEST(LibraryCache, APoisonedCacheReadsAsEmptyAndStopsLookups) {
  LibraryCache cache;
  cache.refresh_from_books({book("Genesis", "KJV", std::nullopt, 100)});
  ASSERT_TRUE(cache.cache_fresh());
  // The exception reaches the caller unchanged, and its passage through the lock is what poisons
  // the state.
  EXPECT_THROW(cache.state().with([](CacheState&) -> int { throw std::runtime_error("inside"); }),
               std::runtime_error);
  EXPECT_FALSE(cache.cache_fresh());
  EXPECT_FALSE(cache.books());
  sdk::wire::Receipt r;
  r.work_title = "Genesis";
  r.edition = "KJV";
  // Turns the outcome into text, so a step that does not throw shows up as "went on".
  const auto stops = [](auto&& step) {
    try {
      step();
    } catch (const common::PoisonedError& e) {
      return std::string(e.what());
    }
    return std::string("went on");
  };
  EXPECT_EQ(stops([&] { (void)cache.lookup_meta(r); }), "library cache poisoned");
  // A refill does not repair a poisoned cache.
  EXPECT_EQ(stops([&] { cache.refresh_from_books({}); }), "library cache poisoned");

  // Another cache is untouched by it.
  LibraryCache other;
  other.refresh_from_books({book("Genesis", "KJV", std::nullopt, 100)});
  EXPECT_EQ(other.lookup_meta(r), (SampleMeta{std::nullopt, 100u}));
}

}  // namespace
}  // namespace host::library_cache
