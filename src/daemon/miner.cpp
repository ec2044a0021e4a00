/*
 * Supplies the keys a miner is paid to and runs a fixed number of mining rounds with them. A path
 * resolved against the data directory leads to a seed file, which is either parsed or, when
 * absent, filled with fresh random bytes; both routes end in the same key derivation. The mining
 * loop then takes those keys and a chain, and repeats template, nonce search and apply, so each
 * round builds on the block the previous one added. Errors travel back as Failure values.
 */
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>

#include "consensus/params.h"
#include "consensus/template.h"
#include "crypto/pow.h"
#include "crypto/secret.h"
#include "daemon/daemon.h"
#include "storage/datadir.h"
#include "storage/file_ops.h"
#include "types/amount.h"
#include "types/utf8.h"

namespace corvantisd {

namespace {

// A key file is 64 hex digits and perhaps some white space; nothing longer
// is read into memory.
constexpr std::size_t kMaxSeedFileBytes = 4096;

// A fixed ASCII set, so the result does not depend on the locale as std::isspace would.
bool is_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Returns -1 for anything but a hex digit. Callers must rule that out before doing arithmetic with
// the result; 'f' gives 5 + 10 = 15.
int hex_value(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A clock set before 1970 yields 0, because casting a negative count to unsigned would give a huge
// time instead.
std::uint64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

// An operating-system error about a key file or its folder, naming it once.
Failure about(const std::filesystem::path& path, const storage::IoError& e) {
    std::string text = e.message();
    if (text.find(path.string()) == std::string::npos) text = path.string() + ": " + text;
    return Failure{std::move(text), {}};
}

}  // namespace

// The order of the checks decides which error is reported: "abc" is an odd number of digits, "zz"
// an invalid character, and "abcd" the wrong length. Empty or blank content has length 0, passes
// the first two and fails on the length.
std::variant<crypto::WalletKeys, Failure> parse_miner_seed(std::span<const std::uint8_t> content) {
    // The file is read as text: bytes that are not UTF-8 are a read error,
    // not a digit to complain about (one half of a character at that).
    if (!types::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(content.data()), content.size()))) {
        return Failure{"stream did not contain valid UTF-8", {}};
    }
    // White space is trimmed at the ends only. A space between digits is an invalid character, and
    // the reported position counts from the first byte kept, not from the start of the file.
    std::size_t begin = 0;
    std::size_t end = content.size();
    while (begin < end && is_space(content[begin])) ++begin;
    while (end > begin && is_space(content[end - 1])) --end;
    const std::size_t length = end - begin;
    if (length % 2 != 0) return Failure{"Odd number of digits", {}};
    crypto::SecretBytes32 seed;
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t c = content[begin + i];
        if (hex_value(c) < 0) {
            return Failure{"Invalid character '" + std::string(1, static_cast<char>(c)) + "' at position " +
                               std::to_string(i),
                           {}};
        }
    }
    if (length != 64) return Failure{"miner seed must be 32 bytes hex", {}};
    for (std::size_t i = 0; i < 32; ++i) {
        // The loop above has ruled out -1 for every digit, and the length of 64 keeps index 2 * i
        // + 1 at 63 or less. "a7" becomes 10 * 16 + 7 = 167.
        seed.get()[i] =
            static_cast<std::uint8_t>(hex_value(content[begin + 2 * i]) * 16 + hex_value(content[begin + 2 * i + 1]));
    }
    return crypto::WalletKeys::from_seed(seed.get());
}

// A file found at the path is only read: if it does not parse, the failure is returned and no new
// seed replaces it, since that would lose the keys behind the old one.
std::variant<crypto::WalletKeys, Failure> load_or_create_miner(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        auto content = storage::read_file_bounded(path, kMaxSeedFileBytes);
        if (!content) return about(path, content.error());
        auto keys = parse_miner_seed(*content);
        // The hex text is as secret as the seed, so the buffer is wiped after parsing whether or
        // not the parse succeeded.
        crypto::wipe(content->data(), content->size());
        return keys;
    }
    // A bare file name has an empty parent, which create_directories cannot create. Success is
    // judged by the error code, as the return value is also false when the folder already exists.
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return about(path.parent_path(), storage::IoError::from_errno(ec.value()));
    }
    // libsodium has to be initialised before randombytes_buf is used, so this check must stay
    // ahead of the draw.
    if (!crypto::sodium_ready()) return Failure{"no secure random source for the miner seed", {}};
    crypto::SecretBytes32 seed;
    randombytes_buf(seed.get().data(), seed.get().size());
    crypto::WalletKeys keys = crypto::WalletKeys::from_seed(seed.get());
    crypto::Secret<std::array<char, 64>> text;
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < 32; ++i) {
        // High half first, matching the order parse_miner_seed reads: 0xa7 is written as "a7". The
        // text has no final newline, which the parser does not require.
        text.get()[2 * i] = kDigits[seed.get()[i] >> 4];
        text.get()[2 * i + 1] = kDigits[seed.get()[i] & 0x0f];
    }
    // The writer stages the file under a fresh name opened exclusively and
    // without following links, then renames it into place: a link planted
    // at the path is refused, never written through.
    if (auto written = storage::write_secret_file(path, std::string_view(text.get().data(), text.get().size()));
        !written) {
        return about(path, written.error());
    }
    print_line("wrote new miner seed " + path.string() + " (mode 0600)");
    return keys;
}

// An absolute value is used unchanged; any other is taken below the data directory, so
// "keys/miner" with "/data" gives "/data/keys/miner".
std::filesystem::path miner_seed_path(const std::filesystem::path& datadir, const std::string& value) {
    if (!value.empty() && value.front() == '/') return value;
    return datadir / value;
}

// Stops at the first failure, and blocks applied in earlier rounds stay in the chain. A count of
// zero succeeds without printing anything.
std::optional<Failure> mine_blocks(consensus::Chain& chain, const crypto::WalletKeys& keys, std::uint32_t blocks) {
    const crypto::Address payout = keys.address();
    for (std::uint32_t i = 0; i < blocks; ++i) {
        // One reading of the clock serves both the template and the apply step, so the block is
        // checked against the same time it was built with.
        const std::uint64_t now = unix_now();
        auto tmpl = consensus::build_template(chain, payout, {}, now);
        if (!tmpl) return Failure{tmpl.error().message(), {}};
        consensus::Block block = std::move(tmpl->candidate);
        const types::Hash256 preimage = block.header.pow_preimage();
        const crypto::pow::SearchResult found = crypto::pow::mine_parallel(
            crypto::pow::ByteView(preimage.bytes.data(), preimage.bytes.size()), block.header.difficulty, 0,
            consensus::pow_params(chain.network), crypto::pow::default_threads(), [] { return false; }, nullptr);
        if (!found)
            return Failure{consensus::ConsensusError::of(consensus::ConsensusError::Kind::MiningAborted).message(), {}};
        // The nonce must be set before the hash is taken, and the hash, height and reward must be
        // copied out before the block is moved into the chain below.
        block.header.nonce = found->nonce;
        const std::string id = block.hash().fmt();
        const std::uint64_t height = block.header.height;
        const std::uint64_t reward = block.header.reward_darks;
        if (auto applied = chain.apply_block_inner(std::move(block), now, std::nullopt); !applied) {
            return Failure{applied.error().message(), {}};
        }
        print_line("mined height=" + std::to_string(height) + " hash=" + id +
                   " reward=" + types::format_amount(reward));
    }
    return std::nullopt;
}

}  // namespace corvantisd
