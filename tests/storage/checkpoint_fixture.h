// Checkpoint snapshots for the tests and the benchmark: a short mainnet
// chain of template-built blocks (real coinbase outputs, a real payment,
// every root filled in; no proof of work, which the bootstrap never looks
// at), the snapshot of it, and writers of both snapshot file forms.
//
// The version-3 writer is field by field on purpose: tests build files the
// exporter would refuse (wrong counts, stray UTXO records) to reach the
// reader's refusals.
//
// Header-only so the benchmark can use it. Failures throw: a fixture that
// cannot build its chain is a broken test, not a case under test.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../consensus/devnet_fixture.h"
#include "codec/binary/codec.h"
#include "codec/io/memory.h"
#include "codec/json/writer.h"
#include "codec/records/records.h"
#include "consensus/checkpoints.h"
#include "consensus/replay.h"
#include "storage/checkpoint/snapshot.h"
#include "types/hash256.h"

namespace checkpoint_test {

using storage::checkpoint::CheckpointBody;
using storage::checkpoint::CheckpointSnapshot;
using storage::checkpoint::CheckpointUtxo;
using Bytes = std::vector<std::uint8_t>;

inline constexpr types::NetworkId MAINNET = types::NetworkId::Mainnet;

// A chain with every body kept, and the pin that names its tip.
struct TestChain {
    consensus::Chain chain;
    std::vector<consensus::Block> blocks;
    std::string tip_id;  // lower-case hex

