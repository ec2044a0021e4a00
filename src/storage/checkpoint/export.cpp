/*
 * Builds a checkpoint snapshot from a full chain and writes a snapshot to disk as a version-3
 * file. The build checks the blocks up to the pin, replays them into a fresh chain, compares that
 * result with the pinned header and id, and then picks the bodies that created the outputs still
 * unspent. The write takes any snapshot, so it runs its own consistency checks before encoding.
 * Encoding goes through one template twice, first into a byte counter and then into the file.
 * Until the final rename the data exists only under the temporary name.
 */
#include "storage/checkpoint/export.h"

#include <fcntl.h>

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "codec/binary/codec.h"
#include "codec/records/records.h"
#include "consensus/replay.h"
#include "storage/checkpoint/compact_wire_v3.h"
#include "storage/codec.h"
#include "storage/file_ops.h"
#include "types/hash256.h"

namespace storage::checkpoint {

namespace {

using Kind = ExportError::Kind;

ExportError err(Kind kind, std::uint64_t first = 0, std::uint64_t second = 0) {
    ExportError e;
    e.kind = kind;
    e.first = first;
    e.second = second;
    return e;
}

ExportError err_text(Kind kind, std::string detail) {
    ExportError e;
    e.kind = kind;
    e.detail = std::move(detail);
    return e;
}

std::string hex32(const std::array<std::uint8_t, 32>& bytes) { return types::to_hex(bytes.data(), bytes.size()); }

// The binary record writer's output, through the file's 8 KiB buffer; the
// first write error is kept and every later byte dropped.
class FileOut {
public:
    // Holds a reference, so the writer must outlive this object. Bytes accepted here may still sit
    // in the writer's buffer, which is why the caller flushes after checking error().
    explicit FileOut(BufferedFileWriter& writer) : writer_(writer) {}
    void put(const std::uint8_t* bytes, std::size_t n) {
        if (error_) return;
        if (auto w = writer_.write(std::span<const std::uint8_t>(bytes, n)); !w) error_ = std::move(w).error();
    }
    const std::optional<IoError>& error() const noexcept { return error_; }

private:
    BufferedFileWriter& writer_;
    std::optional<IoError> error_;
};

// Decoded form of one entry's hex texts. Parsing happens once, in check_entries, so both encoding
// passes emit the same bytes and neither can fail on bad hex.
struct UtxoMeta {
    std::array<std::uint8_t, 32> commit{};
    std::array<std::uint8_t, 32> output_pk{};
    std::uint64_t height = 0;
};

// Field order here is the file layout, and each list is preceded by its count as a 64-bit number.
// The magic is not part of it; the caller writes that first. The output depends only on the
// arguments, which lets the counting pass predict the size of the writing pass exactly.
template <class Out>
void write_content(Out& out, const CheckpointSnapshot& s, const std::vector<UtxoMeta>& metas) {
    namespace bin = ::codec::binary;
    bin::write_bin(out, compact_wire_v3::WIRE_VERSION);
    bin::write_bin(out, static_cast<std::uint32_t>(types::index(s.network)));
    bin::write_bin(out, static_cast<std::uint64_t>(s.checkpoint_height));
    bin::write_bin(out, static_cast<std::uint64_t>(s.headers.size()));
    for (const auto& h : s.headers) storage::codec::write_header_bin(out, h);
    bin::write_bin(out, static_cast<std::uint64_t>(s.recent_bodies.size()));
    for (const auto& b : s.recent_bodies) {
        bin::write_bin(out, static_cast<std::uint64_t>(b.height));
        // Encoded apart: the record overloads of a body's parts are found
        // only for the codec's own output types.
        const std::vector<std::uint8_t> body = bin::encode(b.body);
        // No byte length is written before the body, so a reader has to find its end from the
        // body's own encoding.
        out.put(body.data(), body.size());
    }
    bin::write_bin(out, s.burned_darks);
    // An entry carries only commitment, output key and height. The rest of the output is in the
    // file solely inside its creation body, hence the strict matching in check_entries.
    bin::write_bin(out, static_cast<std::uint64_t>(metas.size()));
    for (const auto& m : metas) {
        bin::write_bin(out, m.commit);
        bin::write_bin(out, m.output_pk);
        bin::write_bin(out, m.height);
    }
}

// The writer's cross-checks: every entry's texts are its output's, and its
// output is, field for field, the one in its creation body.
types::Result<std::vector<UtxoMeta>, ExportError> check_entries(const CheckpointSnapshot& s) {
    // The file gets the wire version constant, not this field, so a snapshot with another
    // in-memory version has to be stopped here.
    if (s.v != SNAPSHOT_VERSION) return types::fail(err(Kind::NotAuthenticated));
    std::vector<UtxoMeta> metas;
    metas.reserve(s.utxos.size());
    std::set<std::pair<std::uint64_t, std::array<std::uint8_t, 32>>> pairs;
    for (const auto& u : s.utxos) {
        auto commit = types::Hash256::from_hex(u.commit);
        if (!commit) return types::fail(err_text(Kind::Hex, commit.error().message()));
        auto key = types::Hash256::from_hex(u.output_pk);
        if (!key) return types::fail(err_text(Kind::Hex, key.error().message()));
        // Uniqueness is by height and commitment together: (5, A) twice is refused, while (5, A)
        // and (7, A) are two different keys at this step.
        if (!pairs.emplace(u.height, commit->bytes).second) return types::fail(err(Kind::DuplicateMeta));
        if (commit->bytes != u.output.commit.bytes || key->bytes != u.output.output_pk) {
            return types::fail(err(Kind::MetaDiffers));
        }
        // Appended in the order of s.utxos, which becomes the order of the entries in the file.
        metas.push_back(UtxoMeta{commit->bytes, key->bytes, u.height});
    }
    // The pointers lead into s.recent_bodies, so they hold only while the snapshot is left
    // unchanged.
    std::map<std::pair<std::uint64_t, std::array<std::uint8_t, 32>>, const crypto::Output*> created;
    for (const auto& b : s.recent_bodies) {
        for (const auto& o : b.body.outputs) {
            const auto pair = std::make_pair(static_cast<std::uint64_t>(b.height), o.commit.bytes);
            // A retained body may also contain outputs that have no entry in the snapshot. They
            // are passed over here and are no error.
            if (!pairs.contains(pair)) continue;
            // Two outputs with the same commitment in one height's bodies would leave it open
            // which of them an entry means.
            if (!created.emplace(pair, &o).second) return types::fail(err(Kind::DuplicateCreation));
        }
    }
    for (const auto& u : s.utxos) {
        const auto it = created.find(std::make_pair(static_cast<std::uint64_t>(u.height), u.output.commit.bytes));
        if (it == created.end()) return types::fail(err(Kind::MissingCreation));
        // Compares the whole output, not just the commitment and key, because the writer drops the
        // other fields and a reader can recover them only from the body.
        if (!(*it->second == u.output)) return types::fail(err(Kind::FullDiffers));
    }
    return metas;
}

// The build once the pin is known to exist.
types::Result<CheckpointSnapshot, ExportError> build_at(const consensus::Chain& chain,
                                                        const consensus::Checkpoint& anchor);

}  // namespace

std::string ExportError::message() const {
    switch (kind) {
        case Kind::NotMainnet: return "checkpoint state snapshots are mainnet-only";
        case Kind::NotArchive: return "checkpoint state export requires an archive datadir with bodies from genesis";
        case Kind::NoPin: return "checkpoint state export is unavailable: this build carries no pinned checkpoint";
        case Kind::TooShort:
            // With a pin at 540000 and 1000 blocks held, this reads "archive reaches only 1000
            // blocks; checkpoint export needs 540001".
            return "archive reaches only " + std::to_string(first) + " blocks; checkpoint export needs " +
                   std::to_string(second);
        case Kind::WrongAnchor:
            return "local archive does not contain the compiled checkpoint hash at height " + std::to_string(first);
        case Kind::NonCanonical: return "archive block " + std::to_string(first) + " has a non-canonical body";
        case Kind::BodyRoot:
            return "archive block " + std::to_string(first) + " body does not match its header body root";
        case Kind::Replay: return "checkpoint replay failed: " + detail;
        case Kind::ReplayTip: return "checkpoint replay produced " + detail + ", expected " + expected;
        case Kind::Supply: return "checkpoint replay violates supply invariant: " + detail;
        case Kind::MetadataDisagrees: return "surviving output metadata disagrees with its creation block";
        case Kind::DuplicateSurviving: return "duplicate surviving commitment in archive";
        case Kind::MissingSource: return "a surviving output has no complete authenticated source record";
        case Kind::Io: return detail;
        case Kind::ContentIo: return "io error: " + detail;
        case Kind::NotAuthenticated: return "only authenticated v2 in-memory snapshots may be exported";
        case Kind::Hex: return detail;
        case Kind::DuplicateMeta: return "duplicate checkpoint output metadata";
        case Kind::MetaDiffers: return "checkpoint output metadata differs from full output";
        case Kind::DuplicateCreation: return "duplicate creation output in snapshot bodies";
        case Kind::MissingCreation: return "UTXO missing authenticated creation body";
        case Kind::FullDiffers: return "full output differs from creation body";
        case Kind::SizeLimit: return "the size limit has been reached";
    }
    // Reached only when kind holds a value outside the enumeration, since each named kind returns
    // above.
    return "checkpoint export failed";
}

types::Result<CheckpointSnapshot, ExportError> checkpoint_snapshot_from_chain(
    const consensus::Chain& chain, const std::optional<consensus::Checkpoint>& pin) {
    if (chain.network != types::NetworkId::Mainnet) return types::fail(err(Kind::NotMainnet));
    // build_at uses a height directly as an index into chain.blocks, which works only when the
    // first block held has height 0.
    if (chain.first_height != 0) return types::fail(err(Kind::NotArchive));
    // Without a pin the archive is still measured against the checkpoint
    // height every release pins, so an operator learns first what the
    // directory lacks.
    const std::uint64_t needed = (pin ? pin->height : kCheckpointHeight) + 1;
    // Heights count from 0, so reaching height 540000 takes 540001 blocks.
    if (chain.blocks.size() < needed) return types::fail(err(Kind::TooShort, chain.blocks.size(), needed));
    if (!pin) return types::fail(err(Kind::NoPin));
    return build_at(chain, *pin);
}

namespace {

types::Result<CheckpointSnapshot, ExportError> build_at(const consensus::Chain& chain,
                                                        const consensus::Checkpoint& anchor) {
    const consensus::Checkpoint* pin = &anchor;
    const std::uint64_t needed = pin->height + 1;
    if (chain.blocks.size() < needed) return types::fail(err(Kind::TooShort, chain.blocks.size(), needed));
    // A view of the chain's own blocks, ending with the one at the pin's height. Later blocks play
    // no part in the export, so the archive may be longer than the checkpoint.
    const auto prefix = std::span<const consensus::Block>(chain.blocks.data(), static_cast<std::size_t>(needed));
    // One hash comparison rules out an archive of another branch before the costly walk and replay
    // begin.
    if (prefix.back().hash().fmt() != pin->id) return types::fail(err(Kind::WrongAnchor, pin->height));
    for (const auto& block : prefix) {
        if (!block.body.is_canonical()) return types::fail(err(Kind::NonCanonical, block.header.height));
        // Ties each body to its header, so the bodies copied into the snapshot are the ones the
        // headers commit to.
        if (block.body.hash() != block.header.body_root) return types::fail(err(Kind::BodyRoot, block.header.height));
    }

    auto fresh = consensus::Chain::new_fair(types::NetworkId::Mainnet);
    if (!fresh) return types::fail(err_text(Kind::Replay, fresh.error().message()));
    consensus::Chain replayed = std::move(fresh).value();
    // The replay has to apply the same coinbase maturity as the source chain, or it could judge
    // the same spends differently.
    replayed.state.coinbase_maturity = chain.state.coinbase_maturity;
    // The replay is handed this single pin, the one being exported. The array has to stay alive
    // through the loop below.
    const consensus::Checkpoint pins_storage[] = {*pin};
    for (const auto& block : prefix) {
        if (auto applied = consensus::apply_block_from_own_disk(replayed, block, consensus::Pins(pins_storage));
            !applied) {
            return types::fail(err_text(Kind::Replay, applied.error().message()));
        }
    }
    const consensus::BlockHeader& tip = prefix.back().header;
    // These comparisons are made once, against the last header, after all blocks are applied. The
    // failures reuse the consensus error texts so they read like any other replay failure.
    if (replayed.state.utxo_root() != tip.utxo_root) {
        return types::fail(err_text(
            Kind::Replay, consensus::ConsensusError::of(consensus::ConsensusError::Kind::BadUtxoRoot).message()));
    }
    if (replayed.state.kernels.sum != tip.kernel_sum) {
        return types::fail(err_text(
            Kind::Replay, consensus::ConsensusError::of(consensus::ConsensusError::Kind::BadKernelSum).message()));
    }
    if (const std::string id = replayed.tip_hash().fmt(); id != pin->id) {
        ExportError e = err_text(Kind::ReplayTip, id);
        e.expected = std::string(pin->id);
        return types::fail(std::move(e));
    }
    if (auto supply = replayed.verify_supply(); !supply) {
        return types::fail(err_text(Kind::Supply, supply.error().message()));
    }

    const ledger::UtxoSet& utxo = replayed.state.utxo;
    // An ordered set: outputs created at heights 9, 3 and 3 give {3, 9}, so two bodies are kept,
    // each once and in ascending height.
    std::set<types::Height> needed_heights;
    for (const auto& [commit, entry] : utxo.entries()) needed_heights.insert(entry.height);
    // Maps each surviving commitment to its full output inside the caller's chain. The ledger
    // entries are used here for height and key; the complete output is taken from the block.
    std::map<crypto::Commitment, const crypto::Output*> found;
    for (const auto& block : prefix) {
        if (!needed_heights.contains(block.header.height)) continue;
        for (const auto& o : block.body.outputs) {
            const ledger::UtxoEntry* entry = utxo.get(o.commit);
            // Not in the replayed set means the output was spent by the pin's height, so the
            // snapshot has no entry for it.
            if (entry == nullptr) continue;
            // If the ledger says a commitment was created at height 9 but a needed body at height
            // 3 also holds it, the build stops here instead of choosing one.
            if (entry->height != block.header.height || entry->output_pk != o.output_pk) {
                return types::fail(err(Kind::MetadataDisagrees));
            }
            if (!found.emplace(o.commit, &o).second) return types::fail(err(Kind::DuplicateSurviving));
        }
    }
    // Keys enter found only when the ledger has them, and each once, so equal sizes prove that
    // every surviving output has its source. The at() call further down relies on this.
    if (found.size() != utxo.entries().size()) return types::fail(err(Kind::MissingSource));

    CheckpointSnapshot s;
    s.v = SNAPSHOT_VERSION;
    s.network = types::NetworkId::Mainnet;
    s.checkpoint_height = pin->height;
    s.headers.reserve(prefix.size());
    for (const auto& block : prefix) s.headers.push_back(block.header);
    for (const types::Height h : needed_heights) {
        // The height serves as index because the prefix starts at block 0 and the replay ended at
        // its last block.
        s.recent_bodies.push_back(CheckpointBody{h, prefix[static_cast<std::size_t>(h)].body});
    }
    s.burned_darks = replayed.state.burned;
    s.utxos.reserve(found.size());
    for (const auto& [commit, entry] : utxo.entries()) {
        const crypto::Output& output = *found.at(commit);
        s.utxos.push_back(CheckpointUtxo{hex32(commit.bytes), hex32(entry.output_pk), entry.height, output});
    }
    return s;
}

}  // namespace

types::Result<void, ExportError> export_checkpoint_snapshot(const std::filesystem::path& out,
                                                            const CheckpointSnapshot& snapshot) {
    const FileSeam seam;
    if (const auto parent = out.parent_path(); !parent.empty()) {
        if (auto made = create_dirs(parent); !made) return types::fail(err_text(Kind::Io, made.error().message()));
    }
    std::filesystem::path tmp = out;
    tmp += ".tmp";
    // A failure to create the file returns directly and not through the cleanup below, because
    // whatever sits under that name is not this call's to delete.
    auto file = open_for_write(tmp, O_CREAT | O_EXCL | O_NOFOLLOW, 0666, seam);
    if (!file) return types::fail(err_text(Kind::Io, file.error().message()));
    // From here on the temporary file is ours, and removed on every failure.
    auto failed = [&](ExportError e) {
        // Closes the handle before the name is removed. The result of the removal is ignored so
        // that the first error is the one reported.
        file->reset();
        (void)remove_file(tmp, seam);
        return types::fail(std::move(e));
    };
    auto metas = check_entries(snapshot);
    if (!metas) return failed(std::move(metas).error());
    BufferedFileWriter writer(*file, tmp, seam);
    if (auto w = writer.write(compact_wire_v3::MAGIC); !w) return failed(err_text(Kind::Io, w.error().message()));
    ::codec::binary::SizeCounter size;
    // Dry run that only counts bytes. An oversized snapshot is refused before any content is
    // written; a size equal to the budget still passes, and the magic is not counted.
    write_content(size, snapshot, *metas);
    if (size.size() > compact_wire_v3::FIELD_BUDGET) return failed(err(Kind::SizeLimit));
    FileOut content(writer);
    write_content(content, snapshot, *metas);
    if (const auto& e = content.error(); e) return failed(err_text(Kind::ContentIo, e->message()));
    // The last partial buffer reaches the file only here, so this has to come before the sync or
    // the tail would not be covered by it.
    if (auto w = writer.flush(); !w) return failed(err_text(Kind::ContentIo, w.error().message()));
    if (auto s = sync_file(*file, tmp, seam); !s) return failed(err_text(Kind::Io, s.error().message()));
    file->reset();
    // The content is synced before the rename, so the final name cannot point to a half-written
    // file after a crash.
    if (auto r = rename_file(tmp, out, seam); !r) return failed(err_text(Kind::Io, r.error().message()));
    // The new name is on disk before the export reports success.
    const auto dir = out.parent_path().empty() ? std::filesystem::path(".") : out.parent_path();
    // By now the temporary name is gone, so this failure skips the cleanup and leaves the finished
    // file under its final name.
    if (auto s = sync_dir_with(dir, seam); !s) return types::fail(err_text(Kind::Io, s.error().message()));
    return {};
}

}  // namespace storage::checkpoint
