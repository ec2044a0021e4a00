#include "p2p/wire.h"

#include <cstring>

#include "codec/bounded_buffer.h"
#include "codec/compact_hex.h"
#include "codec/try.h"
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

// A byte array right after the opening bracket at `open`: its values and
// the index just past its closing bracket, or nothing.
std::size_t try_byte_array(std::string_view t, std::size_t open, std::string& values) {
    values.clear();
    std::size_t i = open + 1;
    for (;;) {
        if (i >= t.size() || t[i] < '0' || t[i] > '9') return 0;
        unsigned v = static_cast<unsigned>(t[i++] - '0');
        if (v == 0) {
            if (i < t.size() && t[i] >= '0' && t[i] <= '9') return 0;
        } else {
            for (int k = 0; k < 2 && i < t.size() && t[i] >= '0' && t[i] <= '9'; ++k)
                v = v * 10 + static_cast<unsigned>(t[i++] - '0');
            if (i < t.size() && t[i] >= '0' && t[i] <= '9') return 0;
            if (v > 255) return 0;
        }
        values.push_back(static_cast<char>(v));
        if (i >= t.size()) return 0;
        if (t[i] == ']') return i + 1;
        if (t[i] != ',') return 0;
        ++i;
    }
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

}  // namespace

Result<std::string, NetError> compact_json(std::string_view t) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(t.size());
    std::string values;
    std::size_t copied = 0;  // t[copied, i) is still to be copied
    std::size_t i = 0;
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
            const std::size_t end = try_byte_array(t, i, values);
            if (end != 0 && values.size() >= 16) {
                out.append(t.substr(copied, i - copied));
                out.append("\"hex:");
                for (const char v : values) {
                    const auto b = static_cast<unsigned char>(v);
                    out.push_back(kHex[b >> 4]);
                    out.push_back(kHex[b & 0xf]);
                }
                out.push_back('"');
                copied = end;
                i = end;
            } else {
                ++i;
            }
        } else {
            // Plain bytes up to the next quote or bracket.
            ++i;
            while (i < t.size() && t[i] != '"' && t[i] != '[') ++i;
        }
    }
    out.append(t.substr(copied));
    return out;
}

Result<std::string, NetError> encode_line(const PeerMsg& msg, bool compact) {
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
