#pragma once

// One exchange of the blocking client on a libcurl easy handle: the options it sets and the
// reading of its outcome. Internal to the client library.

#include <curl/curl.h>

#include <expected>
#include <memory>
#include <string_view>

#include "http/client/curl_client.hpp"

namespace http::detail {

void global_init();

// "scheme://host:port" of a URL: the part that decides which kept connection can carry it.
std::string_view origin_of(std::string_view url);

// What libcurl points into while an exchange runs; it must outlive the exchange and stay put.
class Exchange {
 public:
  explicit Exchange(const ClientRequest& request) : request_(request) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Sets every option of `handle` for this exchange.
  void configure(CURL* handle);
  // The outcome once libcurl finished with `code`; read it before the handle is reset.
  std::expected<ClientResponse, ClientFailure> outcome(CURL* handle, CURLcode code);

 private:
  const ClientRequest& request_;
  ClientResponse response_;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list_{nullptr,
                                                                           curl_slist_free_all};
  char errbuf_[CURL_ERROR_SIZE] = {0};
  int sends_ = 0;
};

}  // namespace http::detail
