// One wallet in memory: keys, database, network and, for a plaintext wallet,
// where its seed file and database live.
//
// A plaintext wallet is a seed file and a JSON database beside it; a wallet
// made from vault plaintext has no paths and its save does nothing (the
// vault re-encrypts it). Every operation that changes the database ends with
// `save`. The wallet starts no threads and takes no locks of its own beyond
// the wallet-directory lock a plaintext wallet holds for its whole life, so
// that two programs cannot both work in one wallet and lose each other's
// updates. Releasing a wallet wipes its secrets.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "consensus/block.h"
#include "crypto/group.h"
#include "crypto/keys.h"
#include "crypto/secret.h"
#include "crypto/stealth.h"
#include "ledger/tx.h"
#include "storage/file_ops.h"
#include "types/network.h"
#include "types/result.h"
#include "wallet/error.h"
#include "wallet/wallet_file.h"

namespace wallet {

struct Intent;
struct PaymentReceipt;
struct TillRow;

// Vault plaintext above this size is refused before it is parsed.
inline constexpr std::size_t MAX_STATE_BYTES = 268'435'456;
// A payment spends at most this many owned outputs.
inline constexpr std::size_t MAX_PAYMENT_INPUTS = 512;
// Memos travel in 64 bytes of the output payload.
inline constexpr std::size_t MEMO_LIMIT_BYTES = 64;

using CommitSet = std::set<Bytes32>;

// The text cut to at most `limit` bytes, never inside a UTF-8 character.
std::string_view limit_text_bytes(std::string_view text, std::size_t limit) noexcept;

// Whether "<seed name>.vault" exists in `dir` in any form (not following a
// link): from then on plaintext writing is off and opening refuses. The
// vault store asks the same question.
types::Result<bool, WalletError> vault_required(const std::filesystem::path& dir, std::string_view seed_name);

// The history order: entries without a height first, then by height
// descending; a before b exactly when b's key is lower.
bool history_order(const HistoryEntry& a, const HistoryEntry& b) noexcept;
// Stable sort of a history by history_order.
void sort_history(std::vector<HistoryEntry>& history);

// What a scan knows about one pending send.
struct PendingSend {
    std::string txid;
    CommitSet spent;
    // Outputs of the saved transaction; none when it is missing or unreadable.
    std::optional<CommitSet> created;

    static PendingSend of(const HistoryEntry& entry);
    // True without a readable transaction; otherwise whether one of its
    // outputs is in `outputs`.
    bool created_seen(const CommitSet& outputs) const;
};

// One surviving output of an authenticated checkpoint, in text form.
struct LightOutput {
    std::string commit;
    std::string ephemeral_pk;
    std::string output_pk;
    std::string payload;
    std::uint64_t height = 0;
    std::uint64_t timestamp = 0;
    bool coinbase = false;
    std::uint8_t view_tag = 0;

    std::optional<crypto::stealth::ScanCandidate> as_candidate() const;
};

// How long to wait for a wallet another process holds, and whom to tell
// (once, with a line naming the holder) that the wait has begun. No limit:
// refuse at once.
struct LockWait {
    std::chrono::milliseconds limit{0};
    std::function<void(const std::string&)> notice;
};

// The held lock of a wallet directory: "<seed file name>.lock" beside the
// seed, flock'ed while the wallet lives. The holder writes "pid N" into it,
// so that a program finding it held can say who holds it.
struct WalletLock {
    std::filesystem::path path;
    storage::FileHandle file;

    static types::Result<WalletLock, WalletError> acquire(const std::filesystem::path& dir, std::string_view seed_name,
                                                          const LockWait& wait = {});
};

struct Wallet {
    std::filesystem::path seed_path;
    std::filesystem::path db_path;
    WalletFile db;
    crypto::WalletKeys keys;
    bool legacy = false;
    types::NetworkId network = types::NetworkId::Mainnet;
    std::optional<WalletLock> lock;
    // Where open_at moved the temporary of a save that was killed before its
    // rename (the database beside it being whole); for the caller to say so.
    std::optional<std::filesystem::path> interrupted_save;
    // Consulted before every file change of save; tests make a step fail.
    storage::FileSeam seam;

