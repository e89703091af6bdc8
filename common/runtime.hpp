#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace common {

namespace asio = boost::asio;

// Threads for blocking work, made when a task waits and no thread is free, up to a cap, and
// ended after they sat idle for a while: an idle process keeps none, and a burst of slow calls
// runs all at once instead of queueing behind a fixed number of threads. The thread that went
// idle last takes the next task, so the others stay idle long enough to end.
class BlockingPool {
 public:
  using Task = std::move_only_function<void()>;

  BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout);
  // Runs the tasks already posted, then joins every thread.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // `task` must not throw.
  void post(Task task);

  std::size_t threads() const;
  std::size_t idle_threads() const;

 private:
  struct Idle {
    std::condition_variable wake;
    bool woken = false;
  };
  struct Worker {
    std::thread thread;
  };

  void run(std::list<Worker>::iterator self);
  void join_finished();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mutex_;
  std::condition_variable all_done_;
  std::deque<Task> tasks_;
  // Most recently idle last. Shared, because a worker is woken after the mutex is let go, and
  // by then it may have run, gone idle again and ended.
  std::vector<std::shared_ptr<Idle>> idle_;
  std::list<Worker> workers_;
  std::vector<std::thread> finished_;  // ended on their own, still to be joined
  bool stopping_ = false;
};

struct RuntimeOptions {
  // Threads for I/O; 0 means the core count, at least 2.
  unsigned io_threads = 0;
  std::size_t max_blocking_threads = 512;
  std::chrono::milliseconds blocking_idle_timeout = std::chrono::seconds(10);
};

// The process runtime: an io_context for each I/O thread, and one pool for blocking work
// (backend calls, file reads).
//
// Each I/O thread runs an io_context of its own rather than sharing one: a task then resumes
// on the thread that started it, with no hand-off to another thread (a futex wake and an
// epoll wake-up) after every completion, which cost a call of a few backend exchanges a fifth
// of its CPU. A server spreads its connections over the contexts (`io_executors`); everything
// else runs on the first (`io`).
class Runtime {
 public:
  Runtime() : Runtime(RuntimeOptions{}) {}
  explicit Runtime(const RuntimeOptions& options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return *contexts_.front(); }
  // One executor for each I/O thread's context, the first being `io`'s.
  std::vector<asio::any_io_executor> io_executors() const;
  BlockingPool& blocking_pool() { return blocking_; }

  // Runs `task` on the runtime and waits for its result on the calling thread.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    std::promise<T> done;
    auto fut = done.get_future();
    asio::co_spawn(io(), std::move(task), [&done](std::exception_ptr e, auto... value) {
      if (e) {
        done.set_exception(e);
      } else {
        if constexpr (sizeof...(value) == 0) {
          done.set_value();
        } else {
          done.set_value(std::move(value)...);
        }
      }
    });
    return fut.get();
  }

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  BlockingPool blocking_;
  std::vector<std::thread> threads_;
};

// The runtime the process runs on; set while a Runtime is alive.
Runtime& current_runtime();

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result.
// The one way from asynchronous code to a blocking call. A blocking function has no one to
// report to but its caller, so an exception thrown by `fn` is a bug that is rethrown in the
// awaiting task, whose edge logs it and answers an internal error. A caller that stops waiting
// (a cancelled request) leaves `fn` to finish on the pool; its result is then dropped.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn>> spawn_blocking(Fn fn) {
  using R = std::invoke_result_t<Fn>;
  auto executor = co_await asio::this_coro::executor;
  auto& pool = current_runtime().blocking_pool();
  auto initiation = [&pool, executor](auto handler, Fn f) mutable {
    // The caller's executor must not run out of work while `f` runs elsewhere.
    auto work = asio::make_work_guard(executor);
    pool.post([handler = std::move(handler), f = std::move(f), executor,
               work = std::move(work)]() mutable {
      std::exception_ptr error;
      std::optional<R> result;
      try {
        result.emplace(f());
      } catch (...) {
        error = std::current_exception();
      }
      asio::post(executor,
                 [handler = std::move(handler), error, result = std::move(result)]() mutable {
                   std::move(handler)(error, std::move(result));
                 });
      work.reset();
    });
  };
  std::optional<R> result =
      co_await asio::async_initiate<decltype(asio::use_awaitable),
                                    void(std::exception_ptr, std::optional<R>)>(
          std::move(initiation), asio::use_awaitable, std::move(fn));
  co_return std::move(*result);
}

}  // namespace common
