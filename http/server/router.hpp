#pragma once

// Exact-path routing. Routes answer GET, and HEAD as GET without its body; any other method on a
// route's path is 405 with `Allow: GET, HEAD`. A path no route names goes to the fallback (by
// default 404 with an empty body). A nested router takes a prefix and every path beneath it.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/server/message.hpp"

namespace http {

class Router {
 public:
  Router();

  // GET (and HEAD) on exactly `path`.
  Router& get(std::string path, Handler handler);
  // `prefix` itself and every path that continues it with '/' go to `inner`, with the request
  // unchanged. `prefix` starts with '/' and does not end with one.
  Router& nest(std::string prefix, Router inner);
  // What answers paths that no route or nested router takes, whatever the method.
  Router& fallback(Handler handler);
  // Runs `middleware` in front of everything this router answers: routes, nested routers and
  // the fallback. Layers added later run first.
  Router& layer(Middleware middleware);

  asio::awaitable<Response> handle(Request request) const;

 private:
  struct Nested {
    std::string prefix;
    std::shared_ptr<const Router> router;
  };
  asio::awaitable<Response> dispatch(Request request) const;
  // The innermost `count` layers in front of `dispatch`.
  asio::awaitable<Response> run_layers(std::size_t count, Request request) const;

  std::map<std::string, Handler, std::less<>> routes_;
  std::vector<Nested> nested_;
  Handler fallback_;
  std::vector<Middleware> layers_;
};

}  // namespace http
