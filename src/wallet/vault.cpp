/*
 * Seals a wallet's state document into an authenticated envelope and opens it again with a
 * password. Opening checks the header, derives the key from the password and the salt in the
 * header, decrypts with the header as associated data, and only then parses the document into a
 * wallet. Sealing needs no password, because the unlocked session keeps the key and the prefix; it
 * draws a new nonce each time. Key derivation borrows its working memory through a thread-local
 * slot that is set just around the Argon2 call.
 */
#include "wallet/vault.h"

#include <argon2.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "types/utf8.h"

namespace wallet {

namespace {

constexpr std::uint8_t MAGIC[8] = {'C', 'V', 'V', 'A', 'U', 'L', 'T', 0};
constexpr std::uint8_t FORMAT = 1;
constexpr std::uint8_t KDF_PROFILE = 1;
constexpr std::uint32_t PROTOCOL = 8;
// The salt closes the prefix: 15 + 16 = 31, which is VAULT_PREFIX_BYTES and the place where the
// nonce starts.
constexpr std::size_t SALT_AT = 15;
constexpr std::size_t NETWORK_AT = 10;
constexpr std::size_t KDF_BLOCK_BYTES = 1024;

// The field sizes of the envelope are fixed by the format, so a library with other sizes must stop
// the build rather than shift the fields.
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == VAULT_NONCE_BYTES);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == VAULT_TAG_BYTES);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == 32);

