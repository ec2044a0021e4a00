// A committed Vault whose wallet has the keys every coinbase of the cached
// devnet chain pays (sync_fixture.h): made once per test program, since
// key derivation is slow, and copied into a data directory.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "sync_fixture.h"
#include "wallet_fixture.h"

namespace core::test {

// The envelope of a fresh wallet with those keys under VAULT_PASSWORD.
inline const std::string& chain_envelope() {
    static const std::string bytes = [] {
        DataDir d;
        auto store = wallet::VaultStore::open(d.lock, "core.seed", DEVNET);
        if (!store) throw std::runtime_error(store.error().display());
        wallet::Wallet w;
        w.keys = cached_chain_keys();
        w.network = DEVNET;
        if (auto r = store->initialize(w, VAULT_PASSWORD); !r) throw std::runtime_error(r.error().display());
        return read_text(d.envelope());
    }();
    return bytes;
}

// That Vault in `d`, its marker over "core.seed".
inline void install_chain_vault(const DataDir& d) {
    fs::create_directory(d.vault_dir());
    fs::permissions(d.vault_dir(), fs::perms::owner_all);
    write_text(d.envelope(), chain_envelope());
    write_text(d.dir / "core.seed", std::string(wallet::vault_store::TOMBSTONE));
}

}  // namespace core::test
