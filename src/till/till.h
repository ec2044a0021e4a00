// corvantis-till: a view-only merchant checkout for the development network.
// It keeps a view key and invoice files in a directory of its own, asks a
// node on the same machine for the chain, re-verifies every block itself and
// reports which invoices are paid and whether the goods may be handed over.
// One subcommand per run; no threads, no log, no state but the directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crypto/keys.h"
#include "till/error.h"
#include "types/result.h"
#include "types/version.h"
#include "wallet/counter.h"

namespace till {

inline constexpr const char* PROGRAM_NAME = "corvantis-till";
inline constexpr const char* PROGRAM_VERSION = types::VERSION;
inline constexpr std::uint64_t DEFAULT_CONFIRMATIONS = 10;
inline constexpr std::uint64_t MAX_CONFIRMATIONS = 10'000;

struct AddressCommand {};
struct InvoiceCommand {
    std::string reference;
    std::uint64_t darks = 0;
    std::string description;
    std::optional<std::uint64_t> expires_in;
};
struct TillCommand {
    std::uint64_t confirmations = DEFAULT_CONFIRMATIONS;
    bool json = false;
};
using Command = std::variant<AddressCommand, InvoiceCommand, TillCommand>;

struct Cli {
    std::string network = "devnet";
    std::filesystem::path datadir;
    std::filesystem::path view_key_file;
    std::string rpc;
    Command command;
};

// The address of the wallet a view key belongs to.
crypto::Address view_key_address(const crypto::ViewKey& key);

// "confirmed", "confirming:3/10", …: the settlement as one word.
std::string settlement_word(const wallet::Settlement& settlement);
// One report line, line feed included, as text or as compact JSON.
std::string report_line(const wallet::Invoice& invoice, const wallet::InvoiceStatus& status,
                        const wallet::Settlement& settlement, std::uint64_t tip, bool json);

// The start-up checks and the subcommand; what it prints goes to `out`.
types::Result<void, Error> run(const Cli& cli, std::ostream& out);

// The whole program: 0 on success, 1 with "Error: …" on `err`, 2 for a
// command line the parser refused (0 for help and version).
// An exception escaping here (out of memory) is a fault of the program and ends it.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace till
