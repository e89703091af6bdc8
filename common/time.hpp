#pragma once

#include <cstdint>

namespace common {

// Whole seconds since the Unix epoch; 0 when the clock is before it.
std::int64_t unix_now();

}  // namespace common
