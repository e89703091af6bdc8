/*
 * Holds the last fetched catalog and answers two questions from it: whether it is recent enough,
 * and what sample limits apply to a receipt's work. refresh_from_books fills both lookup maps with
 * keys made by work_key and normalize_basename, and lookup_meta makes its keys with the same two
 * functions, so a change to either affects both sides at once. All shared state sits in one
 * guarded CacheState.
 */
#include "host/tools/library_cache.hpp"

#include "common/text.hpp"

namespace host::library_cache {

namespace {

SampleMeta meta_of(const sdk::wire::LibraryBook& book) {
  return SampleMeta{book.sample_pages, book.sample_words};
}

// The comparison is strict: a catalog exactly 600 seconds old is already stale. Before the first
// fetch there is no time to compare, and the answer is false.
bool fresh(const CacheState& s, Clock::time_point now) {
  return s.fetched_at && now - *s.fetched_at < kFreshFor;
}

}  // namespace

std::string work_key(std::string_view title, const std::optional<std::string>& edition) {
  std::string key = common::unicode_lower(common::trim(title));
  // A blank edition gives the same key as an absent one: " Genesis " with either becomes
  // "genesis|".
  key.push_back('|');
  if (edition) key += common::unicode_lower(common::trim(*edition));
  return key;
}

// For example "vols/My_Book.PDF" becomes "My_Book.PDF", then "My_Book", then "my book". Only the
// four listed spellings are cut, so "a.Pdf" keeps its ending, and one call removes one ending:
// "a.pdf.cob" becomes "a.pdf".
std::optional<std::string> normalize_basename(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  name = common::trim(name);
  if (name.empty()) return std::nullopt;
  for (std::string_view ext : {".pdf", ".PDF", ".cob", ".COB"}) {
    if (name.ends_with(ext)) {
      name.remove_suffix(ext.size());
      break;
    }
  }
  std::string spaced(name);
  for (char& ch : spaced)
    if (ch == '_') ch = ' ';
  std::string out = common::unicode_lower(common::trim(spaced));
  // The second emptiness check catches names such as ".pdf" or "___", which only turn empty after
  // the ending is cut or the underscores become spaces.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace host::library_cache

namespace host {

using library_cache::CacheState;
using library_cache::normalize_basename;
using library_cache::work_key;

bool LibraryCache::cache_fresh(Clock::time_point now) const {
  try {
    return state_.with([&](const CacheState& s) { return library_cache::fresh(s, now); });
  } catch (const common::PoisonedError&) {
    return false;
  }
}

void LibraryCache::refresh_from_books(const std::vector<sdk::wire::LibraryBook>& books,
                                      Clock::time_point now) {
  // The maps are built before the lock is taken; a later book with the same key wins.
  std::map<std::string, SampleMeta, std::less<>> by_work, by_basename;
  for (const auto& book : books) {
    by_work.insert_or_assign(work_key(book.title, book.edition), library_cache::meta_of(book));
    if (book.source_basename) {
      if (auto name = normalize_basename(*book.source_basename))
        by_basename.insert_or_assign(std::move(*name), library_cache::meta_of(book));
    }
  }
  auto copy = std::make_shared<const std::vector<sdk::wire::LibraryBook>>(books);
  // All four fields change under one lock, so a reader never sees the maps of one fetch with the
  // list of another. Callers still holding the old list keep it through their own shared pointer.
  state_.with([&](CacheState& s) {
    s.by_work = std::move(by_work);
    s.by_basename = std::move(by_basename);
    s.books = std::move(copy);
    s.fetched_at = now;
  });
}

std::shared_ptr<const std::vector<sdk::wire::LibraryBook>> LibraryCache::books() const {
  using Books = std::shared_ptr<const std::vector<sdk::wire::LibraryBook>>;
  try {
    return state_.with([](const CacheState& s) -> Books {
      if (!s.fetched_at) return nullptr;
      return s.books;
    });
  } catch (const common::PoisonedError&) {
    return nullptr;
  }
}

std::optional<library_cache::SampleMeta> LibraryCache::lookup_meta(
    const sdk::wire::Receipt& receipt) const {
  const std::string key = work_key(receipt.work_title, receipt.edition);
  const auto basename = normalize_basename(receipt.forensics.volume_file);
  // The result is a copy, so nothing points into the maps once the lock is released. Title and
  // edition are tried first; the file name is the fallback.
  return state_.with([&](const CacheState& s) -> std::optional<SampleMeta> {
    if (auto hit = s.by_work.find(key); hit != s.by_work.end()) return hit->second;
    if (basename) {
      if (auto hit = s.by_basename.find(*basename); hit != s.by_basename.end()) return hit->second;
    }
    return std::nullopt;
  });
}

reconstruction::Caps LibraryCache::caps_for_receipt(const sdk::wire::Receipt& receipt,
                                                    quota::Tier tier) const {
  // A listed work without limits still passes true, which keeps it distinct from a work the
  // catalog does not have.
  if (const auto meta = lookup_meta(receipt))
    return reconstruction::caps_for_work(tier, meta->sample_words, meta->sample_pages, true);
  return reconstruction::caps_for_work(tier, std::nullopt, std::nullopt, false);
}

}  // namespace host
