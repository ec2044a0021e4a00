// The legacy pruned recovery: a chain an older release left pruned that
// cannot be migrated in place is backed up inside the data directory and
// replaced by a fresh genesis chain, wallet untouched, on a one-shot thread
// while no node runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "types/network.h"

namespace core {

struct LegacyRecoveryResult {
    enum class Kind : std::uint8_t {
        Recovered,    // `text`: the backup directory
        NotEligible,  // the chain needs no recovery any more
        Refused,      // `text`: why, causes joined by ": "
    };
    Kind kind = Kind::Refused;
    std::string text;
};

// Filled once by the job; the frame only try-locks it.
struct LegacyRecoveryCell {
    std::mutex mu;
    std::optional<LegacyRecoveryResult> result;
};

inline constexpr std::string_view NOT_ELIGIBLE_TEXT = "the datadir is no longer an eligible legacy pruned chain";

// The job proper: the directory, its lock file, the eligibility and the
// recovery routine, in that order; the first that fails ends it.
LegacyRecoveryResult run_legacy_recovery(const std::filesystem::path& data_dir, types::NetworkId network);

}  // namespace core
