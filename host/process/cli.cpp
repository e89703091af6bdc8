/*
 * Turns the process arguments into one Command value and reads the environment settings that
 * one-shot commands need. parse picks the command from the first word and hands the remaining
 * words to a parser for that command. These parsers do not print or exit: a bad command line comes
 * back as UnknownCommand or MissingOption for the caller to report. larch_env and granary_env are
 * separate from parsing, so a command line can be parsed without a base address or tenant being
 * set.
 */
#include "host/process/cli.hpp"

#include "common/env.hpp"
#include "common/text.hpp"

namespace host {
namespace {

using command::MissingOption;
using command::UnknownCommand;

}  // namespace

bool listen_fds_inherited(const std::optional<std::string>& listen_fds) {
  if (!listen_fds) return false;
  const auto n = common::parse_u32(*listen_fds);
  // Unset, unreadable as a number and "0" all mean no inherited socket; "1" or more means there is
  // one.
  return n && *n != 0;
}

Command parse(const std::vector<std::string>& args) {
  const common::EnvValue fds = common::env_raw("LISTEN_FDS");
  const bool inherited =
      listen_fds_inherited(fds.has_value() ? std::optional(fds.value) : std::nullopt);

  // Help is tested before anything is dropped, so it wins whatever follows it.
  if (!args.empty() && (args.front() == "--help" || args.front() == "-h")) return command::Help{};

  Args rest;
  rest.reserve(args.size());
  for (const auto& a : args) {
    // The flag is dropped wherever it stands: "--http" alone leaves nothing and serves, while
    // "--http stdio" is the same as "stdio".
    if (a != "--http") rest.push_back(a);
  }
  if (rest.empty()) return command::Serve{inherited};
  // A copy, not a reference: the erase below shifts the remaining words down, and a reference to
  // the front would then show the next word.
  const std::string first = rest.front();
  rest.erase(rest.begin());
  if (first == "serve") return command::Serve{inherited};
  if (first == "stdio") return command::Stdio{};
  if (first == "library") return OneShot{oneshot_cmd::Library{}};
  if (first == "search") return parse_search(rest);
  if (first == "fetch") return parse_fetch(rest);
  if (first == "presign") return parse_presign(rest);
  if (first == "complete") return parse_complete(rest);
  if (first == "submit") return parse_submit(rest);
  // Reached when --http came before the help flag, which hid it from the first test.
  if (first == "--help" || first == "-h") return command::Help{};
  return UnknownCommand{};
}

// Reads options from left to right and stops at the first bad one, so an unknown word is reported
// before a missing --q. The word after --q is taken as it is, even when it begins with dashes. The
// last --q counts.
Command parse_search(const Args& rest) {
  oneshot_cmd::Search s;
  std::optional<std::string> q;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (a == "--q") {
      if (i + 1 < rest.size()) {
        q = rest[++i];
      } else {
        // A final --q without a value also cancels an earlier one: "--q a --q" ends as a missing
        // --q.
        q.reset();
      }
    } else if (a == "--all-results") {
      s.all_results = true;
    } else if (a == "--max-chain") {
      if (i + 1 >= rest.size()) return MissingOption{"--max-chain"};
      const auto n = common::parse_u32(rest[++i]);
      // A value that is not a 32-bit unsigned number is reported like an absent one. MissingOption
      // holds a string_view, so it must be given text that lives on, such as this literal.
      if (!n) return MissingOption{"--max-chain"};
      s.max_chain = *n;
    } else {
      return UnknownCommand{};
    }
  }
  if (!q) return MissingOption{"--q"};
  s.q = std::move(*q);
  return OneShot{std::move(s)};
}

Command parse_fetch(const Args& rest) {
  std::optional<std::string> isa;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != "--isa") return UnknownCommand{};
    if (i + 1 < rest.size()) {
      isa = rest[++i];
    } else {
      isa.reset();
    }
  }
  if (!isa) return MissingOption{"--isa"};
  return OneShot{oneshot_cmd::Fetch{std::move(*isa)}};
}

// Shared by presign and complete. The error type is Command, so that callers can return it
// unchanged as their own result.
std::expected<BookObject, Command> parse_book_object(const Args& rest) {
  std::optional<std::string> book_id, object_key;
  std::optional<std::uint64_t> size;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    const bool has_value = i + 1 < rest.size();
    if (a == "--book-id") {
      // The index moves on only when a value exists; otherwise the option is cleared and reported
      // after the loop.
      book_id = has_value ? std::optional(rest[++i]) : std::nullopt;
    } else if (a == "--object-key") {
      object_key = has_value ? std::optional(rest[++i]) : std::nullopt;
    } else if (a == "--size") {
      if (!has_value) return std::unexpected(MissingOption{"--size"});
      const auto n = common::parse_u64(rest[++i]);
      if (!n) return std::unexpected(MissingOption{"--size"});
      size = *n;
    } else {
      return std::unexpected(UnknownCommand{});
    }
  }
  // With both options absent, --book-id is the one reported.
  if (!book_id) return std::unexpected(MissingOption{"--book-id"});
  if (!object_key) return std::unexpected(MissingOption{"--object-key"});
  return BookObject{std::move(*book_id), std::move(*object_key), size};
}

Command parse_presign(const Args& rest) {
  auto bo = parse_book_object(rest);
  if (!bo) return std::move(bo.error());
  return OneShot{oneshot_cmd::Presign{std::move(bo->book_id), std::move(bo->object_key), bo->size}};
}

Command parse_complete(const Args& rest) {
  auto bo = parse_book_object(rest);
  if (!bo) return std::move(bo.error());
  // Complete has no size field: --size is still parsed, and a bad number still fails, but the
  // value goes no further.
  return OneShot{oneshot_cmd::Complete{std::move(bo->book_id), std::move(bo->object_key)}};
}

Command parse_submit(const Args& rest) {
  oneshot_cmd::Submit s;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != "--book-id") return UnknownCommand{};
    if (i + 1 >= rest.size()) return MissingOption{"--book-id"};
    // Repeated options add up, in the order given and with duplicates kept: "--book-id a --book-id
    // b" submits a and b.
    s.book_ids.push_back(rest[++i]);
  }
  if (s.book_ids.empty()) return MissingOption{"--book-id"};
  return OneShot{std::move(s)};
}

namespace {

std::expected<std::pair<std::string, std::string>, std::string> base_and_tenant(
    const char* base_var, std::string missing_base) {
  auto base = common::env_var(base_var);
  // The base address is checked first, so its message is the one shown when both settings are
  // absent.
  if (!base) return std::unexpected(std::move(missing_base));
  // No default tenant here: an operator's command names its tenant, and an empty one is none.
  auto tenant = common::tenant_id_env();
  if (!tenant) return std::unexpected(std::string("TENANT_ID is required"));
  return std::pair{std::move(*base), std::move(*tenant)};
}

}  // namespace

std::expected<std::pair<std::string, std::string>, std::string> larch_env() {
  return base_and_tenant("LARCH_API_URL", "LARCH_API_URL is required");
}

std::expected<std::pair<std::string, std::string>, std::string> granary_env() {
  return base_and_tenant("GRANARY_API_URL", "GRANARY_API_URL is required");
}

}  // namespace host
