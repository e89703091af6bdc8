#pragma once

// The process-wide stores. The executable builds one set at start-up; every copy of the server
// (one per MCP session) and the HTTP host's Bearer gate share it, so the in-memory maps, the
// catalog cache and the DynamoDB clients exist once per process. A test builds its own.

#include <memory>

#include "host/accounts/quota.hpp"
#include "host/accounts/token_store.hpp"
#include "host/graphs/reconstruction_store.hpp"
#include "host/tools/library_cache.hpp"

namespace host {

struct Stores {
  std::shared_ptr<TokenStore> tokens = std::make_shared<TokenStore>();
  std::shared_ptr<QuotaStore> quota = std::make_shared<QuotaStore>();
  std::shared_ptr<ReconstructionStore> graphs = std::make_shared<ReconstructionStore>();
  std::shared_ptr<LibraryCache> library = std::make_shared<LibraryCache>();
};

}  // namespace host
