/*
 * Chooses what answers a request: layers wrap a dispatch that tries exact routes, then nested
 * routers, then the fallback. Handling only reads the tables that the registration calls fill. The
 * `next` given to middleware holds a plain pointer to this router, so the router must outlive the
 * requests it handles.
 */
#include "http/server/router.hpp"

namespace http {
namespace {

bool continues(std::string_view path, std::string_view prefix) {
  // Prefix "/upload" takes "/upload" and "/upload/deeper" but not "/uploads". Testing the sizes
  // first keeps the index in range.
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

asio::awaitable<Response> not_found(Request) { co_return Response::empty(404); }

asio::awaitable<Response> method_not_allowed() {
  Response refused = Response::empty(405);
  refused.headers.push_back(Header{"Allow", "GET, HEAD"});
  co_return refused;
}

}  // namespace

Router::Router() : fallback_(not_found) {}

Router& Router::get(std::string path, Handler handler) {
  routes_.insert_or_assign(std::move(path), std::move(handler));
  return *this;
}

Router& Router::nest(std::string prefix, Router inner) {
  nested_.push_back(Nested{std::move(prefix), std::make_shared<const Router>(std::move(inner))});
  return *this;
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

Router& Router::layer(Middleware middleware) {
  layers_.push_back(std::move(middleware));
  return *this;
}

// These only choose the next handler and hand its task on, so a request costs no coroutine
// frame per routing step.
asio::awaitable<Response> Router::handle(Request request) const {
  return run_layers(layers_.size(), std::move(request));
}

asio::awaitable<Response> Router::run_layers(std::size_t count, Request request) const {
  if (count == 0) return dispatch(std::move(request));
  // With two layers, count 2 calls layers_[1], whose `next` carries count 1 and calls layers_[0],
  // whose `next` reaches dispatch.
  Handler next = [this, count](Request inner) { return run_layers(count - 1, std::move(inner)); };
  return layers_[count - 1](std::move(request), std::move(next));
}

asio::awaitable<Response> Router::dispatch(Request request) const {
  if (auto route = routes_.find(request.path); route != routes_.end()) {
    if (request.method == "GET" || request.method == "HEAD")
      return route->second(std::move(request));
    return method_not_allowed();
  }
  const Nested* best = nullptr;
  for (const auto& n : nested_) {
    // The longest matching prefix wins, whatever the registration order.
    if (continues(request.path, n.prefix) && (!best || n.prefix.size() > best->prefix.size())) {
      best = &n;
    }
  }
  if (best) return best->router->handle(std::move(request));
  return fallback_(std::move(request));
}

}  // namespace http
