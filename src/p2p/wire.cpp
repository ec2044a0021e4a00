#include "p2p/wire.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "codec/bounded_buffer.h"
#include "codec/compact_hex.h"
#include "codec/string_overwrite.h"
#include "codec/try.h"
#include "p2p/compact_avx512.h"
#include "types/utf8.h"

namespace p2p {

using types::Result;

std::string_view p2p_magic(types::NetworkId network) noexcept {
    switch (network) {
        case types::NetworkId::Mainnet: return "CVL2";
        case types::NetworkId::Testnet: return "CVT2";
        case types::NetworkId::Devnet: return "CVD2";
    }
    return "CVL2";
}

DecodeBudget& decode_budget() {
    static DecodeBudget budget;
    return budget;
}

DecodePermit::DecodePermit(std::uint64_t bytes) : bytes_(bytes) {
    DecodeBudget& b = decode_budget();
    std::unique_lock lock(b.mutex);
    b.cv.wait(lock, [&] { return b.reserved == 0 || b.reserved + bytes <= DecodeBudget::limit; });
    b.reserved += bytes;
}

DecodePermit::~DecodePermit() {
    DecodeBudget& b = decode_budget();
    {
        std::lock_guard lock(b.mutex);
        b.reserved = b.reserved > bytes_ ? b.reserved - bytes_ : 0;
    }
    b.cv.notify_all();
}

namespace {

constexpr std::string_view kUnterminated = "unterminated string in peer message";

// The index of the quote closing the string opened before `from`; npos
// when the text ends first.
std::size_t closing_quote(std::string_view t, std::size_t from) noexcept {
    for (std::size_t i = from; i < t.size(); ++i) {
        if (t[i] == '\\') {
            ++i;
        } else if (t[i] == '"') {
            return i;
        }
    }
    return std::string_view::npos;
}

// Byte classes of the compact encoder: what ends a run of plain text, and
// the value of each decimal digit (10 for every other byte).
constexpr std::array<bool, 256> kPlainStop = [] {
    std::array<bool, 256> t{};
    t['"'] = true;
    t['['] = true;
    return t;
}();
constexpr std::array<std::uint8_t, 256> kDigit = [] {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = 10;
    for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
    return t;
}();
// The two lowercase hex digits of each byte value.
constexpr std::array<std::array<char, 2>, 256> kHexPair = [] {
    constexpr char digits[] = "0123456789abcdef";
    std::array<std::array<char, 2>, 256> t{};
    for (std::size_t v = 0; v < 256; ++v) t[v] = {digits[v >> 4], digits[v & 0xf]};
    return t;
}();

// The byte array whose opening bracket is t[open], when it holds at least
// `min_values` canonical byte values (no sign, no leading zero, no space,
// at most 255): appended to `out` as a "hex:" string, returning the index
// just past its closing bracket. Otherwise 0, and `out` is as it was. One
// pass; the digits go to a small stack buffer, flushed as it fills.
std::size_t append_byte_array(std::string_view t, std::size_t open, std::size_t min_values, std::string& out) {
    const std::size_t mark = out.size();
    const auto* p = reinterpret_cast<const unsigned char*>(t.data()) + open + 1;
    const auto* const end = reinterpret_cast<const unsigned char*>(t.data()) + t.size();
    char buf[512];
    constexpr std::string_view kOpen = "\"hex:";
    std::copy(kOpen.begin(), kOpen.end(), buf);
    std::size_t len = kOpen.size();
    std::size_t count = 0;
    auto fail = [&] {
        out.resize(mark);
        return std::size_t{0};
    };
    for (;;) {
        // One value: a digit, then up to two more unless it is a zero; a
        // digit after that is a leading zero or a fourth digit.
        if (p == end) return fail();
        unsigned v = kDigit[*p++];
        if (v > 9) return fail();
        if (v != 0 && p != end && kDigit[*p] < 10) {
            v = v * 10 + kDigit[*p++];
            if (p != end && kDigit[*p] < 10) v = v * 10 + kDigit[*p++];
        }
        if (p == end || kDigit[*p] < 10 || v > 255) return fail();
        buf[len] = kHexPair[v][0];
        buf[len + 1] = kHexPair[v][1];
        len += 2;
        ++count;
        if (len > sizeof buf - 2) {
            out.append(buf, len);
            len = 0;
        }
        const unsigned char sep = *p++;
        if (sep == ']') break;
        if (sep != ',') return fail();
    }
    if (count < min_values) return fail();
    buf[len++] = '"';
    out.append(buf, len);
    return static_cast<std::size_t>(p - reinterpret_cast<const unsigned char*>(t.data()));
}

// Strict UTF-8, with runs of ASCII (nearly every byte of a message) passed
// over eight at a time.
bool is_utf8(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i + 8 <= s.size()) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if ((w & 0x8080808080808080ull) != 0) break;
        i += 8;
    }
    return types::is_valid_utf8(s.substr(i));
}