// Counts UTF-8 code points by skipping continuation bytes, which have the form 10xxxxxx. The two
// bytes C3 A9 count once: C3 & C0 is C0, while A9 & C0 is 80. Malformed text is counted by the
// same rule and not rejected.
std::size_t char_count(std::string_view text) noexcept {
    std::size_t n = 0;
    for (char ch : text) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

types::Result<void, VaultError> random_fill(std::span<std::uint8_t> out) {
    // randombytes_buf returns no status, so readiness has to be settled before the call.
    if (!crypto::sodium_ready()) return types::fail(VaultError::RandomUnavailable);
    randombytes_buf(out.data(), out.size());
    return {};
}

// The working memory of one derivation, reserved in full before hashing and
// wiped before it is released. libargon2's allocation callbacks take no
// user pointer, so the block is lent to them through this thread's slot for
// the length of one argon2_ctx call.
struct KdfMemory {
    std::uint8_t* bytes = nullptr;
    std::size_t size = 0;

    explicit KdfMemory(std::size_t n) noexcept {
        // The nothrow form turns a failed reservation into a null pointer with size 0, which
        // derive_key() reports as KeyDerivation.
        bytes = static_cast<std::uint8_t*>(::operator new(n, std::nothrow));
        if (bytes != nullptr) {
            std::memset(bytes, 0, n);
            size = n;
        }
    }
    ~KdfMemory() {
        if (bytes != nullptr) {
            crypto::wipe(bytes, size);
            ::operator delete(bytes);
        }
    }
    // A copy would hold the same pointer and release it a second time.
    KdfMemory(const KdfMemory&) = delete;
    KdfMemory& operator=(const KdfMemory&) = delete;
};

thread_local KdfMemory* lent_kdf_memory = nullptr;

int lend_kdf_memory(std::uint8_t** memory, std::size_t bytes) {
    // The sizes must agree exactly. libargon2 rounds the memory cost down to a multiple of 4 *
    // lanes, here 16 blocks; 65536 already is one, so it asks for 65536 * 1024 = 67108864 bytes,
    // the size derive_key() reserved. A cost that is not such a multiple would make each
    // derivation fail here.
    if (lent_kdf_memory == nullptr || lent_kdf_memory->size != bytes) return ARGON2_MEMORY_ALLOCATION_ERROR;
    *memory = lent_kdf_memory->bytes;
    return ARGON2_OK;
}

// The block stays with its KdfMemory, which wipes it.
void keep_kdf_memory(std::uint8_t*, std::size_t) {}

// Fills the slot for one scope and clears it on exit, so the slot does not outlive the loan. Loans
// do not nest: the inner destructor would clear the outer loan too.
struct LendKdf {
    explicit LendKdf(KdfMemory& m) noexcept { lent_kdf_memory = &m; }
    ~LendKdf() { lent_kdf_memory = nullptr; }
    LendKdf(const LendKdf&) = delete;
    LendKdf& operator=(const LendKdf&) = delete;
};

// This is a view and not a copy, so the buffer must stay alive and unresized while the text is in
// use.
std::string_view secret_text(const crypto::SecretBuffer& b) noexcept {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A rebuilt copy of a wallet through its state document; every failure is
// InvalidWallet and the document is wiped on every path.
types::Result<Wallet, VaultError> rebuilt(const Wallet& w) {
    const crypto::SecretBuffer state = w.export_state();
    // The limit is the one encrypt() applies, so no session copy is made of a wallet too large to
    // seal.
    if (state.size() > VAULT_MAX_PLAINTEXT) return types::fail(VaultError::InvalidWallet);
    auto copy = Wallet::import_own_state(secret_text(state));
    if (!copy) return types::fail(VaultError::InvalidWallet);
    return std::move(*copy);
}

}  // namespace

std::string_view message(VaultError e) noexcept {
    switch (e) {
        case VaultError::InvalidEnvelope: return "Not a supported Corvantis vault.";
        case VaultError::UnsupportedFormat:
            return "Unsupported vault format, KDF profile or protocol. Do not overwrite this file.";
        case VaultError::WrongNetwork: return "This vault belongs to a different network.";
        case VaultError::Authentication: return "Wrong password or damaged vault. Nothing was changed.";
        case VaultError::InvalidWallet: return "The vault contains an invalid wallet state.";
        case VaultError::PasswordPolicy:
            return "Use at least 12 characters; passwords are limited to 1024 UTF-8 bytes. Do not use your recovery "
                   "words.";
        case VaultError::SizeLimit: return "The vault exceeds this format's size limit.";
        case VaultError::Locked: return "The wallet is locked.";
        case VaultError::AlreadyUnlocked: return "The wallet is already unlocked.";
        case VaultError::RandomUnavailable: return "Secure random generation is unavailable.";
        case VaultError::KeyDerivation: return "Unable to allocate or derive the vault key.";
        case VaultError::Encryption: return "Unable to encrypt the wallet state.";
    }
    // Reached only by a value that is none of the enumerators.
    return "Not a supported Corvantis vault.";
}

types::Result<void, VaultError> Vault::validate_password(std::string_view password) {
    // The byte limit bounds the scans below and keeps the 32-bit length in derive_key() exact. The
    // minimum counts characters instead, so twelve two-byte characters pass with 24 bytes. Twelve
    // spaces meet both limits but trim to nothing and are refused.
    if (password.size() > VAULT_MAX_PASSWORD_BYTES) return types::fail(VaultError::PasswordPolicy);
    if (char_count(password) < VAULT_MIN_PASSWORD_CHARS) return types::fail(VaultError::PasswordPolicy);
    if (types::trim_white_space(password).empty()) return types::fail(VaultError::PasswordPolicy);
    return {};
}

// Copies the bytes without looking at them; unlock() runs the header check again before it reads
// fields from them.
Vault Vault::locked(std::span<const std::uint8_t> envelope) {
    Vault v;
    v.envelope.assign(envelope.begin(), envelope.end());
    return v;
}

namespace vault {

types::Result<VaultKey, VaultError> derive_key(std::string_view password,
                                               std::span<const std::uint8_t, VAULT_SALT_BYTES> salt) {
    CV_TRY(Vault::validate_password(password));
    KdfMemory memory(std::size_t{VAULT_KDF_MEMORY_KIB} * KDF_BLOCK_BYTES);
    if (memory.bytes == nullptr) return types::fail(VaultError::KeyDerivation);

    VaultKey key;
    argon2_context ctx{};
    // Argon2 writes straight into the key object, so this function keeps no separate copy of the
    // key to wipe.
    ctx.out = key.get().data();
    ctx.outlen = static_cast<std::uint32_t>(key.get().size());
    // libargon2 takes a non-const pointer but only reads the password.
    ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = const_cast<std::uint8_t*>(salt.data());
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    ctx.t_cost = VAULT_KDF_PASSES;
    ctx.m_cost = VAULT_KDF_MEMORY_KIB;
    // The lane count is part of what determines the key, the thread count is not: four lanes
    // worked through by one thread give the same result. Changing the lanes would make existing
    // envelopes unreadable.
    ctx.lanes = VAULT_KDF_LANES;
    ctx.threads = 1;
    ctx.version = ARGON2_VERSION_13;
    ctx.allocate_cbk = lend_kdf_memory;
    ctx.free_cbk = keep_kdf_memory;
    // The caller owns the password and wipes it; the memory is wiped by KdfMemory.
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    int rc = ARGON2_OK;
    {
        // The loan ends with this block, while `memory` is still alive.
        const LendKdf lend(memory);
        rc = argon2_ctx(&ctx, Argon2_id);
    }
    if (rc != ARGON2_OK) return types::fail(VaultError::KeyDerivation);
    return key;
}

types::Result<void, VaultError> check_header(std::span<const std::uint8_t> envelope) {
    if (envelope.size() > VAULT_MAX_BYTES) return types::fail(VaultError::SizeLimit);
    // The size test guards the reads: 71 bytes cover the magic and the indexes up to 14 used
    // below.
    if (envelope.size() < VAULT_MIN_BYTES || !std::equal(std::begin(MAGIC), std::end(MAGIC), envelope.begin())) {
        return types::fail(VaultError::InvalidEnvelope);
    }
    // Built byte by byte, so the host's byte order does not matter: 08 00 00 00 gives 8.
    const std::uint32_t protocol =
        static_cast<std::uint32_t>(envelope[11]) | static_cast<std::uint32_t>(envelope[12]) << 8 |
        static_cast<std::uint32_t>(envelope[13]) << 16 | static_cast<std::uint32_t>(envelope[14]) << 24;
    if (envelope[8] != FORMAT || envelope[9] != KDF_PROFILE || protocol != PROTOCOL) {
        return types::fail(VaultError::UnsupportedFormat);
    }
    // Indexes 0, 1 and 2 pass. header_network() casts this byte to the enum unchecked and relies
    // on this test.
    if (envelope[NETWORK_AT] > 2) return types::fail(VaultError::InvalidEnvelope);
    return {};
}

types::NetworkId header_network(std::span<const std::uint8_t> envelope) noexcept {
    return static_cast<types::NetworkId>(envelope[NETWORK_AT]);
}

types::Result<VaultPrefix, VaultError> new_prefix(types::NetworkId network) {
    VaultPrefix p{};
    std::copy(std::begin(MAGIC), std::end(MAGIC), p.begin());
    p[8] = FORMAT;
    p[9] = KDF_PROFILE;
    p[NETWORK_AT] = static_cast<std::uint8_t>(network);
    // Lowest byte first, the order check_header() reads: 8 is stored as 08 00 00 00.
    for (std::size_t i = 0; i < 4; ++i) p[11 + i] = static_cast<std::uint8_t>(PROTOCOL >> (8 * i));
    CV_TRY(random_fill(std::span(p).subspan(SALT_AT, VAULT_SALT_BYTES)));
    return p;
}

types::Result<std::vector<std::uint8_t>, VaultError> encrypt(const Unlocked& unlocked) {
    // The network is held both in the header and in the wallet, and unlock() refuses an envelope
    // where the two disagree, so none is made.
    if (unlocked.prefix[NETWORK_AT] != static_cast<std::uint8_t>(unlocked.wallet.network)) {
        return types::fail(VaultError::WrongNetwork);
    }
    const crypto::SecretBuffer plaintext = unlocked.wallet.export_state();
    if (plaintext.size() > VAULT_MAX_PLAINTEXT) return types::fail(VaultError::SizeLimit);

    std::vector<std::uint8_t> out;
    try {
        // The ciphertext is as long as the document, so a 1000-byte document takes 55 + 1000 + 16
        // = 1071 bytes.
        out.resize(VAULT_HEADER_BYTES + plaintext.size() + VAULT_TAG_BYTES);
    } catch (const std::bad_alloc&) {
        return types::fail(VaultError::Encryption);
    }
    std::copy(unlocked.prefix.begin(), unlocked.prefix.end(), out.begin());
    // The key stays the same across sealings, so the nonce must not repeat: two documents under
    // one key and nonce would reveal their XOR and break the authentication. It is filled in
    // before encryption because it is also part of the associated data.
    CV_TRY(random_fill(std::span(out).subspan(VAULT_PREFIX_BYTES, VAULT_NONCE_BYTES)));

    unsigned long long written = 0;
    const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
        out.data() + VAULT_HEADER_BYTES, &written, plaintext.data(), plaintext.size(), out.data(), VAULT_HEADER_BYTES,
        nullptr, out.data() + VAULT_PREFIX_BYTES, unlocked.key.get().data());
    if (rc != 0 || written != plaintext.size() + VAULT_TAG_BYTES) return types::fail(VaultError::Encryption);
    return out;
}

}  // namespace vault

