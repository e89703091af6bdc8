#include "http/client/curl_client.hpp"

#include <curl/curl.h>

#include "http/client/curl_exchange.hpp"

#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/text.hpp"

namespace http {

void detail::global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view detail::origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return url;
  const auto path = url.find_first_of("/?#", scheme_end + 3);
  return url.substr(0, path);
}

namespace {

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* headers = static_cast<Headers*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 100 Continue or a redirect): only the last response counts.
    headers->clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

// Called once a connection is ready and before the request goes on it. libcurl calls it again
// when it would send the same request once more because a reused connection ended without an
// answer; the request may have been read and acted on, and a signed request may be sent again
// only with a new signature, so that second send is refused and the caller decides.
int on_send(void* sends, char*, char*, int, int) {
  return ++*static_cast<int*>(sends) > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

}  // namespace

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (common::ascii_iequals(k, name)) return &v;
  }
  return nullptr;
}

namespace {

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using detail::origin_of;

// Handles that are not in use, each with the connections it keeps, shared by every thread: a
// connection then serves whichever thread needs one next, and the process holds about as many
// as it ran exchanges at once. libcurl does not support one connection cache shared by threads
// at the same time, so each handle keeps its own and is used by one thread at a time.
class HandleCache {
 public:
  struct Lease {
    EasyHandle handle{nullptr, curl_easy_cleanup};
    std::string origin;
  };

  // The most recently returned handle that last spoke to `origin`, else the most recent one,
  // else a new one.
  Lease take(std::string_view origin) {
    Lease lease;
    {
      std::lock_guard lock(mutex_);
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->origin == origin) {
          lease = std::move(*it);
          idle_.erase(std::next(it).base());
          break;
        }
      }
      if (!lease.handle && !idle_.empty()) {
        lease = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (!lease.handle) lease.handle.reset(curl_easy_init());
    lease.origin = std::string(origin);
    return lease;
  }

  void give_back(Lease lease) {
    std::lock_guard lock(mutex_);
    // Past a burst, the surplus handles close their connections instead of holding them.
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(lease));
  }

 private:
  static constexpr std::size_t kMaxIdle = 32;
  std::mutex mutex_;
  std::vector<Lease> idle_;
};

HandleCache& handle_cache() {
  // Never destroyed: threads may still return handles while the process exits.
  static auto* cache = new HandleCache;
  return *cache;
}

}  // namespace

void detail::Exchange::configure(CURL* h) {
  const ClientRequest& request = request_;
  struct curl_slist* list = nullptr;
  for (const auto& [k, v] : request.headers) {
    const std::string line = v.empty() ? k + ";" : k + ": " + v;
    list = curl_slist_append(list, line.c_str());
  }
  // No "Expect: 100-continue" round trip before a body.
  list = curl_slist_append(list, "Expect:");
  header_list_.reset(list);

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (!request.reuse_connection) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  if (!request.reuse_connection || request.fresh_connection)
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response_.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response_.headers);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_send);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &sends_);

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

std::expected<ClientResponse, ClientFailure> detail::Exchange::outcome(CURL* h, CURLcode rc) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status > 0 && status < 1000) {
    response_.status = static_cast<std::uint16_t>(status);
    return std::move(response_);
  }
  ClientFailure failure{errbuf_[0] != '\0' ? errbuf_ : curl_easy_strerror(rc)};
  if (rc == CURLE_OK) failure.description = "no HTTP response";
  if (rc == CURLE_ABORTED_BY_CALLBACK && sends_ > 1) {
    failure.description = "Empty reply from server";
    failure.kept_connection_ended = true;
  }
  return std::unexpected(std::move(failure));
}

std::expected<ClientResponse, ClientFailure> perform(const ClientRequest& request) {
  detail::global_init();
  HandleCache::Lease lease;
  if (request.reuse_connection && !request.fresh_connection) {
    lease = handle_cache().take(origin_of(request.url));
  } else {
    // A handle of its own: the kept connections of the cached ones are left for other exchanges.
    lease.handle.reset(curl_easy_init());
    lease.origin = std::string(origin_of(request.url));
  }
  CURL* h = lease.handle.get();
  if (h == nullptr) return std::unexpected(ClientFailure{"could not create an HTTP client handle"});
  struct GiveBack {
    HandleCache::Lease& lease;
    bool reuse;
    ~GiveBack() {
      if (!reuse || !lease.handle) return;
      // Drop the pointers into this call's frame (headers, buffers) before another takes it;
      // curl_easy_reset keeps the handle's connections.
      curl_easy_reset(lease.handle.get());
      handle_cache().give_back(std::move(lease));
    }
  } give_back{lease, request.reuse_connection};

  detail::Exchange exchange(request);
  exchange.configure(h);
  const CURLcode rc = curl_easy_perform(h);
  return exchange.outcome(h, rc);
}

}  // namespace http
