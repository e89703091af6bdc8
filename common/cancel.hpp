#pragma once

// A one-way flag that one side raises and the other side watches: a client cancelling a request,
// or a connection that went away while its answer was being made.

#include <functional>
#include <mutex>
#include <vector>

namespace common {

class CancelSignal {
 public:
  // Idempotent and safe from any thread.
  void cancel();
  bool cancelled() const;
  // Calls `wake` once when the signal is raised, at once if it already was. `wake` runs on the
  // thread that raises it, so it must only hand the news on.
  void on_cancel(std::function<void()> wake);

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::vector<std::function<void()>> waiting_;
};

}  // namespace common
