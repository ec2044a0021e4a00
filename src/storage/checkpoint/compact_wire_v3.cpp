#include "storage/checkpoint/compact_wire_v3.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "codec/binary/codec.h"
#include "codec/records/records.h"
#include "storage/checkpoint/json_form.h"
#include "storage/codec.h"
#include "types/hash256.h"

namespace storage::checkpoint::compact_wire_v3 {

namespace {

namespace bin = ::codec::binary;
using Kind = CheckpointError::Kind;
using Bytes = std::array<std::uint8_t, 32>;

// One surviving UTXO as the file stores it.
struct UtxoMeta {
    Bytes commit{};
    Bytes output_pk{};
    types::Height height = 0;
};

// The decoded file after the magic, in file order.
struct WireOwned {
    std::uint32_t wire_version = 0;
    types::NetworkId network = types::NetworkId::Mainnet;
    types::Height checkpoint_height = 0;
    std::vector<consensus::BlockHeader> headers;
    std::vector<CheckpointBody> bodies;
    std::uint64_t burned = 0;
    std::vector<UtxoMeta> utxos;
};

CheckpointError decode_error(const bin::Error& e) { return CheckpointError::with_detail(Kind::Decode, e.message()); }

template <class Rd>
types::Result<void, bin::Error> read_utxo_fields(Rd& r, UtxoMeta& u) {
    CV_TRY(bin::read_bin(r, u.commit));
    CV_TRY(bin::read_bin(r, u.output_pk));
    return bin::read_bin(r, u.height);
}

// A fixed-size record. While the budget covers the whole record its fields
// would all be charged and read in turn anyway, so it is taken in one read
// and decoded from memory; near the end of the budget it is read field by
// field, so that the limit strikes at the same field either way.
template <std::size_t N, class T, class F>
types::Result<void, bin::Error> read_fixed(bin::StreamReader& r, T& out, F&& fields) {
    if (r.budget().remaining >= N) {
        std::array<std::uint8_t, N> raw{};
        CV_TRY(r.read_units(raw.data(), N));
        bin::MemoryReader m{std::span<const std::uint8_t>(raw)};
        return fields(m, out);
    }
    return fields(r, out);
}

// A list of the file's top level: its count is refused above the limit
// before any element is read, and the list grows with what arrives.
template <class T, class F>
types::Result<void, CheckpointError> read_bounded_list(bin::StreamReader& r, std::vector<T>& out, F&& element) {
    std::uint64_t n = 0;
    if (auto c = bin::read_bin(r, n); !c) return types::fail(decode_error(c.error()));
    if (n > MAX_LIST_COUNT) return types::fail(CheckpointError::of(Kind::CountLimit));
    out.clear();
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, bin::kMaxReserveBytes / sizeof(T))));
    for (std::uint64_t i = 0; i < n; ++i) {
        T item{};
        if (auto e = element(item); !e) return types::fail(decode_error(e.error()));
        out.push_back(std::move(item));
    }
    return {};
}

types::Result<WireOwned, CheckpointError> decode(::codec::ByteSource source, std::uint64_t field_budget) {
    bin::Budget budget{field_budget};
    bin::StreamReader r(source, budget);
    WireOwned w;
    auto scalar = [&](auto& field) -> types::Result<void, CheckpointError> {
        if (auto e = bin::read_bin(r, field); !e) return types::fail(decode_error(e.error()));
        return {};
    };
    CV_TRY(scalar(w.wire_version));
    CV_TRY(scalar(w.network));
    CV_TRY(scalar(w.checkpoint_height));
    CV_TRY(read_bounded_list(r, w.headers, [&](consensus::BlockHeader& h) {
        return read_fixed<HEADER_RECORD_BYTES>(
            r, h, [](auto& rd, consensus::BlockHeader& out) { return storage::codec::read_header_bin(rd, out); });
    }));
    auto body = [&](CheckpointBody& b) -> types::Result<void, bin::Error> {
        CV_TRY(bin::read_bin(r, b.height));
        return bin::read_bin(r, b.body);
    };
    CV_TRY(read_bounded_list(r, w.bodies, body));
    CV_TRY(scalar(w.burned));
    CV_TRY(read_bounded_list(r, w.utxos, [&](UtxoMeta& u) {
        return read_fixed<UTXO_RECORD_BYTES>(r, u, [](auto& rd, UtxoMeta& out) { return read_utxo_fields(rd, out); });
    }));
    return w;
}

// Reads exactly out.size() bytes; a source that ends first fails as an
// exact read does.
types::Result<void, CheckpointError> read_exact(::codec::ByteSource& source, std::span<std::uint8_t> out) {
    std::size_t have = 0;
    while (have < out.size()) {
        auto got = source.read(out.data() + have, out.size() - have);
        if (!got) return types::fail(CheckpointError::with_detail(Kind::Io, got.error().message()));
        if (*got == 0) return types::fail(CheckpointError::with_detail(Kind::Io, "failed to fill whole buffer"));
        have += *got;
    }
    return {};
}

types::Result<void, CheckpointError> check_fields(const WireOwned& w) {
    if (w.wire_version != WIRE_VERSION) return types::fail(CheckpointError::of(Kind::WireVersion));
    if (w.checkpoint_height == std::numeric_limits<types::Height>::max()) {
        return types::fail(CheckpointError::of(Kind::HeightOverflow));
    }
    if (w.headers.size() != w.checkpoint_height + 1) return types::fail(CheckpointError::of(Kind::HeaderCountMismatch));
    if (w.bodies.size() > w.headers.size()) return types::fail(CheckpointError::of(Kind::TooManyBodies));
    return {};
}

