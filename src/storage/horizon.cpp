/*
 * Turns a ledger state into the horizon's JSON text and back. Text in memory and a size-limited
 * file stream share one reading path: the JSON fills a HorizonFile, and its hex strings become
 * bytes while the state is built. Failing to read the file is reported apart from corrupt content.
 * The resulting state carries mainnet's fork heights, so a caller has to pass it to
 * adopt_for_network before using it on a chain.
 */
#include "storage/horizon.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "codec/json/read.h"
#include "storage/file_source.h"
#include "types/hash256.h"

namespace storage {

namespace {

using ::codec::json::MemberRule;
using ::codec::json::StructDesc;

// A key's position here is the case number in read_json for HorizonUtxo, so the two must change
// together. horizon_text spells the same names itself and has to follow as well.
constexpr std::array<std::string_view, 4> kUtxoKeys = {"commit", "output_pk", "height", "is_coinbase"};
constexpr std::array<MemberRule, 4> kUtxoRules = {MemberRule::required, MemberRule::required, MemberRule::required,
                                                  MemberRule::required};
constexpr StructDesc kUtxoDesc{"struct HorizonUtxo", "struct HorizonUtxo with 4 elements", kUtxoKeys, kUtxoRules};

// Paired by position with the cases of read_json for HorizonFile, and listed in the order
// horizon_text writes them.
constexpr std::array<std::string_view, 8> kFileKeys = {
    "height", "minted", "burned", "tx_count", "coinbase_maturity", "kernel_sum", "kernel_count", "utxos"};
constexpr std::array<MemberRule, 8> kFileRules = {MemberRule::required, MemberRule::required, MemberRule::required,
                                                  MemberRule::required, MemberRule::required, MemberRule::required,
                                                  MemberRule::required, MemberRule::required};
constexpr StructDesc kFileDesc{"struct HorizonFile", "struct HorizonFile with 8 elements", kFileKeys, kFileRules};

// The key is copied without escaping, so it must be plain text. `first` leaves out the comma for
// the member that opens an object.
void put_u64(std::string& out, std::string_view key, std::uint64_t v, bool first = false) {
    if (!first) out.push_back(',');
    out.push_back('"');
    out += key;
    out += "\":";
    out += std::to_string(v);
}

void put_hex(std::string& out, std::string_view key, const std::array<std::uint8_t, 32>& bytes, bool first = false) {
    if (!first) out.push_back(',');
    out.push_back('"');
    out += key;
    out += "\":\"";
    out += types::to_hex(bytes.data(), bytes.size());
    out.push_back('"');
}

// On failure `out` keeps its old value.
bool parse_hex32(const std::string& text, std::array<std::uint8_t, 32>& out) {
    auto h = types::Hash256::from_hex(text);
    if (!h) return false;
    out = h->bytes;
    return true;
}

// Shared by the memory and the stream reader. The hex strings are converted only after the whole
// document was accepted, so a JSON error is reported ahead of a bad commitment.
template <class R>
types::Result<ledger::LedgerState, StorageError> read_horizon(R& r) {
    auto file = ::codec::json::read_one<HorizonFile>(r);
    if (file) {
        // A record counts only if finish succeeds too; otherwise its error replaces the parsed
        // value and is sorted below like any other.
        if (auto done = r.finish(); !done) file = types::fail(std::move(done).error());
    }
    if (!file) {
        // A failure to read the file itself is an I/O error, not corruption.
        if (file.error().category == ::codec::json::ErrorCategory::io) {
            return types::fail(StorageError::from_io(to_storage_error(file.error().io)));
        }
        return types::fail(StorageError::with_text(StorageError::Kind::HorizonCorrupt, {}, file.error().message()));
    }
    return horizon_state(*file);
}

}  // namespace

// Readers found by argument-dependent lookup from the JSON layer.
template <class R>
types::Result<void, ::codec::json::Error> read_json(R& r, HorizonUtxo& out) {
    // The index is the member's place in kUtxoKeys; the default case is 3, is_coinbase.
    return ::codec::json::read_struct(r, kUtxoDesc, [&](std::size_t i) -> types::Result<void, ::codec::json::Error> {
        switch (i) {
            case 0: return ::codec::json::read_json(r, out.commit);
            case 1: return ::codec::json::read_json(r, out.output_pk);
            case 2: return ::codec::json::read_json(r, out.height);
            default: return ::codec::json::read_json(r, out.is_coinbase);
        }
    });
}

template <class R>
types::Result<void, ::codec::json::Error> read_json(R& r, HorizonFile& out) {
    // Here the default case is 7, the list of outputs, whose elements go through the HorizonUtxo
    // reader above.
    return ::codec::json::read_struct(r, kFileDesc, [&](std::size_t i) -> types::Result<void, ::codec::json::Error> {
        switch (i) {
            case 0: return ::codec::json::read_json(r, out.height);
            case 1: return ::codec::json::read_json(r, out.minted);
            case 2: return ::codec::json::read_json(r, out.burned);
            case 3: return ::codec::json::read_json(r, out.tx_count);
            case 4: return ::codec::json::read_json(r, out.coinbase_maturity);
            case 5: return ::codec::json::read_json(r, out.kernel_sum);
            case 6: return ::codec::json::read_json(r, out.kernel_count);
            default: return ::codec::json::read_json(r, out.utxos);
        }
    });
}

// Fork heights and the leaf version are not part of the text; adopt_for_network supplies them
// after reading.
std::string horizon_text(const ledger::LedgerState& state) {
    std::string out;
    // About 170 bytes per entry; sized once so the text is built in one buffer.
    out.reserve(256 + state.utxo.size() * 176);
    out.push_back('{');
    put_u64(out, "height", state.height, true);
    put_u64(out, "minted", state.minted);
    put_u64(out, "burned", state.burned);
    put_u64(out, "tx_count", state.tx_count);
    put_u64(out, "coinbase_maturity", state.coinbase_maturity);
    put_hex(out, "kernel_sum", state.kernels.sum);
    put_u64(out, "kernel_count", state.kernels.count);
    out += ",\"utxos\":[";
    bool first = true;
    for (const auto& [commit, entry] : state.utxo.entries()) {
        // The comma goes before an entry, not after it, so an empty set gives [] and no comma
        // trails the last entry.
        if (!first) out.push_back(',');
        first = false;
        out.push_back('{');
        put_hex(out, "commit", commit.bytes, true);
        put_hex(out, "output_pk", entry.output_pk);
        put_u64(out, "height", entry.height);
        // Also closes the entry's object, since is_coinbase is its last member.
        out += entry.is_coinbase ? ",\"is_coinbase\":true}" : ",\"is_coinbase\":false}";
    }
    out += "]}";
    return out;
}

types::Result<ledger::LedgerState, StorageError> horizon_state(const HorizonFile& file) {
    ledger::LedgerState state = ledger::LedgerState::for_network(types::NetworkId::Mainnet);
    state.height = file.height;
    state.minted = file.minted;
    state.burned = file.burned;
    state.tx_count = file.tx_count;
    state.coinbase_maturity = file.coinbase_maturity;
    state.kernels.count = file.kernel_count;
    for (const HorizonUtxo& u : file.utxos) {
        crypto::Commitment commit;
        ledger::UtxoEntry entry;
        if (!parse_hex32(u.commit, commit.bytes))
            return types::fail(StorageError::of(StorageError::Kind::BadHorizonCommit));
        if (!parse_hex32(u.output_pk, entry.output_pk)) {
            return types::fail(StorageError::of(StorageError::Kind::BadHorizonOutputPk));
        }
        entry.height = u.height;
        entry.is_coinbase = u.is_coinbase;
        state.utxo.insert(commit, entry);  // a repeated commitment keeps its first entry
    }
    // Parsed after the outputs, so when both are bad the error names the commitment or output key.
    if (!parse_hex32(file.kernel_sum, state.kernels.sum)) {
        return types::fail(StorageError::of(StorageError::Kind::BadHorizonKernelSum));
    }
    return state;
}

types::Result<ledger::LedgerState, StorageError> parse_horizon(std::span<const std::uint8_t> text) {
    ::codec::json::TextReader<::codec::json::MemoryInput> r{::codec::json::MemoryInput(text)};
    return read_horizon(r);
}

namespace {

types::Result<ledger::LedgerState, StorageError> read_horizon_file(const std::filesystem::path& path) {
    auto file = open_regular_for_read(path);
    if (!file) return types::fail(StorageError::from_io(std::move(file).error()));
    struct stat st {};
    // Asks the open descriptor and not the path, so the size belongs to the file about to be read
    // even if the path is replaced meanwhile.
    if (::fstat(file->fd(), &st) != 0) return types::fail(StorageError::from_io(IoError::from_errno(errno)));
    // A file of exactly kHorizonMaxBytes, 1073741824 bytes, still passes; one byte more is
    // refused.
    if (static_cast<std::uint64_t>(st.st_size) > kHorizonMaxBytes) {
        return types::fail(StorageError::from_io(
            IoError::custom(path.string() + " is larger than " + std::to_string(kHorizonMaxBytes) + " bytes")));
    }
    // The limit also holds if the file grows while it is read.
    FileSource source(*file, kHorizonMaxBytes);
    ::codec::json::TextReader<::codec::json::StreamInput> r{::codec::json::StreamInput(source)};
    // The source holds a reference to the file handle, so both locals have to live until this call
    // returns, as they do here.
    return read_horizon(r);
}

}  // namespace

types::Result<ledger::LedgerState, StorageError> load_horizon_file(const std::filesystem::path& path) {
    auto state = read_horizon_file(path);
    if (!state) return types::fail(naming_file(std::move(state).error(), path.string()));
    return state;
}

void adopt_for_network(ledger::LedgerState& state, types::NetworkId network) {
    const std::size_t i = types::index(network);
    state.binding_fork_height = ledger::BINDING_FORK_HEIGHT[i];
    state.size_fork_height = ledger::SIZE_FORK_HEIGHT[i];
    // Comes after the fork heights are replaced, so the question is put to a state that already
    // has this network's values, and it relies on state.height being loaded. Changing the height
    // afterwards would call for adopting again.
    state.utxo.set_leaf_v2(state.coinbase_leaves_at(state.height));
}

}  // namespace storage
