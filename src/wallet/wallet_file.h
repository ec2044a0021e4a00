// The wallet's persistent state apart from its keys, and its JSON forms.
//
// One record serves three uses: the plaintext wallet file (pretty layout),
// the "db" member of the vault plaintext (compact layout), and equality of
// two states (their compact layouts compared byte for byte). The reader is
// strict: unknown members (except in an invoice), repeated members and
// missing required members refuse the whole document.
//
// Records that hold secrets (blinding factors, key offsets, memos, amounts,
// saved transactions, swap payloads) overwrite them when they are released,
// copies and moved-from values included.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json/error.h"
#include "crypto/group.h"
#include "types/result.h"

namespace wallet {

using Bytes32 = std::array<std::uint8_t, 32>;

struct WalletError;

// Overwrites the whole storage of a text (its capacity, not only its size).
void wipe_text(std::string& text) noexcept;

struct OwnedOutput {
    Bytes32 commit{};
    std::uint64_t value = 0;
    std::string blind_hex;
    std::string key_offset_hex;
    std::string memo;
    std::uint64_t height = 0;
    bool spent = false;
    bool is_coinbase = false;

    OwnedOutput() = default;
    OwnedOutput(const OwnedOutput&) = default;
    OwnedOutput(OwnedOutput&&) = default;
    OwnedOutput& operator=(const OwnedOutput&) = default;
    OwnedOutput& operator=(OwnedOutput&&) = default;
    ~OwnedOutput();

    // Decodes `blind_hex` or `key_offset_hex` when it is used: "bad scalar
    // hex", "scalar must be 32 bytes" or "non-canonical scalar in wallet file".
    static types::Result<crypto::Scalar, WalletError> scalar(std::string_view hex);

    friend bool operator==(const OwnedOutput&, const OwnedOutput&) = default;
};

enum class Direction : std::uint8_t { Received = 0, Sent = 1, Mined = 2 };

struct HistoryEntry {
    Direction direction = Direction::Received;
    std::uint64_t amount = 0;
    std::uint64_t fee = 0;
    std::string memo;
    std::optional<std::uint64_t> height;
    std::string txid;
    std::uint64_t timestamp = 0;
    std::vector<Bytes32> spent_commits;
    std::optional<std::string> raw;
    bool quarantined = false;
    bool failed = false;

    HistoryEntry() = default;
    HistoryEntry(const HistoryEntry&) = default;
    HistoryEntry(HistoryEntry&&) = default;
    HistoryEntry& operator=(const HistoryEntry&) = default;
    HistoryEntry& operator=(HistoryEntry&&) = default;
    ~HistoryEntry();

    // Direction sent, no height, not failed; quarantined does not matter.
    bool is_pending_send() const noexcept { return direction == Direction::Sent && !height.has_value() && !failed; }

    friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

struct Invoice {
    std::string reference;
    std::optional<std::uint64_t> amount_darks;
    std::string description;
    std::uint64_t created_unix = 0;
    std::optional<std::uint64_t> expires_unix;
    std::optional<std::string> closed_note;

    // The first broken invoice rule as its message; the rules live with the
    // counter (counter.cpp).
    std::optional<std::string> check() const;

    friend bool operator==(const Invoice&, const Invoice&) = default;
};

struct AirSignature {
    std::string intent;
    std::string raw;

    AirSignature() = default;
    AirSignature(const AirSignature&) = default;
    AirSignature(AirSignature&&) = default;
    AirSignature& operator=(const AirSignature&) = default;
    AirSignature& operator=(AirSignature&&) = default;
    ~AirSignature();

    friend bool operator==(const AirSignature&, const AirSignature&) = default;
};

namespace swap_journal {

struct Record {
    std::string id;
    std::uint64_t revision = 0;
    std::string payload;

    Record() = default;
    Record(const Record&) = default;
    Record(Record&&) = default;
    Record& operator=(const Record&) = default;
    Record& operator=(Record&&) = default;
    ~Record();

    friend bool operator==(const Record&, const Record&) = default;
};

}  // namespace swap_journal

struct Journal {
    std::uint32_t v = 1;
    std::vector<swap_journal::Record> records;

    // The shape checks, in their fixed order; the first failure is returned.
    types::Result<void, WalletError> validate() const;

    friend bool operator==(const Journal&, const Journal&) = default;
};

// Keyed by the Air nonce; std::string orders by bytes, the order written.
using AirSigned = std::map<std::string, AirSignature>;

struct WalletFile {
    std::vector<OwnedOutput> outputs;
    std::uint64_t scanned_to = 0;
    std::vector<HistoryEntry> history;
    std::uint64_t birth_height = 0;
    std::vector<std::string> reserved;
    std::string scanned_tip;
    std::vector<Invoice> invoices;
    AirSigned air_signed;
    Journal swap_journal;

    // The compact layout: no whitespace at all.
    std::string serialize() const;
    // The pretty layout of the wallet file: two spaces per level, one member
    // or element per line, no line end after the final brace.
    std::string serialize_pretty() const;
    // A whole text holding one wallet file, in either layout or positional.
    static types::Result<WalletFile, codec::json::Error> deserialize(std::string_view text);

    friend bool operator==(const WalletFile&, const WalletFile&) = default;
};

// The legacy plaintext database as the migration into a vault reads it: the
// first eight members, no swap journal (one present is an unknown member).
struct Database {
    std::vector<OwnedOutput> outputs;
    std::uint64_t scanned_to = 0;
    std::vector<HistoryEntry> history;
    std::uint64_t birth_height = 0;
    std::vector<std::string> reserved;
    std::string scanned_tip;
    std::vector<Invoice> invoices;
    AirSigned air_signed;

    // Bytes whose strings must be valid UTF-8.
    static types::Result<Database, codec::json::Error> deserialize(std::span<const std::uint8_t> bytes);
};

// Two states are the same database exactly when their compact layouts are
// byte-identical; both buffers are wiped before they are released.
bool same_state(const WalletFile& a, const WalletFile& b);

// "received", "sent", "mined".
std::string_view direction_text(Direction d) noexcept;

// One invoice alone, as the till keeps it in a file of its own: the compact
// layout, members in writing order; and read back from a whole text with
// nothing but white space around the record.
std::string serialize_invoice(const Invoice& invoice);
types::Result<Invoice, codec::json::Error> parse_invoice(std::string_view text);

}  // namespace wallet

namespace wallet {

// The vault plaintext: format version, network name, hexadecimal seed and
// the database, compact, in this order.
struct StateDocument {
    std::uint32_t v = 0;
    std::string network;
    std::string seed;  // wiped on release
    WalletFile db;

    StateDocument() = default;
    StateDocument(StateDocument&&) = default;
    StateDocument& operator=(StateDocument&&) = default;
    StateDocument(const StateDocument&) = delete;
    StateDocument& operator=(const StateDocument&) = delete;
    ~StateDocument();

    // One object (each key once, no unknown key) or the positional array of
    // the four values; network and seed without escape sequences.
    static types::Result<StateDocument, codec::json::Error> parse(std::string_view text);
};

// Appends the compact document to `out`.
void write_state_document(std::string& out, std::string_view network, std::string_view seed_hex, const WalletFile& db);

}  // namespace wallet
