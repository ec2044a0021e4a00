// Record forms of `Input`, `BlockBody` and `Transaction`.
//
// A transaction has a JSON form only; bodies also have the binary form, in
// full and in the reduced legacy form that older block records carry (inputs
// without key fields, kernels without stealth fields, no offsets).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "codec/records/kernel.h"
#include "codec/records/output.h"
#include "codec/records/value_fields.h"
#include "ledger/body.h"
#include "ledger/tx.h"

namespace codec::records {

inline constexpr std::string_view kInputKeys[] = {"commit", "sig", "input_key", "key_sig"};
inline constexpr json::MemberRule kInputRules[] = {json::MemberRule::required, json::MemberRule::required,
                                                   json::MemberRule::optional, json::MemberRule::optional};
inline constexpr json::StructDesc kInputDesc{"struct Input", "struct Input with 4 elements", kInputKeys, kInputRules};

inline constexpr std::string_view kBodyKeys[] = {"inputs", "outputs", "kernels", "stealth_offset", "kernel_offset"};
inline constexpr json::MemberRule kBodyRules[] = {json::MemberRule::required, json::MemberRule::required,
                                                  json::MemberRule::required, json::MemberRule::optional,
                                                  json::MemberRule::optional};
inline constexpr json::StructDesc kBodyDesc{"struct BlockBody", "struct BlockBody with 5 elements", kBodyKeys,
                                            kBodyRules};

inline constexpr std::string_view kTxKeys[] = {"version", "inputs",         "outputs",
                                               "kernels", "stealth_offset", "kernel_offset"};
inline constexpr json::MemberRule kTxRules[] = {json::MemberRule::required, json::MemberRule::required,
                                                json::MemberRule::required, json::MemberRule::required,
                                                json::MemberRule::optional, json::MemberRule::optional};
inline constexpr json::StructDesc kTxDesc{"struct Transaction", "struct Transaction with 6 elements", kTxKeys,
                                          kTxRules};

}  // namespace codec::records

namespace codec::json {

// --- Input ---

template <class R>
types::Result<void, Error> read_json(R& r, ledger::Input& out) {
    return read_struct(r, records::kInputDesc, [&](std::size_t i) -> types::Result<void, Error> {
        switch (i) {
            case 0: return read_json(r, out.commit);
            case 1: return read_json(r, out.sig);
            case 2: return read_json(r, out.input_key);
            default: return read_json(r, out.key_sig);
        }
    });
}
template <class W>
types::Result<void, IoError> write_json(W& w, const ledger::Input& in) {
    CV_TRY(w.begin_object());
    CV_TRY(w.key("commit"));
    CV_TRY(write_json(w, in.commit));
    CV_TRY(w.key("sig"));
    CV_TRY(write_json(w, in.sig));
    CV_TRY(w.key("input_key"));
    CV_TRY(write_json(w, in.input_key));
    CV_TRY(w.key("key_sig"));
    CV_TRY(write_json(w, in.key_sig));
    return w.end_object();
}

// --- BlockBody ---

template <class R>
types::Result<void, Error> read_json(R& r, ledger::BlockBody& out) {
    return read_struct(r, records::kBodyDesc, [&](std::size_t i) -> types::Result<void, Error> {
        switch (i) {
            case 0: return read_json(r, out.inputs);
            case 1: return read_json(r, out.outputs);
            case 2: return read_json(r, out.kernels);
            case 3: return read_json(r, out.stealth_offset);
            default: return read_json(r, out.kernel_offset);
        }
    });
}
template <class W>
types::Result<void, IoError> write_json(W& w, const ledger::BlockBody& b) {
    CV_TRY(w.begin_object());
    CV_TRY(w.key("inputs"));
    CV_TRY(write_json(w, b.inputs));
    CV_TRY(w.key("outputs"));
    CV_TRY(write_json(w, b.outputs));
    CV_TRY(w.key("kernels"));
    CV_TRY(write_json(w, b.kernels));
    CV_TRY(w.key("stealth_offset"));
    CV_TRY(write_json(w, b.stealth_offset));
    CV_TRY(w.key("kernel_offset"));
    CV_TRY(write_json(w, b.kernel_offset));
    return w.end_object();
}

// --- Transaction ---

template <class R>
types::Result<void, Error> read_json(R& r, ledger::Transaction& out) {
    return read_struct(r, records::kTxDesc, [&](std::size_t i) -> types::Result<void, Error> {
        switch (i) {
            case 0: return read_json(r, out.version);
            case 1: return read_json(r, out.inputs);
            case 2: return read_json(r, out.outputs);
            case 3: return read_json(r, out.kernels);
            case 4: return read_json(r, out.stealth_offset);
            default: return read_json(r, out.kernel_offset);
        }
    });
}
template <class W>
types::Result<void, IoError> write_json(W& w, const ledger::Transaction& t) {
    CV_TRY(w.begin_object());
    CV_TRY(w.key("version"));
    CV_TRY(w.u64(t.version));
    CV_TRY(w.key("inputs"));
    CV_TRY(write_json(w, t.inputs));
    CV_TRY(w.key("outputs"));
    CV_TRY(write_json(w, t.outputs));
    CV_TRY(w.key("kernels"));
    CV_TRY(write_json(w, t.kernels));
    CV_TRY(w.key("stealth_offset"));
    CV_TRY(write_json(w, t.stealth_offset));
    CV_TRY(w.key("kernel_offset"));
    CV_TRY(write_json(w, t.kernel_offset));
    return w.end_object();
}

}  // namespace codec::json

