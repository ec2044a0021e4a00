/*
 * Ties a payment receipt to one output of a block whose hash the user supplies, and ends in a
 * verdict text or one error report. The entry point fills the options and hands them to verify,
 * which loads both files through read_bounded and runs its checks in a fixed order, stopping at
 * the first that fails. Each failure travels back as an EvidenceError whose kind selects the
 * sentence shown and whose causes carry the lower-level messages. The order matters: the block's
 * outputs are searched only after its hash equals the anchor and its body hashes to the header's
 * root.
 */
#include "receipt_evidence/evidence.h"

#include <fcntl.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstring>
#include <ostream>

#include "cmdline/parse.h"
#include "codec/json/read.h"
#include "consensus/block_json.h"
#include "types/error.h"
#include "wallet/hex.h"
#include "wallet/receipt.h"

namespace receipt_evidence {

namespace {

using K = EvidenceErrorKind;

// message() uses detail only for CannotOpen, CannotRead and TooLarge, so the other kinds leave it
// empty and put an underlying error's text into causes.
EvidenceError fail_with(K kind, std::vector<std::string> causes = {}, std::string detail = {}) {
    return EvidenceError{kind, std::move(detail), std::move(causes)};
}

// Closes the descriptor on every way out of read_bounded.
struct Fd {
    int fd = -1;
    ~Fd() {
        // A failed open leaves a negative value and nothing to close; 0 is a valid descriptor and
        // is closed.
        if (fd >= 0) ::close(fd);
    }
};

// Call this only after every check in verify has passed, because the text claims all of them. Any
// kind other than Mined prints as "received", which holds because verify refuses the remaining
// kinds first. The index counts from 0.
std::string verdict(const wallet::VerifiedReceipt& r, const types::Hash256& id, std::size_t index) {
    std::string out = "RECEIPT + ANCHORED BLOCK BODY: VERIFIED\n";
    out += "receipt version .... " + std::to_string(r.version) + "\n";
    out += std::string("kind ............... ") + (r.kind == wallet::ReceiptKind::Mined ? "mined" : "received") + "\n";
    out += "opened amount ...... " + std::to_string(r.amount_darks) + " darks\n";
    out += "block height ....... " + std::to_string(r.height) + "\n";
    out += "block hash ......... " + id.fmt() + "\n";
    out += "output index ....... " + std::to_string(index) + "\n";
    out += "\n";
    out += "Established: signature, commitment opening, canonical body,\n";
    out += "header/body binding and matching output in the specified block.\n";
    out += "NOT established: independent validity of the hash anchor, PoW,\n";
    out += "canonical-chain membership, confirmations, finality, or unspentness.\n";
    // An opening proves knowledge of the blinding factor, which the sender of
    // an output knows as well as its receiver.
    out += "Nor who received: the sender of an output knows its opening and can\n";
    out += "sign a \"received\" receipt for an output it sent.\n";
    out += "Never derive the independent anchor from the same untrusted block file.\n";
    return out;
}

}  // namespace

std::string EvidenceError::message() const {
    // There is no default case, so a compiler can warn when a new kind has no sentence; the empty
    // string below is returned only for a value outside the enumerators.
    switch (kind) {
        case K::BadAnchor: return "anchor must be an exact 32-byte hex block hash";
        case K::CannotOpen: return "cannot open " + detail;
        case K::CannotRead: return "cannot read " + detail;
        case K::TooLarge: return "input exceeds safe JSON size limit (" + detail + " bytes)";
        case K::ReceiptJson: return "invalid receipt JSON";
        case K::BlockJson: return "invalid Block JSON (extract one element from get_blocks.result)";
        case K::NotVersionTwo: return "anchored evidence requires a v2 receipt with signed kind";
        case K::ReceiptCryptography: return "receipt cryptography failed";
        case K::UnsupportedKind: return "only received/mined commitment-opening receipts are supported";
        case K::NoOpening: return "receipt contains no proven commitment opening";
        case K::AnchorMismatch: return "supplied block does not match the independent hash anchor";
        case K::HeightMismatch: return "receipt height does not match the anchored block";
        case K::NotCanonical: return "block body is not in canonical order";
        case K::BodyNotCommitted: return "block body is not committed by the supplied header";
        case K::DuplicateOutput: return "duplicate output commitment in supplied block";
        case K::OutputAbsent: return "receipt commitment absent from block outputs";
    }
    return {};
}

types::ErrorReport EvidenceError::report() const { return types::ErrorReport{message(), causes}; }

types::Result<std::string, EvidenceError> read_bounded(const std::string& path, std::uint64_t limit) {
    Fd file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // NOLINTNEXTLINE(concurrency-mt-unsafe) the verifier runs on one thread.
    if (file.fd < 0) return types::fail(fail_with(K::CannotOpen, {std::strerror(errno)}, path));
    std::string bytes;
    char chunk[65'536];
    // limit + 1 without overflow: one byte past the limit is enough to refuse.
    const std::uint64_t want = limit == UINT64_MAX ? limit : limit + 1;
    // A read may return less than asked, so the loop continues until end of file or the extra
    // byte. With a limit of 65536, want is 65537: if reads are full, a file of 70000 bytes gives
    // 65536 bytes, then 1, and is refused below without reading the rest.
    while (bytes.size() < want) {
        const std::uint64_t left = want - bytes.size();
        const std::size_t ask = left < sizeof chunk ? static_cast<std::size_t>(left) : sizeof chunk;
        const ssize_t got = ::read(file.fd, chunk, ask);
        if (got < 0) {
            // A signal interrupted the read before any byte arrived, so the same request is simply
            // repeated.
            if (errno == EINTR) continue;
            // NOLINTNEXTLINE(concurrency-mt-unsafe) the verifier runs on one thread.
            return types::fail(fail_with(K::CannotRead, {std::strerror(errno)}, path));
        }
        if (got == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    if (bytes.size() > limit) return types::fail(fail_with(K::TooLarge, {}, std::to_string(limit)));
    return bytes;
}

types::Result<std::string, EvidenceError> verify(const Cli& cli) {
    // The anchor is parsed first, so a mistyped one is refused before either file is opened.
    auto anchor = types::Hash256::from_hex(cli.anchor);
    if (!anchor) return types::fail(fail_with(K::BadAnchor, {anchor.error().message()}));

    auto receipt_text = read_bounded(cli.receipt, RECEIPT_LIMIT);
    if (!receipt_text) return types::fail(std::move(receipt_text).error());
    auto receipt = wallet::receipt::parse_receipt(*receipt_text);
    if (!receipt) return types::fail(fail_with(K::ReceiptJson, {receipt.error().message()}));

    auto block_text = read_bounded(cli.block, BLOCK_LIMIT);
    if (!block_text) return types::fail(std::move(block_text).error());
    consensus::Block block;
    {
        codec::json::MemoryReader r{codec::json::MemoryInput(*block_text)};
        auto read = codec::json::read_json(r, block);
        if (read) read = r.finish();
        if (!read) return types::fail(fail_with(K::BlockJson, {read.error().message()}));
    }

    // Tested after both files have parsed, so a malformed block is reported ahead of an
    // unsupported receipt version.
    if (receipt->v != 2) return types::fail(fail_with(K::NotVersionTwo));
    // Works on the text already in memory rather than reading the file again, so the version test
    // and the cryptographic check see the same bytes.
    auto checked = wallet::receipt::verify_receipt(*receipt_text);
    if (!checked) {
        std::vector<std::string> causes{checked.error().message()};
        // Appended second to keep causes ordered from the outermost inwards.
        if (!checked.error().cause.empty()) causes.push_back(checked.error().cause);
        return types::fail(fail_with(K::ReceiptCryptography, std::move(causes)));
    }
    if (checked->kind != wallet::ReceiptKind::Received && checked->kind != wallet::ReceiptKind::Mined) {
        return types::fail(fail_with(K::UnsupportedKind));
    }
    if (!checked->opening_proven) return types::fail(fail_with(K::NoOpening));

    const types::Hash256 id = block.hash();
    if (id != *anchor) return types::fail(fail_with(K::AnchorMismatch));
    if (block.header.height != checked->height) return types::fail(fail_with(K::HeightMismatch));
    if (!block.body.is_canonical()) return types::fail(fail_with(K::NotCanonical));
    // Binds the outputs searched below to the header; a body with an output added or changed would
    // hash to a different root.
    if (block.body.hash() != block.header.body_root) return types::fail(fail_with(K::BodyNotCommitted));

    // The opening check already decoded this commitment, so it is 32 bytes.
    std::vector<std::uint8_t> commit;
    if (!wallet::decode_hex(checked->commit, commit) || commit.size() != 32) {
        return types::fail(fail_with(K::OutputAbsent));
    }
    std::optional<std::size_t> index;
    // The scan goes on after a match, since the receipt must name exactly one output. With matches
    // at 2 and 5, index becomes 2 and position 5 then fails as DuplicateOutput. The optional keeps
    // "not found" apart from a match at 0.
    for (std::size_t i = 0; i < block.body.outputs.size(); ++i) {
        const auto& c = block.body.outputs[i].commit.bytes;
        // This form of std::equal takes its length from c alone and reads as many bytes from
        // commit, which is why the size was checked first.
        if (!std::equal(c.begin(), c.end(), commit.begin())) continue;
        if (index) return types::fail(fail_with(K::DuplicateOutput));
        index = i;
    }
    if (!index) return types::fail(fail_with(K::OutputAbsent));
    return verdict(*checked, id, *index);
}

// NOLINTNEXTLINE(bugprone-exception-escape) see the declaration.
int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    Cli cli;
    CLI::App app("Verify a disclosed payment against an independently anchored block", PROGRAM_NAME);
    app.set_version_flag("-V,--version", std::string(PROGRAM_NAME) + " " + PROGRAM_VERSION);
    // Under the Throw policy a repeated option is an error, so no value silently replaces an
    // earlier one; the other two options follow the same rule.
    app.add_option("--receipt", cli.receipt, "Version 2 receipt JSON exported by the wallet")
        ->type_name("RECEIPT")
        ->required()
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    app.add_option("--block", cli.block, "One full JSON Block object, not a get_blocks array or an RPC wrapper")
        ->type_name("BLOCK")
        ->required()
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    app.add_option("--anchor", cli.anchor, "Exact block hash obtained separately from an independently verified chain")
        ->type_name("ANCHOR")
        ->required()
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    // A value here is an exit status already settled, as for a help request; verify runs only when
    // there is none.
    if (auto ended = cmdline::parse(app, args, out, err)) return *ended;
    auto result = verify(cli);
    if (!result) {
        err << types::format_error_report(result.error().report());
        return 1;
    }
    out << *result;
    return 0;
}

}  // namespace receipt_evidence
