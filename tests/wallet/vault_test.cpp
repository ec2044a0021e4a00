// The vault envelope: its layout proved by an independent opener, the
// password policy, the header check's order, and opening refusals.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <sodium.h>

#include "wallet/vault.h"
#include "wallet_fixture.h"

// Tests the sealed wallet envelope from both sides: bytes sealed here go to a separate opener
// program, and bytes altered or assembled by hand go to the vault. An envelope is a 31-byte prefix
// (15 header bytes, then 16 of salt), a 24-byte nonce at 31, the ciphertext from 55 and a 16-byte
// tag at the end. fresh_unlocked joins a new prefix, the key derived from its salt and a wallet;
// sealed encrypts that into an envelope. Wallets are compared through their exported state text.
extern char** environ;

namespace {

using namespace wallet_test;
using wallet::Unlocked;
using wallet::Vault;
using wallet::VaultError;
namespace fs = std::filesystem;
namespace vault = wallet::vault;

constexpr auto DEVNET = types::NetworkId::Devnet;
// Has to satisfy the password policy itself, because derive_key refuses a password that does not.
const std::string kPassword = "correct horse battery";

// A wallet with something in its database, so the state is not trivial.
wallet::Wallet sample_wallet(std::uint8_t tag = 3, types::NetworkId network = DEVNET) {
    wallet::Wallet w = memory_wallet(tag, network);
    w.db.outputs.push_back(fake_output(12'345, 9, 4));
    w.db.scanned_to = 4;
    return w;
}

// The steps depend on each other: the prefix comes first because the key is derived from the salt
// inside it, and the network is read before the wallet is moved away.
Unlocked fresh_unlocked(wallet::Wallet w, std::string_view password) {
    Unlocked u{};
    u.prefix = *vault::new_prefix(w.network);
    // Bytes 15 to 30 of the prefix are the salt. A key from any other salt could not be derived
    // again from the envelope and the password.
    u.key = std::move(*vault::derive_key(password, std::span(u.prefix).subspan<15, 16>()));
    u.wallet = std::move(w);
    return u;
}

std::vector<std::uint8_t> sealed(const wallet::Wallet& w, std::string_view password = kPassword) {
    // Unlocked takes its wallet by value, so the caller's wallet is duplicated by exporting its
    // state and importing it again. The text view into the temporary export lasts until the end of
    // this statement.
    auto u = fresh_unlocked(*wallet::Wallet::import_own_state(crypto::as_text(w.export_state())), password);
    return *vault::encrypt(u);
}

// Copies the text out, since the exported buffer is a temporary that is gone once the function
// returns.
std::string state_of(const wallet::Wallet& w) { return std::string(crypto::as_text(w.export_state())); }

// Returns the child's exit code, or -1 if it could not be started, could not be waited for or was
// ended by a signal. A test expecting a particular code therefore also fails when the program did
// not run.
int run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // The pointers refer to the caller's strings, which outlive the child's start; spawning does
    // not write to them, so the cast only satisfies the signature.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // The argument array must end with a null pointer.
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(VaultEnvelope, IndependentOpenerReadsOurLayout) {
    TempDir tmp;
    const wallet::Wallet w = sample_wallet();
    const std::vector<std::uint8_t> env = sealed(w);
    write_text(tmp / "wallet.cvv", std::string(env.begin(), env.end()));
    // The opener gets the envelope, password, network name and a path where it writes the
    // recovered plaintext.
    const int rc = run({CV_DEBIAN_PYTHON, CV_VAULT_OPENER, (tmp / "wallet.cvv").string(), kPassword, "devnet",
                        (tmp / "plain").string()});
    ASSERT_EQ(rc, 0) << "the independent opener refused our envelope";
    EXPECT_EQ(read_text(tmp / "plain"), state_of(w));
    // And it refuses a wrong password, so its success above means something.
    EXPECT_EQ(run({CV_DEBIAN_PYTHON, CV_VAULT_OPENER, (tmp / "wallet.cvv").string(), kPassword + "!", "devnet",
                   (tmp / "plain2").string()}),
              1);
}

TEST(VaultEnvelope, HeaderFields) {
    const std::vector<std::uint8_t> env = sealed(sample_wallet(4, types::NetworkId::Testnet));
    const std::vector<std::uint8_t> head(env.begin(), env.begin() + 15);
    EXPECT_EQ(head, (std::vector<std::uint8_t>{'C', 'V', 'V', 'A', 'U', 'L', 'T', 0, 1, 1, 1, 8, 0, 0, 0}));
    // 55 bytes precede the ciphertext (15 + 16 + 24) and the tag adds 16. The ciphertext is as
    // long as the plaintext, so the size follows from the state's length alone.
    EXPECT_EQ(env.size(), 55 + state_of(sample_wallet(4, types::NetworkId::Testnet)).size() + 16);
}

TEST(VaultEnvelope, PasswordPolicy) {
    struct Case {
        std::string password;
        bool ok;
    };
    // The upper limit counts bytes and the lower one counts characters. Twelve euro signs are 36
    // bytes and pass; eleven are 33 bytes and fail, although a byte count would let them through.
    // Whitespace alone is refused, including the three-byte ideographic space. The last case has
    // 14 characters but only 11 once trimmed, so its outer spaces must count.
    const std::vector<Case> cases = {
        {std::string(1024, 'a'), true},
        {std::string(1025, 'a'), false},
        {std::string(12, 'a'), true},
        {std::string(11, 'a'), false},
        {[] {
             std::string s;
             for (int i = 0; i < 12; ++i) s += "\xE2\x82\xAC";
             return s;
         }(),
         true},
        {[] {
             std::string s;
             for (int i = 0; i < 11; ++i) s += "\xE2\x82\xAC";
             return s;
         }(),
         false},
        {std::string(12, ' '), false},
        {"\xE3\x80\x80\xE3\x80\x80\xE3\x80\x80\xE3\x80\x80\xE3\x80\x80\xE3\x80\x80\xE3\x80\x80\xE3\x80\x80\xE3\x80"
         "\x80\xE3\x80\x80\xE3\x80\x80\xE3\x80\x80",
         false},  // twelve ideographic spaces
        {"  eleven chrs ", true},
    };
    for (const Case& c : cases) {
        auto r = Vault::validate_password(c.password);
        EXPECT_EQ(static_cast<bool>(r), c.ok) << c.password.size() << " bytes";
        if (!r) {
            EXPECT_EQ(r.error(), VaultError::PasswordPolicy);
        }
    }
    const std::array<std::uint8_t, 16> salt{};
    // The policy also holds when a key is derived directly, without going through Vault.
    auto k = vault::derive_key("short", salt);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error(), VaultError::PasswordPolicy);
}

TEST(VaultEnvelope, HeaderCheckOrder) {
    // 71 bytes is the smallest size accepted: 55 before the ciphertext, no ciphertext, and the
    // 16-byte tag. The zeros after the header do not matter here, as the header check does not
    // authenticate.
    std::vector<std::uint8_t> good(71, 0);
    const std::uint8_t head[15] = {'C', 'V', 'V', 'A', 'U', 'L', 'T', 0, 1, 1, 2, 8, 0, 0, 0};
    std::copy(std::begin(head), std::end(head), good.begin());
    struct Case {
        const char* what;
        std::size_t at;
        std::uint8_t value;
        std::optional<VaultError> want;
    };
    // Each case changes one byte of the accepted header. A wrong magic or network byte makes the
    // envelope invalid, while an unknown format, kdf or protocol is reported as unsupported. The
    // protocol is four little-endian bytes: setting byte 14 to 1 gives 8 + 2^24, which a reader of
    // the low byte alone would take for 8.
    const std::vector<Case> cases = {
        {"as made", 0, 'C', std::nullopt},
        {"magic", 0, 'X', VaultError::InvalidEnvelope},
        {"magic terminator", 7, 1, VaultError::InvalidEnvelope},
        {"format 2", 8, 2, VaultError::UnsupportedFormat},
        {"kdf 2", 9, 2, VaultError::UnsupportedFormat},
        {"network 3", 10, 3, VaultError::InvalidEnvelope},
        {"protocol 9", 11, 9, VaultError::UnsupportedFormat},
        {"protocol high byte", 14, 1, VaultError::UnsupportedFormat},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> env = good;
        env[c.at] = c.value;
        auto r = vault::check_header(env);
        if (!c.want) {
            EXPECT_TRUE(r) << c.what;
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), *c.want) << c.what;
        }
    }
    // The header is intact but the envelope is one byte too short to hold nonce and tag.
    std::vector<std::uint8_t> short_env(good.begin(), good.begin() + 70);
    EXPECT_EQ(vault::check_header(short_env).error(), VaultError::InvalidEnvelope);
    // Above the limit the size alone decides, whatever the content.
    std::vector<std::uint8_t> huge(wallet::VAULT_MAX_BYTES + 1, 0xFF);
    EXPECT_EQ(vault::check_header(huge).error(), VaultError::SizeLimit);
    // Exactly at the limit the size passes, so the 0xFF bytes are now refused for their content.
    // The limit is inclusive.
    huge.resize(wallet::VAULT_MAX_BYTES);
    EXPECT_EQ(vault::check_header(huge).error(), VaultError::InvalidEnvelope);
}