types::Result<void, VaultError> Vault::unlock(std::string_view password, types::NetworkId network) {
    if (unlocked) return types::fail(VaultError::AlreadyUnlocked);
    CV_TRY(vault::check_header(envelope));
    // This cheap test spares the key derivation, but the header is not yet authenticated here. The
    // network of the decrypted wallet is therefore compared again below.
    if (vault::header_network(envelope) != network) return types::fail(VaultError::WrongNetwork);

    auto key = vault::derive_key(password, std::span(envelope).subspan<SALT_AT, VAULT_SALT_BYTES>());
    if (!key) return types::fail(key.error());

    // check_header() ensured at least 71 bytes, so neither subtraction can wrap; at exactly 71 the
    // plaintext is empty.
    const std::size_t cipher_len = envelope.size() - VAULT_HEADER_BYTES;
    crypto::SecretBuffer plaintext;
    plaintext.resize(cipher_len - VAULT_TAG_BYTES);
    unsigned long long opened = 0;
    // libsodium checks the tag in constant time before it writes anything.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            plaintext.data(), &opened, nullptr, envelope.data() + VAULT_HEADER_BYTES, cipher_len, envelope.data(),
            VAULT_HEADER_BYTES, envelope.data() + VAULT_PREFIX_BYTES, key->get().data()) != 0) {
        // A wrong password and altered bytes both fail the tag and cannot be told apart.
        return types::fail(VaultError::Authentication);
    }
    const std::string_view text = secret_text(plaintext);
    if (!types::is_valid_utf8(text)) return types::fail(VaultError::InvalidWallet);
    auto w = Wallet::import_state(text);
    if (!w) return types::fail(VaultError::InvalidWallet);
    if (w->network != network) return types::fail(VaultError::WrongNetwork);

    // `unlocked` is set last, so each earlier return leaves the vault locked. The prefix is kept
    // because later sealings must carry the salt this key came from; with another salt the
    // password would no longer open them.
    Unlocked u{std::move(*w), std::move(*key), {}};
    std::copy_n(envelope.begin(), VAULT_PREFIX_BYTES, u.prefix.begin());
    unlocked.emplace(std::move(u));
    return {};
}

types::Result<std::vector<std::uint8_t>, VaultError> Vault::snapshot() {
    // When unlocked, two calls give different bytes even for an unchanged wallet, since each
    // sealing has its own nonce.
    if (!unlocked) return envelope;
    auto sealed = vault::encrypt(*unlocked);
    if (!sealed) return types::fail(sealed.error());
    // Assigned after sealing succeeded, so a failure keeps the previous envelope.
    envelope = *sealed;
    return std::move(*sealed);
}

types::Result<Vault, VaultError> Vault::copy_session() const {
    if (!unlocked) return types::fail(VaultError::Locked);
    auto w = rebuilt(unlocked->wallet);
    if (!w) return types::fail(w.error());
    Vault copy;
    // This is the last sealed envelope and may lag behind the wallet until snapshot() is called on
    // the copy. Cloning the key avoids asking for the password and repeating the derivation.
    copy.envelope = envelope;
    copy.unlocked.emplace(Unlocked{std::move(*w), unlocked->key.clone(), unlocked->prefix});
    return copy;
}

}  // namespace wallet
