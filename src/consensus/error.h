// The error of the whole consensus engine. The order of the kinds and their
// texts are fixed: callers (and peers reading our refusals) match on them.
#pragma once

#include <cstdint>
#include <string>

namespace consensus {

struct ConsensusError {
    enum class Kind : std::uint8_t {
        UnfairGenesis,          // text
        Codec,                  // text
        Tx,                     // text
        Ledger,                 // text
        BadVersion,             // got, expected
        BadTxCount,
        BadPow,
        CheckpointMismatch,     // height, got_id, expected_id
        BadDifficulty,          // got, expected
        BadPrev,
        BadHeight,
        BadReward,
        BadTxRoot,
        BadUtxoRoot,
        BadKernelSum,
        TimestampTooFarAhead,
        TimestampBeforeMedian,
        ReorgTooDeep,
        MiningAborted,
    };

    Kind kind = Kind::BadPrev;
    std::string text;
    std::uint64_t got = 0;
    std::uint64_t expected = 0;
    std::uint64_t height = 0;
    std::string got_id;
    std::string expected_id;

    static ConsensusError of(Kind k) {
        ConsensusError e;
        e.kind = k;
        return e;
    }
    static ConsensusError with_text(Kind k, std::string text);
    static ConsensusError ledger(std::string text) { return with_text(Kind::Ledger, std::move(text)); }
    static ConsensusError bad_version(std::uint32_t got, std::uint32_t expected);
    static ConsensusError bad_difficulty(std::uint64_t got, std::uint64_t expected);
    static ConsensusError checkpoint_mismatch(std::uint64_t height, std::string got_id, std::string expected_id);

    // The display text, e.g. "difficulty 4999, expected 5000".
    std::string message() const;
    // The debugging form: "BadDifficulty { got: 4999, expected: 5000 }",
    // "Ledger(\"...\")", "BadPrev".
    std::string debug() const;

    friend bool operator==(const ConsensusError&, const ConsensusError&) = default;
};

}  // namespace consensus
