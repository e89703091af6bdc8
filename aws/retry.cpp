/*
 * Holds the decisions behind retrying a failed call: which error codes and statuses are temporary,
 * and how long to wait. The delay takes its random factor as an argument, so it is repeatable for
 * given inputs.
 */
#include "aws/retry.hpp"

#include <algorithm>
#include <random>

namespace aws {

std::chrono::milliseconds RetryPolicy::backoff(int retry, double jitter) const {
  // A retry of 0 or below counts as the first, and the limit of 30 keeps the shift within 64 bits.
  const int exponent = std::clamp(retry - 1, 0, 30);
  const double cap = static_cast<double>(max_backoff.count());
  const double grown = std::min(cap, static_cast<double>(base_delay.count()) *
                                         static_cast<double>(std::int64_t{1} << exponent));
  // Jitter scales the delay after the cap, so capped waits still spread out. With the defaults,
  // retry 3 grows to 400 ms and jitter 0.5 gives 200 ms; retry 9 would reach 25,600 ms and is held
  // to 20,000.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::clamp(jitter, 0.0, 1.0) * grown));
}

bool is_throttling_code(std::string_view code) {
  static constexpr std::string_view kCodes[] = {"Throttling",
                                                "ThrottlingException",
                                                "ThrottledException",
                                                "RequestThrottledException",
                                                "TooManyRequestsException",
                                                "ProvisionedThroughputExceededException",
                                                "TransactionInProgressException",
                                                "RequestLimitExceeded",
                                                "BandwidthLimitExceeded",
                                                "LimitExceededException",
                                                "RequestThrottled",
                                                "SlowDown",
                                                "PriorRequestNotComplete",
                                                "EC2ThrottledException"};
  // The match is exact and case-sensitive, so a code carrying a namespace prefix is not
  // recognised.
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

bool is_transient_code(std::string_view code) {
  return code == "RequestTimeout" || code == "RequestTimeoutException" || code == "InternalError" ||
         code == "InternalServerError" || code == "InternalFailure" || code == "ServiceUnavailable";
}

bool is_transient_status(std::uint16_t status) {
  return status == 500 || status == 502 || status == 503 || status == 504;
}

double jitter() {
  // One generator per thread, seeded once, needs no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace aws
