#pragma once

#include <boost/asio/awaitable.hpp>

#include "host/bin/outcome.hpp"
#include "host/process/cli.hpp"

namespace host::bin {

// Runs one one-shot command: one backend call, one JSON line on standard output.
boost::asio::awaitable<Outcome> oneshot(OneShot command);

}  // namespace host::bin
