#include "host/bin/oneshot.hpp"

#include <variant>

#include "host/cli.hpp"
#include "sdk/client.hpp"
#include "sdk/signing.hpp"

namespace host::bin {

boost::asio::awaitable<Outcome> oneshot(OneShot command) {
  const bool deposit = std::holds_alternative<oneshot_cmd::Presign>(command) ||
                       std::holds_alternative<oneshot_cmd::Complete>(command) ||
                       std::holds_alternative<oneshot_cmd::Submit>(command);
  const auto env = deposit ? granary_env() : larch_env();
  if (!env) co_return Outcome{1, env.error() + "\n"};

  // The backend client needs the tenant's signing key before anything is sent.
  const auto signer = sdk::ModeBSigner::from_env();
  if (!signer) co_return Outcome::error(sdk::ClientError::sign(signer.error()).debug());

  co_return Outcome::error("one-shot commands are not available in this build");
}

}  // namespace host::bin