// A UTXO key, (creation height, commitment), with what the rebuild learns
// about it.
struct KeySlot {
    types::Height height = 0;
    Bytes commit{};
    std::size_t meta = 0;  // index of its record in file order
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::size_t body = kNone;  // where its creation output stands
    std::size_t output = 0;
};

bool key_less(const KeySlot& a, const KeySlot& b) {
    if (a.height != b.height) return a.height < b.height;
    if (a.commit != b.commit) return a.commit < b.commit;
    return a.meta < b.meta;
}

// Matches every UTXO record to its creation output and builds the full
// entries, in file order. Keys are held in one sorted array, so the whole
// rebuild costs n log n in the number of records and retained outputs.
types::Result<std::vector<CheckpointUtxo>, CheckpointError> rebuild_utxos(const WireOwned& w) {
    const types::Height cp = w.checkpoint_height;

    std::vector<KeySlot> keys;
    keys.reserve(w.utxos.size());
    // The first record created above the checkpoint, in file order.
    std::size_t first_past = KeySlot::kNone;
    for (std::size_t i = 0; i < w.utxos.size(); ++i) {
        if (w.utxos[i].height > cp) {
            first_past = i;
            break;
        }
        keys.push_back(KeySlot{w.utxos[i].height, w.utxos[i].commit, i});
    }
    std::sort(keys.begin(), keys.end(), key_less);
    // The first record, in file order, whose key an earlier record holds.
    std::size_t first_duplicate = KeySlot::kNone;
    for (std::size_t k = 1; k < keys.size(); ++k) {
        if (keys[k].height == keys[k - 1].height && keys[k].commit == keys[k - 1].commit) {
            first_duplicate = std::min(first_duplicate, keys[k].meta);
        }
    }
    // Records are tested in file order, so whichever failure comes first
    // there is the one reported.
    if (first_duplicate < first_past) return types::fail(CheckpointError::of(Kind::DuplicateUtxoMeta));
    if (first_past != KeySlot::kNone) return types::fail(CheckpointError::of(Kind::UtxoPastCheckpoint));

    auto find = [&](types::Height h, const Bytes& commit) -> KeySlot* {
        const KeySlot probe{h, commit, 0};
        auto it = std::lower_bound(keys.begin(), keys.end(), probe, key_less);
        if (it == keys.end() || it->height != h || it->commit != commit) return nullptr;
        return &*it;
    };
    for (std::size_t b = 0; b < w.bodies.size(); ++b) {
        const CheckpointBody& body = w.bodies[b];
        if (body.height > cp) return types::fail(CheckpointError::of(Kind::BodyPastCheckpoint));
        if (keys.empty()) continue;
        for (std::size_t o = 0; o < body.body.outputs.size(); ++o) {
            KeySlot* slot = find(body.height, body.body.outputs[o].commit.bytes);
            if (slot == nullptr) continue;
            if (slot->body != KeySlot::kNone) return types::fail(CheckpointError::of(Kind::DuplicateRetainedOutput));
            slot->body = b;
            slot->output = o;
        }
    }

    std::vector<std::size_t> slot_of(w.utxos.size());
    for (std::size_t k = 0; k < keys.size(); ++k) slot_of[keys[k].meta] = k;
    std::vector<CheckpointUtxo> out;
    out.reserve(w.utxos.size());
    for (std::size_t i = 0; i < w.utxos.size(); ++i) {
        const UtxoMeta& meta = w.utxos[i];
        const KeySlot& slot = keys[slot_of[i]];
        if (slot.body == KeySlot::kNone) return types::fail(CheckpointError::of(Kind::MissingCreationBody));
        const crypto::Output& created = w.bodies[slot.body].body.outputs[slot.output];
        if (created.output_pk != meta.output_pk) return types::fail(CheckpointError::of(Kind::OwnershipKeyDiffers));
        CheckpointUtxo u;
        u.commit = types::to_hex(meta.commit.data(), meta.commit.size());
        u.output_pk = types::to_hex(meta.output_pk.data(), meta.output_pk.size());
        u.height = meta.height;
        u.output = created;
        out.push_back(std::move(u));
    }
    return out;
}

}  // namespace

types::Result<CheckpointSnapshot, CheckpointError> detail::read_with_budget(::codec::ByteSource source,
                                                                            std::uint64_t field_budget) {
    std::array<std::uint8_t, 8> head{};
    CV_TRY(read_exact(source, head));
    if (head != MAGIC) return json_form::read(source, head);

    auto decoded = decode(source, field_budget);
    if (!decoded) return types::fail(std::move(decoded).error());
    WireOwned w = std::move(decoded).value();

    // One more byte, outside the budget: the file must end with its fields.
    std::uint8_t extra = 0;
    auto probe = source.read(&extra, 1);
    if (!probe) return types::fail(CheckpointError::with_detail(Kind::Io, probe.error().message()));
    if (*probe != 0) return types::fail(CheckpointError::of(Kind::TrailingBytes));

    CV_TRY(check_fields(w));
    auto utxos = rebuild_utxos(w);
    if (!utxos) return types::fail(std::move(utxos).error());

    CheckpointSnapshot s;
    s.v = SNAPSHOT_VERSION;
    s.network = w.network;
    s.checkpoint_height = w.checkpoint_height;
    s.headers = std::move(w.headers);
    s.recent_bodies = std::move(w.bodies);
    s.burned_darks = w.burned;
    s.utxos = std::move(utxos).value();
    return s;
}

types::Result<CheckpointSnapshot, CheckpointError> read(::codec::ByteSource source) {
    return detail::read_with_budget(source, FIELD_BUDGET);
}

types::Result<CheckpointSnapshot, CheckpointError> read(BufferedFileReader reader) {
    return read(::codec::ByteSource(reader));
}

}  // namespace storage::checkpoint::compact_wire_v3