NetError from_io(const codec::IoError& e) {
    if (e.kind == codec::IoErrorKind::os && e.os_code != 0) return NetError::from_errno(e.os_code);
    if (e.kind == codec::IoErrorKind::unexpected_eof) return NetError::eof(e.text);
    if (e.kind == codec::IoErrorKind::invalid_data) return NetError::invalid_data(e.text);
    return NetError::other(e.text);
}

// compact_json on the vector kernel, which runs through the text until it
// needs more room or a decision of the portable code: the same decisions
// as the portable loop below, with the text written through a buffer kept
// longer than what it holds, so that whole 64-byte steps can be stored
// into it.
Result<std::string, NetError> compact_json_avx512(std::string_view t) {
    using Stop = avx512::CompactRun::Stop;
    // Room for the whole text and a step more, left unfilled: the kernel
    // writes every byte before the length it reports, and only those stay.
    std::string out;
    auto keep_room = [](char*, std::size_t n) { return n; };
    codec::resize_and_overwrite(out, t.size() + 256, keep_room);
    std::string scratch;  // an array the portable code decides
    avx512::CompactRun run;
    for (;;) {
        const Stop stop = avx512::compact_run(t, out.data(), out.size(), run);
        if (stop == Stop::done) break;
        if (stop == Stop::unterminated) return types::fail(NetError::invalid_data(std::string(kUnterminated)));
        if (stop == Stop::room) {
            out.resize(std::max(2 * out.size(), run.len + run.need));
            continue;
        }
        scratch.clear();
        const std::size_t end = append_byte_array(t, run.i, 16, scratch);
        if (end == 0) {
            ++run.i;
            continue;
        }
        if (out.size() - run.len < scratch.size()) out.resize(std::max(2 * out.size(), run.len + scratch.size()));
        std::memcpy(out.data() + run.len, scratch.data(), scratch.size());
        run.len += scratch.size();
        run.copied = end;
        run.i = end;
    }
    out.resize(run.len);
    out.append(t.substr(run.copied));
    return out;
}

}  // namespace

Result<std::string, NetError> compact_json(std::string_view t, codec::CompactKernel kernel) {
    if (kernel == codec::CompactKernel::avx512 && codec::kernel_available(kernel)) return compact_json_avx512(t);
    std::string out;
    out.reserve(t.size());
    std::size_t copied = 0;  // t[copied, i) is still to be copied
    std::size_t i = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(t.data());
    while (i < t.size()) {
        const char c = t[i];
        if (c == '"') {
            const std::size_t close = closing_quote(t, i + 1);
            if (close == std::string_view::npos) return types::fail(NetError::invalid_data(std::string(kUnterminated)));
            if (t.compare(i + 1, 4, "hex:") == 0) {
                out.append(t.substr(copied, i - copied));
                out.append("\"\\u0068");
                out.append(t.substr(i + 2, close + 1 - (i + 2)));
                copied = close + 1;
            }
            i = close + 1;
        } else if (c == '[') {
            // The text before the bracket goes out first, so that a byte
            // array can be written straight behind it.
            out.append(t.substr(copied, i - copied));
            copied = i;
            if (const std::size_t end = append_byte_array(t, i, 16, out); end != 0) {
                copied = end;
                i = end;
            } else {
                ++i;
            }
        } else {
            // Plain bytes up to the next quote or bracket.
            ++i;
            while (i < t.size() && !kPlainStop[bytes[i]]) ++i;
        }
    }
    out.append(t.substr(copied));
    return out;
}

