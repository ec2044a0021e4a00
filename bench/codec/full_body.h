// A full block body for the benchmarks: the most inputs, outputs and kernels
// a block may hold, every binding field present, proofs and payloads of the
// usual sizes. Bytes are arbitrary; the forms never look at them.
#pragma once

#include <cstdint>
#include <random>

#include "ledger/body.h"

namespace bench_body {

inline crypto::Bytes32 bytes32(std::mt19937_64& rng) {
    crypto::Bytes32 b{};
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

inline crypto::SchnorrSig sig(std::mt19937_64& rng) { return crypto::SchnorrSig{bytes32(rng), bytes32(rng)}; }

inline ledger::BlockBody full_body(std::size_t inputs = 1024, std::size_t outputs = 600, std::size_t kernels = 256) {
    std::mt19937_64 rng(42);
    ledger::BlockBody b;
    for (std::size_t i = 0; i < inputs; ++i) {
        ledger::Input in;
        in.commit.bytes = bytes32(rng);
        in.sig = sig(rng);
        in.input_key = bytes32(rng);
        in.key_sig = sig(rng);
        b.inputs.push_back(in);
    }
    for (std::size_t i = 0; i < outputs; ++i) {
        crypto::Output o;
        o.features = i == 0 ? crypto::OutputFeature::Coinbase : crypto::OutputFeature::Plain;
        o.commit.bytes = bytes32(rng);
        o.range_proof.resize(672);
        for (auto& x : o.range_proof) x = static_cast<std::uint8_t>(rng());
        o.ephemeral_pk = bytes32(rng);
        o.output_pk = bytes32(rng);
        o.view_tag = static_cast<std::uint8_t>(rng());
        o.payload.resize(120);
        for (auto& x : o.payload) x = static_cast<std::uint8_t>(rng());
        o.sender_sig = sig(rng);
        b.outputs.push_back(o);
    }
    for (std::size_t i = 0; i < kernels; ++i) {
        crypto::TxKernel k;
        k.feature = i == 0 ? crypto::KernelFeature::Coinbase : crypto::KernelFeature::Plain;
        k.fee_darks = rng() % 100'000'000;
        k.lock_height = rng() % 1'000'000;
        k.excess = bytes32(rng);
        k.excess_sig = sig(rng);
        k.stealth_excess = bytes32(rng);
        k.stealth_sig = sig(rng);
        b.kernels.push_back(k);
    }
    b.stealth_offset = bytes32(rng);
    b.kernel_offset = bytes32(rng);
    return b;
}

}  // namespace bench_body
