#include "common/runtime.hpp"

#include <atomic>
#include <stdexcept>

namespace common {
namespace {

std::atomic<Runtime*> g_current{nullptr};

unsigned io_thread_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n < 2 ? 2 : n;
}

}  // namespace

Runtime::Runtime() : guard_(asio::make_work_guard(io_)), blocking_(64) {
  const unsigned n = io_thread_count();
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
  g_current.store(this);
}

Runtime::~Runtime() {
  g_current.store(nullptr);
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  blocking_.join();
}

Runtime& current_runtime() {
  Runtime* rt = g_current.load();
  if (rt == nullptr) throw std::logic_error("no runtime is running");
  return *rt;
}

}  // namespace common