    // --- lifecycle ---------------------------------------------------------

    // Opens the plaintext wallet whose seed file has this name in `dir`, or
    // creates one (fresh seed) when neither seed file nor database exists.
    static types::Result<Wallet, WalletError> open_at(const std::filesystem::path& dir, types::NetworkId network,
                                                      std::string_view seed_name, const LockWait& wait = {});
    // Rewrites the plaintext database through "<db>.tmp"; nothing for a
    // wallet made from vault plaintext.
    types::Result<void, WalletError> save() const;
    // The vault plaintext; the caller wipes it (the buffer does on release).
    crypto::SecretBuffer export_state() const;
    // The 256 MiB size test, then import_own_state.
    static types::Result<Wallet, WalletError> import_state(std::string_view text);
    static types::Result<Wallet, WalletError> import_own_state(std::string_view text);

    // --- queries -----------------------------------------------------------

    crypto::Address address() const noexcept { return keys.address(); }
    std::string address_string() const { return address().encode(); }
    // "cvview1" + scan secret + spend key; 135 characters.
    crypto::SecretBuffer view_key_string() const;
    // Unspent outputs not held by a pending send, summed (saturating).
    std::uint64_t balance() const;
    std::size_t spendable_count() const;
    // The first 12 characters followed by "…" (Wallet::short in the texts).
    static std::string short_text(std::string_view text);

    // --- scanning ----------------------------------------------------------

    types::Result<std::uint32_t, WalletError> scan_blocks(std::span<const consensus::Block> blocks);
    types::Result<void, WalletError> check_scan_anchor(const consensus::Block& block) const;
    types::Result<std::uint32_t, WalletError> scan_blocks_inner(std::span<const consensus::Block> blocks, bool rebase);
    types::Result<std::uint32_t, WalletError> rebase_on_shorter_chain(std::span<const consensus::Block> blocks);
    types::Result<void, WalletError> reset_scan();
    types::Result<void, WalletError> adopt_scan_state(Wallet candidate);
    // No anchor and nothing observed.
    bool is_fresh() const noexcept;

    // --- checkpoint ingest --------------------------------------------------

    types::Result<std::uint32_t, WalletError> ingest_authenticated_checkpoint_outputs(
        std::span<const LightOutput> outputs, std::uint64_t checkpoint_height, std::string_view checkpoint_hash);
    types::Result<std::uint32_t, WalletError> scan_blocks_after_checkpoint(std::span<const consensus::Block> blocks);

    // --- payments ----------------------------------------------------------

    types::Result<ledger::Transaction, WalletError> create_payment_at(const crypto::Address& recipient,
                                                                      std::uint64_t amount, std::uint64_t fee,
                                                                      std::string_view memo, std::uint64_t chain_height,
                                                                      std::uint64_t maturity) const;
    types::Result<ledger::Transaction, WalletError> create_payment(const crypto::Address& recipient,
                                                                   std::uint64_t amount, std::uint64_t fee,
                                                                   std::string_view memo) const;
    types::Result<void, WalletError> record_send_at(const ledger::Transaction& tx, std::uint64_t amount,
                                                    std::string memo, std::uint64_t timestamp);
    // record_send_at with the current time.
    types::Result<void, WalletError> mark_pending_spend(const ledger::Transaction& tx, std::uint64_t amount,
                                                        std::string memo);
    CommitSet pending_input_commits() const;
    types::Result<std::size_t, WalletError> release_sends(std::span<const std::string> txids,
                                                          const CommitSet& still_unspent);
    std::vector<std::pair<std::string, ledger::Transaction>> resendable() const;

    // --- offline signing ---------------------------------------------------

    // Signs an Air intent on a copy of the wallet and takes the copy over
    // only when the answer is recorded; the same intent again returns the
    // same transaction. `now` is Unix seconds.
    types::Result<ledger::Transaction, WalletError> prepare_air_payment(const Intent& intent, std::uint64_t maturity,
                                                                        std::uint64_t now);

    // --- receipts ------------------------------------------------------------

    // A signed receipt for the first owned output whose commitment hex
    // equals or begins with the query. Reads the wallet only.
    types::Result<PaymentReceipt, WalletError> prove_output(std::string_view query) const;
    // A signed receipt for the first history entry whose txid equals or
    // begins with the query.
    types::Result<PaymentReceipt, WalletError> prove_history(std::string_view query) const;

