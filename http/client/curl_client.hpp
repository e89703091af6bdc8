#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ClientRequest {
  std::string method;
  std::string url;
  Headers headers;
  std::string body;  // sent for every method but GET and HEAD
  std::chrono::milliseconds timeout{180'000};
  // Keep the connection open for the next request. libcurl checks a kept connection before it
  // reuses it; a request is still sent only once, so a reused connection that ends before any
  // byte of an answer came back fails the exchange (see `ClientFailure`).
  bool reuse_connection = false;
  // With `reuse_connection`: open a new connection for this exchange instead of taking a kept
  // one, and keep it afterwards.
  bool fresh_connection = false;
};

struct ClientResponse {
  std::uint16_t status = 0;
  Headers headers;  // every header of the final response, names as received
  std::string body;
};

struct ClientFailure {
  std::string description;  // the client's own words, e.g. "Couldn't connect to server"
  // The request went out on a kept connection that ended before any byte of an answer came
  // back. Most often the server closed the connection as idle while the request was on its way
  // and never read it, but that cannot be told from a server that read it and then failed; the
  // request was not sent again. A caller that may repeat it does so on a fresh connection.
  bool kept_connection_ended = false;
};

// One blocking exchange, on a connection of its own unless the request asks for reuse (then on
// the calling thread's cached connection to the same host, when one is open). Any HTTP
// status is a response; the error is the client's description of a failure that produced none.
// A failure after the status line arrived still answers with the body read so far.
std::expected<ClientResponse, ClientFailure> perform(const ClientRequest& request);

// The same exchange without holding a thread while it waits: HTTP/1.1 on sockets of the
// io_context that runs the awaiting coroutine (which must be one), TLS through OpenSSL with the
// system's certificate authorities. The request bytes, the reading of the answer and the words
// of a failure are those of `perform`; unlike it, it speaks HTTP/1.1 only and takes no proxy
// from the environment. Kept connections are shared by every such exchange of that io_context.
boost::asio::awaitable<std::expected<ClientResponse, ClientFailure>> async_perform(
    ClientRequest request);

// The value of the first header named `name` (ASCII case-insensitive), if any.
const std::string* find_header(const Headers& headers, std::string_view name);

}  // namespace http