    consensus::Checkpoint pin() const { return consensus::Checkpoint{blocks.back().header.height, tip_id}; }
};

inline void append(TestChain& t, consensus::Block b) {
    t.blocks.push_back(b);
    if (auto r = consensus::apply_block_from_own_disk(t.chain, std::move(b)); !r) {
        throw std::runtime_error("template block refused: " + r.error().message());
    }
}

// Four mainnet blocks: coinbases at 0, 1 and 3, and at 2 a coinbase and a
// payment that spends the coinbase of block 0 with a fee (so block 0 keeps
// no unspent output and some supply is burned). Maturity is lowered on the
// test chain only, so that the spend can come this early.
inline TestChain mainnet_chain() {
    using namespace consensus::testing;
    TestChain t{fresh_chain(MAINNET), {}, {}};
    t.chain.state.coinbase_maturity = 1;
    const auto miner = wallet(1);
    const auto payee = wallet(2);
    auto next = [&](std::vector<ledger::Transaction> txs) {
        append(t, build_block(t.chain, miner.address(), std::move(txs), next_time(t.chain)));
    };
    next({});
    next({});
    next({pay(coinbase_coin(t.blocks[0], miner), miner, payee.address(), 100'000'000, 1'000, MAINNET)});
    next({});
    t.tip_id = t.blocks.back().hash().fmt();
    return t;
}

// Built once per test program: range proofs make it cost a few hundred ms.
inline const TestChain& shared_chain() {
    static const TestChain chain = mainnet_chain();
    return chain;
}

// The snapshot of a chain at its tip: every header, the bodies that created
// a surviving output, one entry per unspent output (ascending commitment).
inline CheckpointSnapshot snapshot_of(const TestChain& t) {
    CheckpointSnapshot s;
    s.v = storage::checkpoint::SNAPSHOT_VERSION;
    s.network = t.chain.network;
    s.checkpoint_height = t.blocks.back().header.height;
    for (const auto& b : t.blocks) s.headers.push_back(b.header);
    std::map<types::Height, bool> retained;
    for (const auto& [commit, entry] : t.chain.state.utxo.entries()) {
        const auto& outputs = t.blocks.at(entry.height).body.outputs;
        for (const auto& o : outputs) {
            if (o.commit == commit) {
                s.utxos.push_back(CheckpointUtxo{types::to_hex(commit.bytes.data(), 32),
                                                 types::to_hex(o.output_pk.data(), 32), entry.height, o});
                retained[entry.height] = true;
            }
        }
    }
    for (const auto& [height, _] : retained) s.recent_bodies.push_back(CheckpointBody{height, t.blocks[height].body});
    s.burned_darks = t.chain.state.burned;
    return s;
}

inline std::array<std::uint8_t, 32> unhex(std::string_view text) {
    auto h = types::Hash256::from_hex(text);
    if (!h) throw std::runtime_error("bad hex in fixture");
    return h->bytes;
}

// --- the version-3 form, field by field ---------------------------------------

class V3Writer {
public:
    V3Writer& magic() {
        const std::uint8_t m[8] = {'C', 'V', 'C', 'P', 'V', '3', 0, 0};
        out_.insert(out_.end(), m, m + 8);
        return *this;
    }
    V3Writer& u32(std::uint32_t v) {
        ::codec::binary::write_bin(enc_, v);
        return *this;
    }
    V3Writer& u64(std::uint64_t v) {
        ::codec::binary::write_bin(enc_, v);
        return *this;
    }
    V3Writer& header(const consensus::BlockHeader& h) {
        namespace bin = ::codec::binary;
        bin::write_bin(enc_, h.version);
        bin::write_bin(enc_, h.height);
        bin::write_bin(enc_, h.prev_hash.bytes);
        bin::write_bin(enc_, h.utxo_root.bytes);
        bin::write_bin(enc_, h.kernel_sum);
        bin::write_bin(enc_, h.body_root.bytes);
        bin::write_bin(enc_, h.timestamp_unix);
        bin::write_bin(enc_, h.difficulty);
        bin::write_bin(enc_, h.nonce);
        bin::write_bin(enc_, h.reward_darks);
        return *this;
    }
    V3Writer& body(const CheckpointBody& b) {
        ::codec::binary::write_bin(enc_, b.height);
        ::codec::binary::write_bin(enc_, b.body);
        return *this;
    }
    V3Writer& utxo(const std::array<std::uint8_t, 32>& commit, const std::array<std::uint8_t, 32>& output_pk,
                   std::uint64_t height) {
        ::codec::binary::write_bin(enc_, commit);
        ::codec::binary::write_bin(enc_, output_pk);
        ::codec::binary::write_bin(enc_, height);
        return *this;
    }
    V3Writer& raw(const Bytes& bytes) {
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    const Bytes& bytes() const { return out_; }

private:
    Bytes out_;
    ::codec::binary::Encoder enc_{out_};
};

// Which parts of a snapshot go into a version-3 file, so tests can change one.
struct V3Layout {
    std::uint32_t wire_version = 3;
    std::uint32_t network = 0;
    std::uint64_t checkpoint_height = 0;
    std::vector<consensus::BlockHeader> headers;
    std::vector<CheckpointBody> bodies;
    std::uint64_t burned = 0;
    struct Meta {
        std::array<std::uint8_t, 32> commit{};
        std::array<std::uint8_t, 32> output_pk{};
        std::uint64_t height = 0;
    };
    std::vector<Meta> utxos;
};

inline V3Layout layout_of(const CheckpointSnapshot& s) {
    V3Layout l;
    l.network = static_cast<std::uint32_t>(types::index(s.network));
    l.checkpoint_height = s.checkpoint_height;
    l.headers = s.headers;
    l.bodies = s.recent_bodies;
    l.burned = s.burned_darks;
    for (const auto& u : s.utxos) l.utxos.push_back({unhex(u.commit), unhex(u.output_pk), u.height});
    return l;
}

inline Bytes encode_v3(const V3Layout& l) {
    V3Writer w;
    w.magic().u32(l.wire_version).u32(l.network).u64(l.checkpoint_height).u64(l.headers.size());
    for (const auto& h : l.headers) w.header(h);
    w.u64(l.bodies.size());
    for (const auto& b : l.bodies) w.body(b);
    w.u64(l.burned).u64(l.utxos.size());
    for (const auto& u : l.utxos) w.utxo(u.commit, u.output_pk, u.height);
    return w.bytes();
}

inline Bytes encode_v3(const CheckpointSnapshot& s) { return encode_v3(layout_of(s)); }

// --- the JSON form -------------------------------------------------------------

template <class W>
void write_header_json(W& w, const consensus::BlockHeader& h) {
    (void)w.begin_object();
    (void)w.key("version");
    (void)w.u64(h.version);
    (void)w.key("height");
    (void)w.u64(h.height);
    (void)w.key("prev_hash");
    (void)w.bytes32(h.prev_hash.bytes);
    (void)w.key("utxo_root");
    (void)w.bytes32(h.utxo_root.bytes);
    (void)w.key("kernel_sum");
    (void)w.bytes32(h.kernel_sum);
    (void)w.key("body_root");
    (void)w.bytes32(h.body_root.bytes);
    (void)w.key("timestamp_unix");
    (void)w.u64(h.timestamp_unix);
    (void)w.key("difficulty");
    (void)w.u64(h.difficulty);
    (void)w.key("nonce");
    (void)w.u64(h.nonce);
    (void)w.key("reward_darks");
    (void)w.u64(h.reward_darks);
    (void)w.end_object();
}

// The snapshot as one compact JSON object, keys in field order.
inline std::string json_text(const CheckpointSnapshot& s) {
    namespace json = ::codec::json;
    std::string out;
    ::codec::StringSink sink(out);
    json::Writer<::codec::StringSink> w(sink);
    (void)w.begin_object();
    (void)w.key("v");
    (void)w.u64(s.v);
    (void)w.key("network");
    (void)json::write_json(w, s.network);
    (void)w.key("checkpoint_height");
    (void)w.u64(s.checkpoint_height);
    (void)w.key("headers");
    (void)w.begin_array();
    for (const auto& h : s.headers) write_header_json(w, h);
    (void)w.end_array();
    (void)w.key("recent_bodies");
    (void)w.begin_array();
    for (const auto& b : s.recent_bodies) {
        (void)w.begin_object();
        (void)w.key("height");
        (void)w.u64(b.height);
        (void)w.key("body");
        (void)json::write_json(w, b.body);
        (void)w.end_object();
    }
    (void)w.end_array();
    (void)w.key("burned_darks");
    (void)w.u64(s.burned_darks);
    (void)w.key("utxos");
    (void)w.begin_array();
    for (const auto& u : s.utxos) {
        (void)w.begin_object();
        (void)w.key("commit");
        (void)w.string(u.commit);
        (void)w.key("output_pk");
        (void)w.string(u.output_pk);
        (void)w.key("height");
        (void)w.u64(u.height);
        (void)w.key("output");
        (void)json::write_json(w, u.output);
        (void)w.end_object();
    }
    (void)w.end_array();
    (void)w.end_object();
    return out;
}

inline void write_file(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}
inline void write_file(const std::filesystem::path& path, std::string_view text) {
    write_file(path, Bytes(text.begin(), text.end()));
}

}  // namespace checkpoint_test