namespace codec::binary {

// --- Input: 98 bytes, plus 32 with an input key and 64 with a key signature ---

template <class R>
types::Result<void, Error> read_bin(R& r, ledger::Input& out) {
    CV_TRY(read_bin(r, out.commit));
    CV_TRY(read_bin(r, out.sig));
    CV_TRY(read_bin(r, out.input_key));
    return read_bin(r, out.key_sig);
}
template <class Out>
void write_bin(Out& out, const ledger::Input& in) {
    write_bin(out, in.commit);
    write_bin(out, in.sig);
    write_bin(out, in.input_key);
    write_bin(out, in.key_sig);
}

// --- BlockBody: 26 bytes empty, plus 32 per offset and its elements ---

template <class R>
types::Result<void, Error> read_bin(R& r, ledger::BlockBody& out) {
    CV_TRY(read_bin(r, out.inputs));
    CV_TRY(read_bin(r, out.outputs));
    CV_TRY(read_bin(r, out.kernels));
    CV_TRY(read_bin(r, out.stealth_offset));
    return read_bin(r, out.kernel_offset);
}
template <class Out>
void write_bin(Out& out, const ledger::BlockBody& b) {
    write_bin(out, b.inputs);
    write_bin(out, b.outputs);
    write_bin(out, b.kernels);
    write_bin(out, b.stealth_offset);
    write_bin(out, b.kernel_offset);
}

// --- the legacy body: 24 bytes empty; inputs of 96, kernels of 124 ---

// Whether the body can be written in the legacy form: no key fields, no
// stealth fields, no offsets. Which form a container writes is its own rule.
bool fits_legacy_form(const ledger::BlockBody& body) noexcept;

// Reads a legacy body into a BlockBody whose binding fields and offsets are
// all absent.
template <class R>
types::Result<void, Error> read_legacy_input(R& r, ledger::Input& out) {
    CV_TRY(read_bin(r, out.commit));
    return read_bin(r, out.sig);
}

template <class R>
types::Result<void, Error> read_legacy_body(R& r, ledger::BlockBody& out) {
    out = ledger::BlockBody{};
    CV_TRY(read_list(r, out.inputs, [&](ledger::Input& in) { return read_legacy_input(r, in); }));
    CV_TRY(read_bin(r, out.outputs));
    return read_list(r, out.kernels, [&](crypto::TxKernel& k) { return read_legacy_kernel(r, k); });
}

// Writes the legacy form of a body for which fits_legacy_form() holds; the
// fields that form cannot carry are left out.
template <class Out>
void write_legacy_body(Out& out, const ledger::BlockBody& b) {
    write_bin(out, static_cast<std::uint64_t>(b.inputs.size()));
    for (const ledger::Input& in : b.inputs) {
        write_bin(out, in.commit);
        write_bin(out, in.sig);
    }
    write_bin(out, b.outputs);
    write_bin(out, static_cast<std::uint64_t>(b.kernels.size()));
    for (const crypto::TxKernel& k : b.kernels) write_legacy_kernel(out, k);
}

// The legacy body at the start of `bytes`.
types::Result<ledger::BlockBody, Error> decode_legacy_body(std::span<const std::uint8_t> bytes);
// The legacy form's bytes; none when the body does not fit that form.
std::optional<std::vector<std::uint8_t>> encode_legacy_body(const ledger::BlockBody& body);

}  // namespace codec::binary
