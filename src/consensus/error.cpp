/*
 * Builds consensus errors and turns them into text. The factories start from a default error and
 * fill in just the fields their kind uses; message() and debug() then switch on the kind and read
 * the same fields back. A kind, its factory and its case in both switches must therefore agree on
 * which fields carry data.
 */
#include "consensus/error.h"

#include <utility>

namespace consensus {
namespace {

using Kind = ConsensusError::Kind;

// The names are spelled exactly like the enumerators, and debug() prints them as they are, so
// renaming one here changes the debugging text.
const char* kind_name(Kind k) noexcept {
    switch (k) {
        case Kind::UnfairGenesis: return "UnfairGenesis";
        case Kind::Codec: return "Codec";
        case Kind::Tx: return "Tx";
        case Kind::Ledger: return "Ledger";
        case Kind::BadVersion: return "BadVersion";
        case Kind::BadTxCount: return "BadTxCount";
        case Kind::BadPow: return "BadPow";
        case Kind::CheckpointMismatch: return "CheckpointMismatch";
        case Kind::BadDifficulty: return "BadDifficulty";
        case Kind::BadPrev: return "BadPrev";
        case Kind::BadHeight: return "BadHeight";
        case Kind::BadReward: return "BadReward";
        case Kind::BadTxRoot: return "BadTxRoot";
        case Kind::BadUtxoRoot: return "BadUtxoRoot";
        case Kind::BadKernelSum: return "BadKernelSum";
        case Kind::TimestampTooFarAhead: return "TimestampTooFarAhead";
        case Kind::TimestampBeforeMedian: return "TimestampBeforeMedian";
        case Kind::ReorgTooDeep: return "ReorgTooDeep";
        case Kind::MiningAborted: return "MiningAborted";
    }
    // Reached only when the value is none of the enumerators, for instance after a cast from a raw
    // byte. With no default in the switch, a compiler can warn about a kind that was added without
    // a name.
    return "Unknown";
}

// A quoted string the way a debugging dump shows it.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        // The backslash goes out first and the character itself follows at the end of the loop, so
        // a"b becomes "a\"b".
        if (c == '"' || c == '\\') out.push_back('\\');
        // A newline is replaced rather than prefixed, hence the continue: the raw character must
        // not follow its escape. This keeps the text on one line. Other control characters pass
        // through unchanged.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace

// Serves the four kinds that carry nothing but text. The kind is not checked here; with any other
// kind the text would be stored and compared by ==, but printed by neither message() nor debug().
ConsensusError ConsensusError::with_text(Kind k, std::string text) {
    ConsensusError e = of(k);
    e.text = std::move(text);
    return e;
}

// The 32-bit versions widen into the same 64-bit fields that bad_difficulty uses, so both kinds
// can share one debug() case.
ConsensusError ConsensusError::bad_version(std::uint32_t got, std::uint32_t expected) {
    ConsensusError e = of(Kind::BadVersion);
    e.got = got;
    e.expected = expected;
    return e;
}

ConsensusError ConsensusError::bad_difficulty(std::uint64_t got, std::uint64_t expected) {
    ConsensusError e = of(Kind::BadDifficulty);
    e.got = got;
    e.expected = expected;
    return e;
}

// The order is height, found id, expected id. Both ids are plain strings, so swapping them
// compiles and reverses the meaning of the message.
ConsensusError ConsensusError::checkpoint_mismatch(std::uint64_t height, std::string got_id, std::string expected_id) {
    ConsensusError e = of(Kind::CheckpointMismatch);
    e.height = height;
    e.got_id = std::move(got_id);
    e.expected_id = std::move(expected_id);
    return e;
}

// Fields that a kind does not use are ignored here, though == still compares them: two errors can
// read the same and be unequal.
std::string ConsensusError::message() const {
    using std::to_string;
    switch (kind) {
        case Kind::UnfairGenesis: return "unfair genesis: " + text;
        case Kind::Codec: return "codec: " + text;
        case Kind::Tx: return "tx: " + text;
        case Kind::Ledger: return "ledger: " + text;
        case Kind::BadVersion: return "protocol version " + to_string(got) + ", expected " + to_string(expected);
        case Kind::BadTxCount: return "invalid transaction count";
        case Kind::BadPow: return "insufficient proof of work";
        case Kind::CheckpointMismatch:
            // The space after the last escape matters: a hexadecimal digit there would be read as
            // part of the escape.
            return "block " + to_string(height) + " is " + got_id + " but this build is pinned to " + expected_id +
                   " \xE2\x80\x94 that is a different chain, not a longer one";
        case Kind::BadDifficulty: return "difficulty " + to_string(got) + ", expected " + to_string(expected);
        case Kind::BadPrev: return "previous hash does not link to our tip";
        case Kind::BadHeight: return "unexpected height";
        case Kind::BadReward: return "block reward does not match the emission schedule";
        case Kind::BadTxRoot: return "transaction root mismatch";
        case Kind::BadUtxoRoot: return "UTXO root mismatch";
        case Kind::BadKernelSum: return "kernel sum mismatch";
        case Kind::TimestampTooFarAhead: return "timestamp too far in the future";
        case Kind::TimestampBeforeMedian: return "timestamp not after median time past";
        case Kind::ReorgTooDeep: return "reorg exceeds the maximum permitted depth";
        case Kind::MiningAborted: return "mining aborted";
    }
    return "unknown consensus error";
}

// Strings are quoted and escaped here, unlike in message(), so an empty text shows as Ledger("")
// and its end is always visible.
std::string ConsensusError::debug() const {
    using std::to_string;
    std::string name = kind_name(kind);
    switch (kind) {
        case Kind::UnfairGenesis:
        case Kind::Codec:
        case Kind::Tx:
        case Kind::Ledger: return name + "(" + quoted(text) + ")";
        case Kind::BadVersion:
        case Kind::BadDifficulty:
            return name + " { got: " + to_string(got) + ", expected: " + to_string(expected) + " }";
        case Kind::CheckpointMismatch:
            return name + " { height: " + to_string(height) + ", got: " + quoted(got_id) +
                   ", expected: " + quoted(expected_id) + " }";
        // Kinds without data print their bare name. A new kind that carries fields also lands
        // here, silently losing them, until it gets a case of its own.
        default: return name;
    }
}

}  // namespace consensus
