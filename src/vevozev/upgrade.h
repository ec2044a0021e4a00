// Upgrade of a legacy pruned data directory (1.1.x) whose commit record
// lacks complete seals: the old chain files go into a recovery backup and
// the directory restarts from a fresh, verified genesis. Never seals history
// whose bodies are gone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <span>
#include <string>

#include "types/network.h"
#include "types/result.h"
#include "vevozev/error.h"

namespace vevozev {

// Succeeds only for pruned data starting above height 0 whose horizon or
// header fingerprint is missing or empty.
types::Result<void, Error> legacy_pruned_check(const std::filesystem::path& datadir);

// True when the arguments after the program name hold "--network" or
// "--network=…": a network left to the parser's default does not count.
bool network_given_explicitly(std::span<const std::string> args);

types::Result<std::uint8_t, Error> run_upgrade_pruned(types::NetworkId network, bool explicit_network,
                                                      const std::filesystem::path& datadir, bool force, bool json,
                                                      std::ostream& out);

}  // namespace vevozev
