// corvantis-vevozev: the operator toolkit's command line and dispatch.
//
// One invocation parses its options, checks the network, runs one subcommand
// and exits with a status scripts can test: 0 or 1 as the subcommand says,
// 2 for any error. Everything is written to the given streams, so the whole
// program runs in-process under test.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>

#include "types/network.h"
#include "types/result.h"
#include "types/version.h"
#include "vevozev/error.h"

namespace vevozev {

inline constexpr const char* PROGRAM_NAME = "corvantis-vevozev";
inline constexpr const char* PROGRAM_VERSION = types::VERSION;

enum class Cmd : std::uint8_t { Doctor, Status, Verify, Service, Selfhost, UpgradePruned, Genesis };

struct Cli {
    std::string network = "mainnet";
    bool json = false;
    Cmd cmd = Cmd::Genesis;
};

// Per-network ports: RPC 17881 + index, peer-to-peer 17891 + index.
inline constexpr unsigned RPC_PORT_BASE = 17881;
inline constexpr unsigned P2P_PORT_BASE = 17891;
inline constexpr std::uint16_t LIGHT_PORT_DEFAULT = 17888;

// "unknown network '{0}' (mainnet, testnet or devnet)" for anything but the
// three names, byte for byte.
types::Result<types::NetworkId, Error> select_network(const std::string& text);

// Parses `args` (the program name first) and runs the subcommand. Parser
// failures, help and version are answered by the parser on `out`/`err` and
// come back as a status; everything else that fails comes back as an error.
types::Result<std::uint8_t, Error> run(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// run, with an error printed as "error: message: cause…" and status 2.
// An exception escaping here (out of memory, a parser set up wrongly) is a
// fault of the program and ends it.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace vevozev
