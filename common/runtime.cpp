#include "common/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace common {
namespace {

// The runtimes alive, oldest first; the newest is current. A runtime that ends hands the role
// back to the one before it, so a short-lived runtime (a test's) leaves a longer-lived one usable.
std::mutex g_live_mutex;
std::vector<Runtime*> g_live;
std::atomic<Runtime*> g_current{nullptr};

unsigned io_thread_count(const RuntimeOptions& options) {
  if (options.io_threads > 0) return options.io_threads;
  const unsigned n = std::thread::hardware_concurrency();
  return n < 2 ? 2 : n;
}

}  // namespace

Runtime::Runtime(const RuntimeOptions& options)
    : blocking_(options.max_blocking_threads, options.blocking_idle_timeout) {
  const unsigned n = io_thread_count(options);
  contexts_.reserve(n);
  guards_.reserve(n);
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    // Each context is run by one thread only, which spares its scheduler the locking for many.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
  }
  for (auto& context : contexts_) threads_.emplace_back([&io = *context] { io.run(); });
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
  for (auto& guard : guards_) guard.reset();
  for (auto& context : contexts_) context->stop();
  for (auto& t : threads_) t.join();
}

std::vector<asio::any_io_executor> Runtime::io_executors() const {
  std::vector<asio::any_io_executor> executors;
  executors.reserve(contexts_.size());
  for (const auto& context : contexts_) executors.emplace_back(context->get_executor());
  return executors;
}

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads < 1 ? 1 : max_threads), idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  for (const auto& idle : idle_) {
    idle->woken = true;
    idle->wake.notify_one();
  }
  idle_.clear();
  all_done_.wait(lock, [this] { return workers_.empty(); });
  auto finished = std::move(finished_);
  lock.unlock();
  for (auto& t : finished) t.join();
}

void BlockingPool::post(Task task) {
  join_finished();
  std::unique_lock lock(mutex_);
  tasks_.push_back(std::move(task));
  if (!idle_.empty()) {
    std::shared_ptr<Idle> idle = std::move(idle_.back());
    idle_.pop_back();
    idle->woken = true;
    // Woken with the mutex held, the worker would only block again on it.
    lock.unlock();
    idle->wake.notify_one();
    return;
  }
  if (workers_.size() >= max_threads_) return;  // the next thread to finish takes it
  auto self = workers_.emplace(workers_.end());
  try {
    self->thread = std::thread([this, self] { run(self); });
  } catch (const std::system_error&) {
    // Out of threads: a running one takes the task when it is done. With none running the
    // task could never run, which is the one case worth failing loudly.
    workers_.erase(self);
    if (workers_.empty()) throw;
  }
}

void BlockingPool::run(std::list<Worker>::iterator self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!tasks_.empty()) {
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // its captures go before the next wait, not after
      lock.lock();
      continue;
    }
    if (stopping_) break;
    auto idle = std::make_shared<Idle>();
    idle_.push_back(idle);
    const bool woken = idle->wake.wait_for(lock, idle_timeout_, [&idle] { return idle->woken; });
    if (!woken) {
      std::erase(idle_, idle);
      if (tasks_.empty() && !stopping_) break;
    }
  }
  finished_.push_back(std::move(self->thread));
  workers_.erase(self);
  if (workers_.empty()) all_done_.notify_all();
}

void BlockingPool::join_finished() {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    finished.swap(finished_);
  }
  for (auto& t : finished) t.join();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

std::size_t BlockingPool::idle_threads() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

Runtime& current_runtime() {
  Runtime* rt = g_current.load();
  if (rt == nullptr) throw std::logic_error("no runtime is running");
  return *rt;
}

}  // namespace common