TEST(VaultEnvelope, UnlockRefusals) {
    const wallet::Wallet w = sample_wallet();
    const std::vector<std::uint8_t> env = sealed(w);

    Vault v = Vault::locked(env);
    // Another network is refused from the header, before any derivation.
    EXPECT_EQ(v.unlock(kPassword, types::NetworkId::Mainnet).error(), VaultError::WrongNetwork);
    // A password that meets the policy but is wrong only shows when the tag fails to verify; the
    // next one is refused by the policy instead.
    EXPECT_EQ(v.unlock("wrong password here", DEVNET).error(), VaultError::Authentication);
    EXPECT_EQ(v.unlock("short", DEVNET).error(), VaultError::PasswordPolicy);
    EXPECT_FALSE(v.is_unlocked());
    EXPECT_EQ(v.envelope, env);
    EXPECT_EQ(v.copy_session().error(), VaultError::Locked);
    // Without a key nothing can be sealed again, so a locked vault's snapshot is its stored
    // envelope unchanged.
    EXPECT_EQ(*v.snapshot(), env);

    ASSERT_TRUE(v.unlock(kPassword, DEVNET));
    EXPECT_EQ(state_of(v.unlocked->wallet), state_of(w));
    // The password is wrong, yet the answer is AlreadyUnlocked: the state of the vault is tested
    // before the password.
    EXPECT_EQ(v.unlock("anything at all", DEVNET).error(), VaultError::AlreadyUnlocked);

    // One flipped byte in salt, nonce, ciphertext or tag fails authentication.
    for (std::size_t at : {std::size_t{15}, std::size_t{40}, std::size_t{60}, env.size() - 1}) {
        // The offsets fall in the salt (15), the nonce (40), the ciphertext (60) and the tag (last
        // byte). A changed salt yields a different key, which also ends as a failed tag.
        std::vector<std::uint8_t> bad = env;
        bad[at] ^= 0x01;
        Vault b = Vault::locked(bad);
        EXPECT_EQ(b.unlock(kPassword, DEVNET).error(), VaultError::Authentication) << at;
    }
}

