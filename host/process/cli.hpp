#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace host {

namespace oneshot_cmd {
struct Library {
  bool operator==(const Library&) const = default;
};
struct Search {
  std::string q;
  bool all_results = false;
  std::optional<std::uint32_t> max_chain;
  bool operator==(const Search&) const = default;
};
struct Fetch {
  std::string isa;
  bool operator==(const Fetch&) const = default;
};
struct Presign {
  std::string book_id;
  std::string object_key;
  std::optional<std::uint64_t> size;
  bool operator==(const Presign&) const = default;
};
struct Complete {
  std::string book_id;
  std::string object_key;
  bool operator==(const Complete&) const = default;
};
struct Submit {
  std::vector<std::string> book_ids;
  bool operator==(const Submit&) const = default;
};
}  // namespace oneshot_cmd

using OneShot = std::variant<oneshot_cmd::Library, oneshot_cmd::Search, oneshot_cmd::Fetch,
                             oneshot_cmd::Presign, oneshot_cmd::Complete, oneshot_cmd::Submit>;

namespace command {
struct Help {
  bool operator==(const Help&) const = default;
};
struct UnknownCommand {
  bool operator==(const UnknownCommand&) const = default;
};
struct MissingOption {
  std::string_view option;  // "--q", "--max-chain", "--isa", "--book-id", "--object-key", "--size"
  bool operator==(const MissingOption&) const = default;
};
struct Stdio {
  bool operator==(const Stdio&) const = default;
};
struct Serve {
  bool inherited_listener = false;
  bool operator==(const Serve&) const = default;
};
}  // namespace command

using Command = std::variant<command::Help, command::UnknownCommand, command::MissingOption,
                             command::Stdio, command::Serve, OneShot>;

inline constexpr std::string_view kHelpText =
    "integrator host\n"
    "\n"
    "serve              HTTP host (default). --http is the same command\n"
    "stdio              MCP on stdin and stdout\n"
    "library            catalog JSON on stdout\n"
    "search --q TEXT    search JSON on stdout (--all-results, --max-chain N)\n"
    "fetch --isa ISA    one block JSON on stdout\n"
    "presign --book-id ID --object-key KEY [--size N]\n"
    "complete --book-id ID --object-key KEY\n"
    "submit --book-id ID\n";

// Parses the process arguments (without the program name). Reads LISTEN_FDS and nothing else.
Command parse(const std::vector<std::string>& args);

// True when the LISTEN_FDS value names at least one inherited socket.
bool listen_fds_inherited(const std::optional<std::string>& listen_fds);

using Args = std::vector<std::string>;
Command parse_search(const Args& rest);
Command parse_fetch(const Args& rest);
Command parse_presign(const Args& rest);
Command parse_complete(const Args& rest);
Command parse_submit(const Args& rest);

struct BookObject {
  std::string book_id;
  std::string object_key;
  std::optional<std::uint64_t> size;
};
std::expected<BookObject, Command> parse_book_object(const Args& rest);

// (base address, tenant id) for the query-service commands, or the message to print.
std::expected<std::pair<std::string, std::string>, std::string> larch_env();
// (base address, tenant id) for the deposit commands, or the message to print.
std::expected<std::pair<std::string, std::string>, std::string> granary_env();

}  // namespace host
