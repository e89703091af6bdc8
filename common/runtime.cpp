#include "common/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>

namespace common {
namespace {

// The runtimes alive, oldest first; the newest is current. A runtime that ends hands the role
// back to the one before it, so a short-lived runtime (a test's) leaves a longer-lived one usable.
std::mutex g_live_mutex;
std::vector<Runtime*> g_live;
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
  std::lock_guard lock(g_live_mutex);
  g_live.push_back(this);
  g_current.store(this);
}

Runtime::~Runtime() {
  {
    std::lock_guard lock(g_live_mutex);
    g_live.erase(std::remove(g_live.begin(), g_live.end(), this), g_live.end());
    g_current.store(g_live.empty() ? nullptr : g_live.back());
  }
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