namespace {

template <class Msg>
Result<std::string, NetError> encode_any(const Msg& msg, bool compact) {
    codec::BoundedBuffer buf(compact ? codec::BoundedBuffer::kCompactCap : codec::BoundedBuffer::kPlainCap);
    if (auto w = msg.serialize(buf); !w) return types::fail(NetError::invalid_data(w.error().text));
    std::string line = std::move(buf).take();
    if (compact) {
        CODEC_ASSIGN(line, compact_json(line));
        if (line.size() > codec::BoundedBuffer::kPlainCap) {
            return types::fail(NetError::invalid_data(std::string(codec::kPeerMessageTooLarge)));
        }
    }
    line.push_back('\n');
    return line;
}

}  // namespace

Result<std::string, NetError> encode_line(const PeerMsg& msg, bool compact) { return encode_any(msg, compact); }

Result<std::string, NetError> encode_line(const BorrowedPeerMsg& msg, bool compact) { return encode_any(msg, compact); }

Result<BlocksLine, NetError> encode_blocks_page(std::span<const consensus::Block> blocks, bool compact) {
    auto encode = [&](std::size_t count) { return encode_line(BorrowedPeerMsg{blocks.first(count)}, compact); };
    auto line = encode(blocks.size());
    if (line) return BlocksLine{std::move(*line), blocks.size()};
    if (blocks.empty()) return types::fail(std::move(line).error());
    // Every count from here on is below the whole list's; the line of the
    // last count found to fit is the one kept.
    std::size_t lo = 0;
    std::size_t hi = blocks.size() - 1;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo + 1) / 2;
        if (auto fits = encode(mid)) {
            lo = mid;
            line = std::move(fits);
        } else {
            hi = mid - 1;
        }
    }
    if (lo == 0) return types::fail(NetError::invalid_data("single block exceeds the P2P message limit"));
    return BlocksLine{std::move(*line), lo};
}

Result<void, NetError> write_msg_mode(TcpStream& stream, const PeerMsg& msg, bool compact) {
    CODEC_ASSIGN(const std::string line, encode_line(msg, compact));
    return stream.write_all(line);
}

Result<PeerMsg, NetError> read_msg(BufReader& reader) {
    std::string line;
    if (auto r = reader.read_until_newline(line, kMaxLine + 1); !r) return types::fail(from_io(r.error()));
    if (line.empty()) return types::fail(NetError::eof("peer closed"));
    if (line.size() > kMaxLine) {
        return types::fail(NetError::invalid_data("peer message exceeds 4194304 bytes \u2014 disconnecting"));
    }
    if (line.back() != '\n') return types::fail(NetError::invalid_data("message truncated or oversized"));
    if (!is_utf8(line)) return types::fail(NetError::invalid_data("non-utf8 message"));
    return decode_wire_text(types::trim_white_space(line));
}

namespace {

Result<PeerMsg, NetError> decode_plain(std::string_view text) {
    auto msg = PeerMsg::deserialize(text);
    if (!msg) return types::fail(NetError::invalid_data(msg.error().message()));
    return std::move(*msg);
}

bool has_compact_array(std::string_view text) noexcept { return text.find("\"hex:") != std::string_view::npos; }

}  // namespace

Result<PeerMsg, NetError> decode_wire_text(std::string_view text) {
    if (!has_compact_array(text)) return decode_plain(text);
    const DecodePermit permit(3 * static_cast<std::uint64_t>(text.size()));
    auto expanded = codec::expand_compact_hex(text, codec::kCompactExpansionLimit);
    if (!expanded) return types::fail(NetError::invalid_data(std::string(codec::message(expanded.error()))));
    return decode_plain(*expanded);
}

std::string clean_peer_text(std::string_view text, std::size_t cap) {
    const std::string valid = types::to_utf8_lossy(text);
    std::string out;
    out.reserve(std::min(valid.size(), cap));
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::size_t i = 0;
    while (i < valid.size()) {
        const auto b = static_cast<unsigned char>(valid[i]);
        std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        std::string_view ch(valid.data() + i, len);
        // C0 controls, DEL and the C1 controls U+0080..U+009F.
        const bool control = b < 0x20 || b == 0x7F || (b == 0xC2 && static_cast<unsigned char>(valid[i + 1]) < 0xA0);
        if (control) ch = kReplacement;
        if (out.size() + ch.size() > cap) break;
        out.append(ch);
        i += len;
    }
    return out;
}

}  // namespace p2p
