// Data directories for the desktop's wallet tests: locked like the
// start-up locks them, holding nothing, a plaintext wallet, or a Vault made
// once per test program (key derivation is slow) and copied in.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/wallet_state/wallet_state.h"
#include "storage/dirlock.h"
#include "storage/temp_dir.h"
#include "wallet/vault_store.h"
#include "wallet/wallet_fixture.h"

namespace core::test {

namespace fs = std::filesystem;
using storage_test::read_text;
using storage_test::TempDir;
using storage_test::write_text;

inline constexpr auto DEVNET = types::NetworkId::Devnet;
inline const std::string VAULT_PASSWORD = "correct horse battery";

struct DataDir {
    TempDir tmp;
    fs::path dir = tmp.path() / "data";
    std::shared_ptr<const storage::DirLock> lock;

    DataDir() { relock(); }
    void relock() {
        lock.reset();
        auto l = storage::dirlock::acquire(dir);
        if (!l) throw std::runtime_error(l.error().message());
        lock = std::make_shared<const storage::DirLock>(std::move(*l));
    }
    fs::path vault_dir() const { return dir / "core.seed.vault"; }
    fs::path envelope() const { return vault_dir() / "wallet.cvv"; }

    // A plaintext wallet made and closed again ("core.seed" and its database).
    void legacy(std::uint8_t outputs = 0) const {
        auto w = wallet::Wallet::open_at(dir, DEVNET, "core.seed");
        if (!w) throw std::runtime_error(w.error().display());
        for (std::uint8_t i = 0; i < outputs; ++i) w->db.outputs.push_back(wallet_test::fake_output(1000, i));
        if (auto s = w->save(); !s) throw std::runtime_error(s.error().display());
    }
    // The committed Vault of `sample_vault_wallet`, its marker over "core.seed".
    void vault() const;
    // Names in the data directory, sorted.
    std::string listing() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        std::string s;
        for (const auto& n : names) s += n + " ";
        return s;
    }
};

inline wallet::Wallet sample_vault_wallet() {
    wallet::Wallet w = wallet_test::memory_wallet(3, DEVNET);
    w.db.outputs.push_back(wallet_test::fake_output(12'345, 9, 4));
    w.db.scanned_to = 4;
    return w;
}

// The envelope of the sample wallet under VAULT_PASSWORD, made on first use.
inline const std::string& sample_envelope() {
    static const std::string bytes = [] {
        DataDir d;
        auto store = wallet::VaultStore::open(d.lock, "core.seed", DEVNET);
        if (!store) throw std::runtime_error(store.error().display());
        if (auto r = store->initialize(sample_vault_wallet(), VAULT_PASSWORD); !r) {
            throw std::runtime_error(r.error().display());
        }
        return read_text(d.envelope());
    }();
    return bytes;
}

inline void DataDir::vault() const {
    const std::string& bytes = sample_envelope();
    fs::create_directory(vault_dir());
    fs::permissions(vault_dir(), fs::perms::owner_all);
    write_text(envelope(), bytes);
    write_text(dir / "core.seed", std::string(wallet::vault_store::TOMBSTONE));
}

}  // namespace core::test
