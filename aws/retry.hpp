#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace aws {

// The standard retry mode: a few attempts, exponential back-off with full jitter, retries only
// for throttling, server faults and transient network failures.
struct RetryPolicy {
  int max_attempts = 3;
  std::chrono::milliseconds base_delay{100};
  std::chrono::milliseconds max_backoff{20'000};

  // Delay before retry number `retry` (1 for the first retry), with `jitter` in [0, 1).
  std::chrono::milliseconds backoff(int retry, double jitter) const;
};

bool is_throttling_code(std::string_view code);
bool is_transient_code(std::string_view code);
// Whether an HTTP status alone marks a fault worth retrying (500, 502, 503, 504).
bool is_transient_status(std::uint16_t status);

// A uniformly distributed value in [0, 1) for back-off jitter.
double jitter();

}  // namespace aws