TEST(VaultEnvelope, SealedNonsenseIsAnInvalidWallet) {
    // A tag that verifies over an empty plaintext, and over text that is no state.
    auto u = fresh_unlocked(sample_wallet(), kPassword);
    for (std::string_view plain : {std::string_view{}, std::string_view{"{\"format_version\":1}"}}) {
        std::vector<std::uint8_t> env(55 + plain.size() + 16);
        // The prefix has to be in place before the encryption call, because the first 55 bytes are
        // also its additional authenticated data.
        std::copy(u.prefix.begin(), u.prefix.end(), env.begin());
        unsigned long long n = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(env.data() + 55, &n,
                                                   reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                                   env.data(), 55, nullptr, env.data() + 31, u.key.get().data());
        Vault v = Vault::locked(env);
        // InvalidWallet instead of Authentication shows that the tag verified and that parsing the
        // plaintext failed afterwards.
        EXPECT_EQ(v.unlock(kPassword, DEVNET).error(), VaultError::InvalidWallet) << plain;
    }
}

TEST(VaultEnvelope, SealingRefusesAMismatchedNetwork) {
    auto u = fresh_unlocked(sample_wallet(), kPassword);
    // The prefix still carries the devnet byte, so wallet and header now disagree. Sealing them
    // would give an envelope whose header contradicts its content.
    u.wallet.network = types::NetworkId::Testnet;
    EXPECT_EQ(vault::encrypt(u).error(), VaultError::WrongNetwork);
}

TEST(VaultEnvelope, SnapshotsAndSessions) {
    const std::vector<std::uint8_t> env = sealed(sample_wallet());
    Vault v = Vault::locked(env);
    ASSERT_TRUE(v.unlock(kPassword, DEVNET));
    const std::vector<std::uint8_t> a = *v.snapshot();
    const std::vector<std::uint8_t> b = *v.snapshot();
    // An unlocked vault seals afresh on each snapshot and keeps the result as its own envelope, so
    // it matches the second one, not the first.
    EXPECT_EQ(v.envelope, b);
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + 31, b.begin()));          // same prefix, same salt
    EXPECT_FALSE(std::equal(a.begin() + 31, a.begin() + 55, b.begin() + 31));  // new nonce
    EXPECT_NE(a, b);

    auto session = v.copy_session();
    ASSERT_TRUE(session);
    session->unlocked->wallet.db.scanned_to = 99;
    EXPECT_EQ(v.unlocked->wallet.db.scanned_to, 4u);  // independent copies
    EXPECT_EQ(session->unlocked->key.get(), v.unlocked->key.get());
    // The session seals its own state with the copied key and salt, so the same password opens it
    // and the edited 99 comes back.
    const std::vector<std::uint8_t> c = *session->snapshot();
    Vault reopened = Vault::locked(c);
    ASSERT_TRUE(reopened.unlock(kPassword, DEVNET));
    EXPECT_EQ(reopened.unlocked->wallet.db.scanned_to, 99u);
    // A later snapshot does not invalidate an earlier one, since each carries the salt and nonce
    // needed to open it.
    Vault older = Vault::locked(a);
    ASSERT_TRUE(older.unlock(kPassword, DEVNET));
    EXPECT_EQ(state_of(older.unlocked->wallet), state_of(v.unlocked->wallet));
}

}  // namespace
