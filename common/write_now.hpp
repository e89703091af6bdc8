#pragma once

// Writing to a socket that does not block: what the socket takes at once is written straight
// away, and only the rest is awaited. A write the socket takes whole (nearly every answer and
// request) then costs no trip through the scheduler, no wake-up and no poll, before the caller
// goes on.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/system/error_code.hpp>

namespace common {

// `socket` must have been made non-blocking (`non_blocking(true)`). Answers the write's error,
// none when every byte went out.
template <class Socket, class Buffers>
boost::asio::awaitable<boost::system::error_code> write_now(Socket& socket,
                                                            const Buffers& buffers) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  const std::size_t n = socket.write_some(buffers, ec);
  if (!ec && n == asio::buffer_size(buffers)) co_return ec;
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(ec ? 0 : n);
  auto [write_ec, written] =
      co_await asio::async_write(socket, rest, asio::as_tuple(asio::use_awaitable));
  co_return write_ec;
}

}  // namespace common
