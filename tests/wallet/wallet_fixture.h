// Wallets for the tests: in memory (no files) or plaintext in a temporary
// directory, and owned outputs that really open with a wallet's keys.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "crypto/keys.h"
#include "crypto/stealth.h"
#include "storage/temp_dir.h"
#include "types/hash256.h"
#include "types/network.h"
#include "wallet/wallet.h"

namespace wallet_test {

using storage_test::mode_of;
using storage_test::read_text;
using storage_test::TempDir;
using storage_test::write_text;

inline std::array<std::uint8_t, 32> seed_of(std::uint8_t tag) {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(tag * 7 + i);
    return seed;
}

// A wallet made as vault plaintext would make it: no paths, save writes nothing.
inline wallet::Wallet memory_wallet(std::uint8_t tag, types::NetworkId network = types::NetworkId::Devnet) {
    wallet::Wallet w;
    w.keys = crypto::WalletKeys::from_seed(seed_of(tag));
    w.network = network;
    return w;
}

inline std::string hex(const std::array<std::uint8_t, 32>& b) { return types::to_hex(b.data(), b.size()); }

// An output paying `value` to `w`, opened with its keys as a scan would.
inline wallet::OwnedOutput owned_output(const wallet::Wallet& w, std::uint64_t value, std::uint64_t height = 1,
                                        bool coinbase = false) {
    auto built = crypto::stealth::create_output_with_features(w.address(), value, "", types::domain(w.network),
                                                              coinbase ? crypto::OutputFeature::Coinbase
                                                                       : crypto::OutputFeature::Plain);
    if (!built) throw std::runtime_error("output");
    auto hit = crypto::stealth::scan_candidate(crypto::ViewKey::from_keys(w.keys),
                                               crypto::stealth::ScanCandidate::from_output(built->output));
    if (!hit) throw std::runtime_error("scan");
    wallet::OwnedOutput o;
    o.commit = hit->commit.bytes;
    o.value = hit->value;
    o.blind_hex = hex(hit->blind.get().bytes());
    o.key_offset_hex = hex(hit->key_offset.get().bytes());
    o.height = height;
    o.is_coinbase = coinbase;
    return o;
}

// An owned output with a made-up commitment, for tests that never spend it.
inline wallet::OwnedOutput fake_output(std::uint64_t value, std::uint8_t tag, std::uint64_t height = 1) {
    wallet::OwnedOutput o;
    o.commit.fill(tag);
    o.commit[0] = static_cast<std::uint8_t>(height);
    o.commit[1] = static_cast<std::uint8_t>(height >> 8);
    o.value = value;
    o.blind_hex = std::string(64, '0');
    o.key_offset_hex = std::string(64, '0');
    o.height = height;
    return o;
}

}  // namespace wallet_test
