#include "host/tools/library_cache.hpp"

#include "common/text.hpp"

namespace host::library_cache {

namespace {

SampleMeta meta_of(const sdk::wire::LibraryBook& book) {
  return SampleMeta{book.sample_pages, book.sample_words};
}

bool fresh(const CacheState& s, Clock::time_point now) {
  return s.fetched_at && now - *s.fetched_at < kFreshFor;
}

}  // namespace

Cache& cache() {
  static Cache c;
  return c;
}

bool cache_fresh(Clock::time_point now) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  return fresh(c.state, now);
}

void refresh_from_books(const std::vector<sdk::wire::LibraryBook>& books, Clock::time_point now) {
  // The maps are built before the lock is taken; a later book with the same key wins.
  std::map<std::string, SampleMeta, std::less<>> by_work, by_basename;
  for (const auto& book : books) {
    by_work.insert_or_assign(work_key(book.title, book.edition), meta_of(book));
    if (book.source_basename) {
      if (auto name = normalize_basename(*book.source_basename))
        by_basename.insert_or_assign(std::move(*name), meta_of(book));
    }
  }
  std::vector<sdk::wire::LibraryBook> copy = books;
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  c.state.by_work = std::move(by_work);
  c.state.by_basename = std::move(by_basename);
  c.state.books = std::move(copy);
  c.state.fetched_at = now;
}

std::optional<std::vector<sdk::wire::LibraryBook>> books() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  if (!c.state.fetched_at) return std::nullopt;
  return c.state.books;
}

std::optional<SampleMeta> lookup_meta(const sdk::wire::Receipt& receipt) {
  const std::string key = work_key(receipt.work_title, receipt.edition);
  const auto basename = normalize_basename(receipt.forensics.volume_file);
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  if (auto hit = c.state.by_work.find(key); hit != c.state.by_work.end()) return hit->second;
  if (basename) {
    if (auto hit = c.state.by_basename.find(*basename); hit != c.state.by_basename.end())
      return hit->second;
  }
  return std::nullopt;
}

std::string work_key(std::string_view title, const std::optional<std::string>& edition) {
  std::string key = common::unicode_lower(common::trim(title));
  key.push_back('|');
  if (edition) key += common::unicode_lower(common::trim(*edition));
  return key;
}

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
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace host::library_cache
