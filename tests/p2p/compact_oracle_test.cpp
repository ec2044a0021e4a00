// The compact encoder and decoder against the one-byte-at-a-time versions
// they replaced, kept here as the oracle: every output, and every error,
// must be the same, on real messages and on texts made of the pieces that
// matter to them (digits, brackets, quotes, backslashes, the prefix).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/compact_hex.h"
#include "net_fixture.h"
#include "p2p/wire.h"
#include "types/hex.h"

namespace {

using codec::CompactHexError;
using p2p::PeerMsg;

namespace oracle {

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

types::Result<std::string, p2p::NetError> compact_json(std::string_view t) {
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
            if (close == std::string_view::npos)
                return types::fail(p2p::NetError::invalid_data("unterminated string in peer message"));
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

types::Result<std::string, CompactHexError> expand_compact_hex(std::string_view text, std::size_t limit) {
    static constexpr std::string_view kPrefix = "hex:";
    std::string out;
    // A byte of two digits becomes at most four characters ("255,"), so the
    // output is at most twice the input; the limit bounds it in any case.
    out.reserve(std::min(limit, text.size() + text.size() / 2));
    auto append = [&](std::string_view piece) -> bool {
        if (piece.size() > limit - out.size()) return false;
        out.append(piece);
        return true;
    };

    std::size_t copied = 0;  // text[copied, i) is still to be copied
    std::size_t i = 0;
    while (i < text.size()) {
        const char* quote = static_cast<const char*>(std::memchr(text.data() + i, '"', text.size() - i));
        if (quote == nullptr) break;
        const auto open = static_cast<std::size_t>(quote - text.data());
        const std::size_t close = closing_quote(text, open + 1);
        if (close == std::string_view::npos) return types::fail(CompactHexError::unterminated);
        const std::string_view body = text.substr(open + 1, close - open - 1);
        i = close + 1;
        if (body.substr(0, kPrefix.size()) != kPrefix) continue;

        const std::string_view digits = body.substr(kPrefix.size());
        if (digits.size() % 2 != 0) return types::fail(CompactHexError::bad_array);
        if (!append(text.substr(copied, open - copied))) return types::fail(CompactHexError::too_large);
        char buf[4 * 64 + 2];
        std::size_t len = 0;
        buf[len++] = '[';
        for (std::size_t d = 0; d < digits.size(); d += 2) {
            const int hi = types::hex_value(digits[d]);
            const int lo = types::hex_value(digits[d + 1]);
            if (hi < 0 || lo < 0) return types::fail(CompactHexError::bad_array);
            const int v = hi * 16 + lo;
            if (d != 0) buf[len++] = ',';
            if (v >= 100) buf[len++] = static_cast<char>('0' + v / 100);
            if (v >= 10) buf[len++] = static_cast<char>('0' + v / 10 % 10);
            buf[len++] = static_cast<char>('0' + v % 10);
            if (len > sizeof buf - 5) {
                if (!append(std::string_view(buf, len))) return types::fail(CompactHexError::too_large);
                len = 0;
            }
        }
        buf[len++] = ']';
        if (!append(std::string_view(buf, len))) return types::fail(CompactHexError::too_large);
        copied = i;
    }
    if (!append(text.substr(copied))) return types::fail(CompactHexError::too_large);
    return out;
}

}  // namespace oracle

// Random texts of the tokens the two passes branch on, with whole byte
// arrays (some long enough to compact, some not, some with one flaw).
std::string random_text(std::mt19937_64& rng) {
    static const char* const kTokens[] = {"[",  "]",  ",",    "0",      "00", "7", "42", "255", "256", "1000", " ",
                                          "\"", "\\", "hex:", "\"hex:", "ab", "F", "{",  "}",   ":",   "-1",   "\"x\""};
    std::string out;
    const std::size_t pieces = rng() % 40;
    for (std::size_t p = 0; p < pieces; ++p) {
        if (rng() % 3 == 0) {
            // Long arrays too, past the encoder's stack buffer.
            const std::size_t n = rng() % 4 == 0 ? rng() % 600 : rng() % 40;
            std::string a = "[";
            for (std::size_t i = 0; i < n; ++i) {
                if (i != 0) a += ',';
                a += std::to_string(rng() % 256);
            }
            if (rng() % 4 == 0 && a.size() > 1) a[1 + rng() % (a.size() - 1)] = "0 a,]"[rng() % 5];
            out += a + "]";
        } else if (rng() % 5 == 0) {
            std::string digits;
            const std::size_t n = rng() % 400;
            for (std::size_t i = 0; i < n; ++i) digits += "0123456789abcdefABCDEF"[rng() % 22];
            if (rng() % 4 == 0 && n > 0) digits[rng() % n] = 'g';
            out += "\"hex:" + digits + "\"";
        } else {
            out += kTokens[rng() % std::size(kTokens)];
        }
    }
    return out;
}

template <class R>
std::string outcome(const R& r) {
    return r ? "ok:" + *r : "error:" + std::string(codec::message(r.error()));
}
std::string outcome_net(const types::Result<std::string, p2p::NetError>& r) {
    return r ? "ok:" + *r : "error:" + r.error().text;
}

TEST(CompactOracle, EncoderMatchesOnMessagesAndRandomTexts) {
    std::vector<std::string> texts;
    for (const PeerMsg& m :
         {PeerMsg{PeerMsg::Blocks{p2p_test::sample_blocks(1, 5)}}, PeerMsg{PeerMsg::Block{p2p_test::sample_block(9)}},
          PeerMsg{PeerMsg::Tx{p2p_test::sample_tx()}}, PeerMsg{PeerMsg::Error{"hex:not bytes"}}}) {
        auto line = p2p::encode_line(m, false);
        ASSERT_TRUE(line);
        texts.push_back(line->substr(0, line->size() - 1));
    }
    std::mt19937_64 rng(55);
    for (int i = 0; i < 4000; ++i) texts.push_back(random_text(rng));
    for (const std::string& t : texts) {
        EXPECT_EQ(outcome_net(p2p::compact_json(t)), outcome_net(oracle::compact_json(t))) << t;
    }
}

// The decoder on compact texts and random ones, at limits around the
// expanded size: the same text, or the same refusal, for each.
TEST(CompactOracle, DecoderMatchesAtEveryLimit) {
    std::vector<std::string> texts;
    std::mt19937_64 rng(56);
    for (int i = 0; i < 3000; ++i) {
        const std::string t = random_text(rng);
        texts.push_back(t);
        if (auto c = oracle::compact_json(t)) texts.push_back(*c);
    }
    auto line = p2p::encode_line(PeerMsg{PeerMsg::Blocks{p2p_test::sample_blocks(1, 5)}}, true);
    ASSERT_TRUE(line);
    texts.push_back(line->substr(0, line->size() - 1));
    for (const std::string& t : texts) {
        const auto full = oracle::expand_compact_hex(t, codec::kCompactExpansionLimit);
        EXPECT_EQ(outcome(codec::expand_compact_hex(t)), outcome(full)) << t;
        if (!full) continue;
        const std::size_t size = full->size();
        for (const std::size_t limit :
             {size, size - std::min<std::size_t>(size, 1), size / 2, size / 3, std::size_t{0}}) {
            EXPECT_EQ(outcome(codec::expand_compact_hex(t, limit)), outcome(oracle::expand_compact_hex(t, limit)))
                << t << " at limit " << limit;
        }
    }
}

}  // namespace