    // --- counter invoices ----------------------------------------------------

    // Trims reference and description, checks the rules, appends and saves.
    types::Result<void, WalletError> add_invoice(Invoice invoice);
    types::Result<void, WalletError> close_invoice(std::string_view reference, std::string_view note);
    // Removes every invoice with this reference.
    types::Result<void, WalletError> remove_invoice(std::string_view reference);
    // Every invoice in list order with its status at `now`.
    std::vector<TillRow> till(std::uint64_t now) const;
};

// The view key a scan uses: the scan secret and the spend public key.
crypto::ViewKey scan_view_key(const crypto::WalletKeys& keys);

// The owned output that scanning found: its secrets as the wallet file
// keeps them, unspent.
OwnedOutput owned_output(const crypto::stealth::ScannedOutput& hit, std::uint64_t height, bool coinbase);

// The heights of a block list as the scan's anchor rules see them.
struct ListShape {
    std::size_t blocks = 0;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool continuous = true;  // each height one above the one before

    void add(std::uint64_t height) noexcept;
};

// A scan fed one block at a time, so that a list too long to hold never is:
// the blocks are looked at as they come and only what the wallet needs of
// them is kept (its outputs found, the input commitments, the first block
// and the highest header). Nothing of the wallet changes before finish,
// which makes the changes a scan of the whole list would and saves once.
class BlockScan {
public:
    // `rebase` as for Wallet::scan_blocks_inner.
    BlockScan(const Wallet& w, bool rebase);

    using Opened = std::optional<crypto::stealth::ScannedOutput>;

    void add(const consensus::Block& block);
    // add for each block of `page` in order, with the page's outputs opened
    // with the view key first, side by side on `threads` workers: that work
    // depends on nothing but the output, and is nearly all of a scan.
    void add_page(std::span<const consensus::Block> page, std::size_t threads);
    // The opening of add_page alone: what add_opened_page needs for `page`.
    // It reads only what the scan was made with, so it may run on any
    // thread while another feeds the scan, for a page not yet added.
    std::vector<Opened> open_page(std::span<const consensus::Block> page, std::size_t threads) const;
    // add_page with its outputs as open_page gave them; `opened` of another
    // length than the page's outputs is worked out here instead.
    void add_opened_page(std::span<const consensus::Block> page, std::span<Opened> opened);
    // The anchor checks of Wallet::scan_blocks over the list fed so far.
    types::Result<void, WalletError> check_anchor(const Wallet& w) const;
    // Applies the scan to `w` (the wallet it was made for) and saves it;
    // the number of owned outputs added.
    types::Result<std::uint32_t, WalletError> finish(Wallet& w);

private:
    struct Confirmation {
        std::string txid;
        std::uint64_t height = 0;
        std::uint64_t timestamp = 0;
    };

    // `opened`: what scan_and_verify gives for each output of the block, or
    // empty to work it out here.
    void add_opened(const consensus::Block& block, std::span<Opened> opened);

    crypto::ViewKey view_;
    std::string_view ctx_;
    bool rebase_;
    CommitSet known_;
    std::vector<PendingSend> pending_;
    // Sends given up as refused. The node may have refused one only because
    // it was already in a block the wallet had not fetched yet: any of its
    // outputs in a block shows it went through. Its inputs alone do not, as
    // giving it up freed them for another payment.
    std::vector<PendingSend> released_;
    // The wallet's own payments whose transactions it kept. Their outputs
    // (the change) are the only ones that get no history entry of their own.
    std::vector<PendingSend> kept_sends_;
    CommitSet own_created_;
    std::uint64_t position_ = 0;
    ListShape shape_;
    std::optional<consensus::Block> first_;
    std::optional<consensus::BlockHeader> top_;
    CommitSet page_spends_;
    CommitSet listed_known_;  // known outputs that the list holds
    std::vector<OwnedOutput> new_outputs_;
    std::vector<Confirmation> confirmed_;
    std::vector<std::string> conflicted_;
    std::vector<HistoryEntry> found_;
};

}  // namespace wallet
