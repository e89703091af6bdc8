#pragma once

// The catalog cache: the last catalog fetched from the service, kept for ten minutes, and the
// sample limits of each catalogued work looked up by title and edition or by the file name of
// its source volume.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.hpp"
#include "host/graphs/reconstruction.hpp"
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
  // Shared with the calls reading it; a refresh puts a new list in its place.
  std::shared_ptr<const std::vector<sdk::wire::LibraryBook>> books;
  std::optional<Clock::time_point> fetched_at;
  std::map<std::string, SampleMeta, std::less<>> by_work;
  std::map<std::string, SampleMeta, std::less<>> by_basename;
};

// "title|edition", each trimmed and lower-cased; an absent edition is empty text.
std::string work_key(std::string_view title, const std::optional<std::string>& edition);
// The last path segment, trimmed, without one .pdf/.PDF/.cob/.COB extension, underscores as
// spaces, trimmed again and lower-cased; none when nothing is left.
std::optional<std::string> normalize_basename(std::string_view name);

}  // namespace host::library_cache

namespace host {

// One per process, shared by every MCP session. Starts empty and not fresh.
class LibraryCache {
 public:
  using Clock = library_cache::Clock;
  using SampleMeta = library_cache::SampleMeta;

  LibraryCache() = default;
  LibraryCache(const LibraryCache&) = delete;
  LibraryCache& operator=(const LibraryCache&) = delete;

  // False also when the cache is poisoned.
  bool cache_fresh(Clock::time_point now = Clock::now()) const;
  // Replaces the cached catalog; `now` becomes its fetch time.
  void refresh_from_books(const std::vector<sdk::wire::LibraryBook>& books,
                          Clock::time_point now = Clock::now());
  // The cached catalog, stale or not; none before the first fetch or when poisoned.
  std::shared_ptr<const std::vector<sdk::wire::LibraryBook>> books() const;
  std::optional<SampleMeta> lookup_meta(const sdk::wire::Receipt& receipt) const;
  // The serving caps of the receipt's work for a caller of `tier`: the work's sample limits when
  // the catalog lists it, the default word cap when it does not.
  reconstruction::Caps caps_for_receipt(const sdk::wire::Receipt& receipt, quota::Tier tier) const;

  common::Guarded<library_cache::CacheState>& state() { return state_; }

 private:
  mutable common::Guarded<library_cache::CacheState> state_{"library cache poisoned"};
};

}  // namespace host
