#pragma once

// The process-wide catalog cache: the last catalog fetched from the service, kept for ten
// minutes, and the sample limits of each catalogued work looked up by title and edition or by
// the file name of its source volume.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/wire/library.hpp"
#include "sdk/wire/receipt.hpp"

namespace host::library_cache {

using Clock = std::chrono::steady_clock;
inline constexpr Clock::duration kFreshFor = std::chrono::seconds(600);

// The sample limits of one catalogued work.
struct SampleMeta {
  std::optional<std::uint32_t> sample_pages;
  std::optional<std::uint32_t> sample_words;
  bool operator==(const SampleMeta&) const = default;
};

struct CacheState {
  std::vector<sdk::wire::LibraryBook> books;
  std::optional<Clock::time_point> fetched_at;
  std::map<std::string, SampleMeta, std::less<>> by_work;
  std::map<std::string, SampleMeta, std::less<>> by_basename;
};

struct Cache {
  std::mutex mutex;
  CacheState state;
};

// The one cache of the process, created empty on first use.
Cache& cache();

bool cache_fresh(Clock::time_point now = Clock::now());
// Replaces the cached catalog; `now` becomes its fetch time.
void refresh_from_books(const std::vector<sdk::wire::LibraryBook>& books,
                        Clock::time_point now = Clock::now());
// A copy of the cached catalog, stale or not; none before the first fetch.
std::optional<std::vector<sdk::wire::LibraryBook>> books();
std::optional<SampleMeta> lookup_meta(const sdk::wire::Receipt& receipt);

// "title|edition", each trimmed and lower-cased; an absent edition is empty text.
std::string work_key(std::string_view title, const std::optional<std::string>& edition);
// The last path segment, trimmed, without one .pdf/.PDF/.cob/.COB extension, underscores as
// spaces, trimmed again and lower-cased; none when nothing is left.
std::optional<std::string> normalize_basename(std::string_view name);

}  // namespace host::library_cache
