// Records to feed the codec, and one helper that reads a JSON text through
// every kind of source.
//
// The records are filled with arbitrary bytes of the usual sizes (672-byte
// proofs, 120-byte payloads): the forms carry bytes and never check them, so
// nothing here needs to verify. real_output() is the exception, a genuine
// output whose signature must survive every round trip.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "codec/io/memory.h"
#include "codec/json/read.h"
#include "codec/records/records.h"
#include "crypto/stealth.h"
#include "ledger/body.h"
#include "ledger/tx.h"

namespace fixture {

using Rng = std::mt19937_64;

crypto::Bytes32 bytes32(Rng& rng);
std::vector<std::uint8_t> bytes(Rng& rng, std::size_t n);
crypto::SchnorrSig sig(Rng& rng);
// With `binding`, both key fields present.
ledger::Input input(Rng& rng, bool binding);
crypto::Output output(Rng& rng, crypto::OutputFeature features = crypto::OutputFeature::Plain);
// With `stealth`, both stealth fields present.
crypto::TxKernel kernel(Rng& rng, bool stealth);
ledger::BlockBody body(Rng& rng, std::size_t inputs, std::size_t outputs, std::size_t kernels, bool binding);
ledger::Transaction transaction(Rng& rng, std::size_t inputs, std::size_t outputs, bool binding);
// A genuine output to a fixed wallet, signed and proven on devnet.
crypto::Output real_output();

// A JSON array of 32 copies of `value` (or of `n` copies).
std::string array_of(int n, int value);

// What reading one T from a text gives from each source.
struct Outcomes {
    std::string text, bytes, stream, value, content;
};

// "<ok>" for success, else the error text without position.
template <class T>
Outcomes read_everywhere(const std::string& json) {
    auto show = [](const auto& r) { return r ? std::string("<ok>") : r.error().text; };
    Outcomes o;
    o.text = show(codec::json::from_text<T>(json));
    o.bytes =
        show(codec::json::from_bytes<T>(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size())));
    {
        codec::MemorySource source(json);
        codec::json::StreamReader r{codec::json::StreamInput(source)};
        auto got = codec::json::read_one<T>(r);
        if (got) {
            auto end = r.finish();
            o.stream = end ? std::string("<ok>") : end.error().text;
        } else {
            o.stream = got.error().text;
        }
    }
    auto value = codec::json::parse_value(json);
    o.value = value ? show(codec::json::from_value<T>(*value)) : value.error().text;
    auto content = codec::json::parse_content(json);
    o.content = content ? show(codec::json::from_content<T>(*content)) : content.error().text;
    return o;
}

}  // namespace fixture
