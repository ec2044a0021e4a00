// The compact encoder and decoder against the one-byte-at-a-time versions
// they replaced, kept here as the oracle: every output, and every error,
// must be the same, on real messages and on texts made of the pieces that
// matter to them (digits, brackets, quotes, backslashes, the prefix).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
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

// Every kernel this processor runs; each is checked on its own.
std::vector<codec::CompactKernel> kernels() {
    std::vector<codec::CompactKernel> out;
    for (const auto k : {codec::CompactKernel::portable, codec::CompactKernel::avx512}) {
        if (codec::kernel_available(k)) out.push_back(k);
    }
    return out;
}

const char* name(codec::CompactKernel k) { return k == codec::CompactKernel::avx512 ? "avx512" : "portable"; }

// Texts placed at every offset of a 64-byte step, so that each piece meets
// every place where a vector kernel splits its work.
std::vector<std::string> at_every_offset(const std::string& piece) {
    std::vector<std::string> out;
    for (std::size_t pad = 0; pad < 64; ++pad) out.push_back("{\"" + std::string(pad, 'k') + "\":" + piece + "}");
    return out;
}

// Byte arrays of the lengths around 16 values and around a vector step (a
// step holds 32 one-digit values, 16 three-digit ones), whole and with one
// flaw at a place of each kind.
std::vector<std::string> array_texts(std::mt19937_64& rng) {
    std::vector<std::string> pieces;
    for (const std::size_t n : std::initializer_list<std::size_t>{15, 16, 17, 21, 22, 31, 32, 33, 63, 64, 65, 100}) {
        for (int digits = 1; digits <= 4; ++digits) {
            // digits 4: a mix of one, two and three digits
            std::vector<std::string> values;
            for (std::size_t i = 0; i < n; ++i) {
                const int d = digits == 4 ? 1 + static_cast<int>(rng() % 3) : digits;
                const auto v = static_cast<unsigned>(d == 1   ? rng() % 10
                                                     : d == 2 ? 10 + rng() % 90
                                                              : 100 + rng() % 156);
                values.push_back(std::to_string(v));
            }
            std::string a = "[";
            for (std::size_t i = 0; i < n; ++i) a += (i == 0 ? "" : ",") + values[i];
            pieces.push_back(a + "]");
            for (const std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
                // Past 255 with each hundreds digit from 3 to 9, and the largest that pass.
                for (const char* flaw :
                     {"256", "300", "400", "500", "600", "700",   "800", "900", "999", "1000", "00", "07",
                      "-1",  " 1",  "1 ",  "",    "1.0", "\"1\"", "[1]", "255", "199", "250",  "0"}) {
                    std::vector<std::string> v = values;
                    v[at] = flaw;
                    std::string b = "[";
                    for (std::size_t i = 0; i < n; ++i) b += (i == 0 ? "" : ",") + v[i];
                    pieces.push_back(b + "]");
                }
            }
            pieces.push_back(a + ",]");
            pieces.push_back(a);  // never closed
            pieces.push_back(a.substr(0, a.size() - 1));
        }
    }
    // A fourth digit or a leading zero whose digits straddle a step's edge,
    // where a vector kernel reads them from two steps: steps are counted
    // from the array's start, so each flaw comes after values taking 0 to
    // 65 bytes.
    std::vector<std::string> straddling;
    for (const char* flaw : {"1000", "1234", "5100", "1255", "0255", "012", "00", "05"}) {
        for (std::size_t lead = 0; lead <= 65; ++lead) {
            if (lead == 1) continue;  // no value and comma take one byte
            std::string a = "[";
            for (std::size_t n = lead; n != 0;) {
                const bool three = n % 2 == 1;  // "77," then "7," to make up the bytes
                a += three ? "77," : "7,";
                n -= three ? 3 : 2;
            }
            a += flaw;
            for (int i = 0; i < 20; ++i) a += ",123";
            straddling.push_back(a + "]");
        }
    }
    std::vector<std::string> out;
    for (const std::string& piece : straddling)
        out.push_back("{\"" + std::string(rng() % 64, 'k') + "\":" + piece + "}");
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // Every offset for some, a random one for the rest: each length and
        // flaw meets the step edges several times over.
        if (i % 7 == 0) {
            for (std::string& t : at_every_offset(pieces[i])) out.push_back(std::move(t));
        } else {
            out.push_back("{\"" + std::string(rng() % 64, 'k') + "\":" + pieces[i] + "}");
        }
    }
    return out;
}

// "hex:" strings of the lengths around a vector step (32 pairs), in either
// case, whole and with one flaw: an odd count, a non-digit at each place,
// an escape, the end of the text.
std::vector<std::string> hex_texts(std::mt19937_64& rng) {
    std::vector<std::string> pieces;
    for (const std::size_t pairs :
         std::initializer_list<std::size_t>{0, 1, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 96, 127, 128, 129}) {
        std::string digits;
        for (std::size_t i = 0; i < 2 * pairs; ++i) digits += "0123456789abcdefABCDEF"[rng() % 22];
        pieces.push_back("\"hex:" + digits + "\"");
        pieces.push_back("\"hex:" + digits + "0\"");
        pieces.push_back("\"hex:" + digits);  // unterminated
        pieces.push_back("\"hex:" + digits + "\\\"\"");
        for (std::size_t at = 0; at < digits.size(); at += 1 + rng() % 5) {
            for (const char bad : {'g', 'G', ' ', ':', '@', '`', '/', static_cast<char>(0xC3), '\0'}) {
                std::string d = digits;
                d[at] = bad;
                pieces.push_back("\"hex:" + d + "\"");
            }
            std::string d = digits;
            d.insert(at, "\\\"");
            pieces.push_back("\"hex:" + d + "\"");
        }
    }
    std::vector<std::string> out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i % 5 == 0) {
            for (std::string& t : at_every_offset(pieces[i])) out.push_back(std::move(t));
        } else {
            out.push_back("{\"" + std::string(rng() % 64, 'k') + "\":" + pieces[i] + "}");
        }
    }
    // Escapes and quotes at and around the edges of a step.
    for (std::size_t at = 56; at < 72; ++at) {
        std::string t = "{\"" + std::string(at, 'k') + "\\\"\":\"hex:00ff\",\"x\":\"a\\\\\"}";
        out.push_back(t);
        out.push_back(t.substr(0, t.size() - 2));
        out.push_back("\"" + std::string(at, 'k') + "\\");
    }
    return out;
}

// Long messages of many strings, past the stretch of text a vector kernel
// takes at a time, cut anywhere or with one change late in them (a quote,
// an escape, a bad or an extra digit, a string opened).
std::vector<std::string> long_texts(std::mt19937_64& rng) {
    const auto digits = [&](std::size_t pairs) {
        std::string d;
        for (std::size_t i = 0; i < 2 * pairs; ++i) d += "0123456789abcdefABCDEF"[rng() % 22];
        return d;
    };
    // Keys, strings that start as the prefix does without being arrays, a
    // string closed right before "hex:", and arrays of the usual lengths.
    const auto piece = [&]() -> std::string {
        switch (rng() % 9) {
            case 0: return "\"commit\":";
            case 1: return "{\"h\":\"he\",\"hex\":";
            case 2: return "\"hex:" + digits(32) + "\",";
            case 3: return "[\"hex:" + digits(rng() % 700) + "\"],";
            case 4: return "\"hexa\":\"hex:\",\"hex:00\"";
            case 5: return "\"x\"hex:00\"";
            case 6: return std::string(rng() % 130, ' ');
            case 7: return "\"HEX:00\",\"hex:" + digits(120) + "\",";
            default: return "\"hex:" + digits(rng() % 70) + "\"";
        }
    };
    const std::vector<std::string> changes = {"", "\"", "\\", "\\\"", "g", "0", "\"hex:", "\"h", "\xC3"};
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < 8 * changes.size(); ++i) {
        std::string t;
        for (std::size_t p = 50 + rng() % 400; p > 0; --p) t += piece();
        texts.push_back(t.substr(0, rng() % t.size()));
        // The text's end among an array's digits, around a vector step.
        const std::size_t ends[] = {0, 1, 63, 64, 65, 127, 128, 129, 130, 255, 256};
        texts.push_back(t + "\"hex:" + digits(130).substr(0, ends[i % std::size(ends)]));
        t.insert(t.size() / 2 + rng() % (t.size() / 2), changes[i % changes.size()]);
        texts.push_back(t);
    }
    return texts;
}

// Strings that fill one or more whole 64-byte blocks, plain or arrays,
// each at every offset, with what follows them: another array, an escape,
// a flaw, or the text's end inside them.
std::vector<std::string> decoder_block_texts(std::mt19937_64& rng) {
    const auto digits = [&](std::size_t n) {
        std::string d;
        for (std::size_t i = 0; i < n; ++i) d += "0123456789abcdef"[rng() % 16];
        return d;
    };
    std::vector<std::string> pieces;
    for (const std::size_t len : std::initializer_list<std::size_t>{63, 64, 65, 127, 128, 129, 200}) {
        const std::string plain(len, 'a');
        const std::string hexish = "hex" + std::string(len, 'a');
        const std::string array = "hex:" + digits(2 * (len / 2));
        for (const std::string& body : {plain, hexish, array}) {
            pieces.push_back("\"" + body + "\",\"x\":\"hex:00ff\"");
            pieces.push_back("\"" + body + "\",\"hex:" + digits(130) + "\",\"y\":\"" + plain + "\"");
            pieces.push_back("\"" + body.substr(0, len / 2) + "\\\"" + body.substr(len / 2) + "\",\"x\":\"hex:01\"");
            pieces.push_back("\"" + body.substr(0, len - 1) + "g\",\"x\":\"hex:01\"");
            pieces.push_back("\"" + body + "\"]");
            pieces.push_back("\"" + body);
        }
    }
    // Two arrays of 32 pairs, the usual keys, a vector kernel may take
    // together: with text of every length between them up to a block and
    // more, and the second whole, flawed, longer or shorter, not an array,
    // or cut by the text's end.
    const std::string first = "\"hex:" + digits(64) + "\"";
    const std::string second = "hex:" + digits(64);
    for (const std::size_t between : std::initializer_list<std::size_t>{0, 1, 2, 5, 7, 31, 63, 64, 65, 70}) {
        const std::string gap = between == 0 ? "" : "," + std::string(between - 1, ' ');
        for (const std::string& body :
             {second, second.substr(0, 67) + "G", second.substr(0, 4) + "x" + second.substr(5), second + "0",
              second + "00", second.substr(0, 67), "HEX:" + second.substr(4), "hex-" + second.substr(4)}) {
            pieces.push_back(first + gap + "\"" + body + "\"]");
            pieces.push_back(first + gap + "\"" + body + "\"");
            pieces.push_back(first + gap + "\"" + body);
        }
    }
    std::vector<std::string> out;
    for (const std::string& piece : pieces) {
        for (std::string& t : at_every_offset(piece)) out.push_back(std::move(t));
    }
    return out;
}

// Texts of several 64-byte blocks whose strings cross the blocks' edges,
// for an encoder that marks strings block by block: strings holding
// brackets and whole arrays, strings opening with "h" or "hex:" at every
// place of a block, backslashes inside a string that opened blocks
// earlier and outside every string, and a string the text never closes.
std::vector<std::string> encoder_block_texts(std::mt19937_64& rng) {
    std::string array16 = "[";
    for (int i = 0; i < 16; ++i) array16 += (i == 0 ? "" : ",") + std::to_string(rng() % 256);
    array16 += "]";
    const auto filler = [&](std::size_t n) {
        std::string f;
        for (std::size_t i = 0; i < n; ++i) f += "ab [,]1"[rng() % 7];
        return f;
    };
    const auto piece = [&]() -> std::string {
        switch (rng() % 10) {
            case 0: return "\"" + filler(rng() % 150) + array16 + filler(rng() % 80) + "\",";
            case 1: return "\"" + filler(rng() % 150) + "\\\"" + array16 + "\",";
            case 2: return "\"" + filler(rng() % 150) + "\\\\\",";
            case 3: return "\"h" + filler(rng() % 3) + "\":";
            case 4: return "\"hex:" + filler(rng() % 3) + "\",";
            case 5: return "\\" + array16 + ",";
            case 6: return std::string(rng() % 70, ' ');
            case 7: return "\"\",\"[\",";
            default: return array16 + ",";
        }
    };
    std::vector<std::string> out;
    for (int i = 0; i < 1500; ++i) {
        std::string t = "{\"" + std::string(rng() % 64, 'k') + "\":[";
        for (std::size_t p = 1 + rng() % 12; p > 0; --p) t += piece();
        // Whole, cut anywhere (often inside a string), or with a string
        // opened at the end and never closed.
        out.push_back(t + "0]}");
        out.push_back(t.substr(0, rng() % t.size()));
        out.push_back(t + "\"" + filler(rng() % 140) + array16);
    }
    // A string that opens on each byte of a block and runs into the next
    // ones, a bracket behind it.
    for (std::size_t pad = 0; pad < 130; ++pad) {
        out.push_back(std::string(pad, ' ') + "\"" + filler(pad % 70) + "\"" + array16);
        out.push_back(std::string(pad, ' ') + "\"h\"" + array16);
        out.push_back(std::string(pad, ' ') + "\"hex:" + filler(pad % 5) + "\"" + array16);
    }
    return out;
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
    for (std::string& t : array_texts(rng)) texts.push_back(std::move(t));
    for (std::string& t : hex_texts(rng)) texts.push_back(std::move(t));
    for (std::string& t : encoder_block_texts(rng)) texts.push_back(std::move(t));
    for (const auto kernel : kernels()) {
        for (const std::string& t : texts) {
            EXPECT_EQ(outcome_net(p2p::compact_json(t, kernel)), outcome_net(oracle::compact_json(t)))
                << name(kernel) << ": " << t;
        }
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
    for (std::string& t : hex_texts(rng)) texts.push_back(std::move(t));
    for (std::string& t : long_texts(rng)) texts.push_back(std::move(t));
    for (std::string& t : decoder_block_texts(rng)) texts.push_back(std::move(t));
    for (const std::string& t : array_texts(rng)) {
        if (auto c = oracle::compact_json(t); c && *c != t) texts.push_back(*c);
    }
    auto line = p2p::encode_line(PeerMsg{PeerMsg::Blocks{p2p_test::sample_blocks(1, 5)}}, true);
    ASSERT_TRUE(line);
    texts.push_back(line->substr(0, line->size() - 1));
    for (const auto kernel : kernels()) {
        for (const std::string& t : texts) {
            const auto full = oracle::expand_compact_hex(t, codec::kCompactExpansionLimit);
            EXPECT_EQ(outcome(codec::expand_compact_hex(t, codec::kCompactExpansionLimit, kernel)), outcome(full))
                << name(kernel) << ": " << t;
            if (!full) continue;
            const std::size_t size = full->size();
            for (const std::size_t limit :
                 {size, size - std::min<std::size_t>(size, 1), size / 2, size / 3, std::size_t{0}}) {
                EXPECT_EQ(outcome(codec::expand_compact_hex(t, limit, kernel)),
                          outcome(oracle::expand_compact_hex(t, limit)))
                    << name(kernel) << ": " << t << " at limit " << limit;
            }
        }
    }
}

// Long arrays past the budget, whole or with a bad pair late in them: the
// budget is found at the same checks, so for every limit the refusal (too
// large, or a bad array) is the oracle's.
TEST(CompactOracle, DecoderRefusesAsTheOracleAtEveryLimit) {
    std::mt19937_64 rng(57);
    std::vector<std::string> texts;
    for (const std::size_t pairs : std::initializer_list<std::size_t>{64, 70, 200}) {
        std::string digits;
        for (std::size_t i = 0; i < 2 * pairs; ++i) digits += "0123456789abcdef"[rng() % 16];
        texts.push_back("{\"a\":\"hex:" + digits + "\",\"b\":\"tail\"}");
        for (const std::size_t at : {std::size_t{0}, 2 * pairs / 3, 2 * pairs - 1}) {
            std::string d = digits;
            d[at] = 'x';
            texts.push_back("{\"a\":\"hex:" + d + "\",\"b\":\"tail\"}");
            texts.push_back("{\"a\":\"hex:" + digits + "\",\"b\":\"hex:" + d + "\"}");
        }
        // An odd count, or the text's end, after text that alone passes
        // the smaller limits: the array's flaw is found first.
        const std::string key = "{\"" + std::string(90, 'k') + "\":\"hex:";
        texts.push_back(key + digits.substr(1) + "\"}");
        texts.push_back(key + digits);
    }
    // Arrays of 32 pairs in a row, which a vector kernel may take two at a
    // time: the budget can fall inside either, or between them, and the
    // last may be flawed.
    std::string run = "{";
    for (int i = 0; i < 5; ++i) {
        std::string d;
        for (int j = 0; j < 64; ++j) d += "0123456789abcdef"[rng() % 16];
        run += std::string(i == 0 ? "" : ",") + "\"k" + std::to_string(i) + "\":\"hex:" + d + "\"";
    }
    texts.push_back(run + "}");
    for (const char* flaw : {"x", ""}) texts.push_back(run.substr(0, run.size() - 2) + flaw + "\"}");
    // The text ending at the second array's closing quote, or one byte short.
    const std::string pair_at_end = run.substr(0, run.rfind(",\"k4\""));
    texts.push_back(pair_at_end);
    texts.push_back(pair_at_end.substr(0, pair_at_end.size() - 1));
    for (const auto kernel : kernels()) {
        for (const std::string& t : texts) {
            for (std::size_t limit = 0; limit <= 4 * t.size(); ++limit) {
                ASSERT_EQ(outcome(codec::expand_compact_hex(t, limit, kernel)),
                          outcome(oracle::expand_compact_hex(t, limit)))
                    << name(kernel) << ": " << t << " at limit " << limit;
            }
        }
    }
}

// Arrays whose text alone passes the room a decoder keeps ahead of what it
// writes, on the vector path and on the careful one (after an escape), whole
// or with a late flaw, at limits around and far below the result: the
// output grows as it goes, and what comes out is still the oracle's.
TEST(CompactOracle, DecoderGrowsItsOutputAsTheOracle) {
    std::mt19937_64 rng(58);
    std::string digits;
    for (std::size_t i = 0; i < 100'000; ++i) digits += "0123456789abcdef"[rng() % 16];
    std::string flawed = digits;
    flawed[flawed.size() - 3] = 'x';
    std::vector<std::string> texts;
    for (const char* key : {"\"a\"", "\"a\\n\""}) {
        texts.push_back(std::string("{") + key + ":\"hex:" + digits + "\",\"b\":\"hex:00ff\"}");
        texts.push_back(std::string("{") + key + ":\"hex:" + flawed + "\"}");
        texts.push_back(std::string("{") + key + ":[\"hex:" + digits + "\",\"hex:" + digits.substr(0, 30'000) + "\"]}");
    }
    for (const auto kernel : kernels()) {
        for (const std::string& t : texts) {
            const auto full = oracle::expand_compact_hex(t, codec::kCompactExpansionLimit);
            const std::size_t size = full ? full->size() : 2 * t.size();
            for (const std::size_t limit :
                 {codec::kCompactExpansionLimit, size, size - 1, size - 20'000, size / 2, std::size_t{30'000}}) {
                EXPECT_EQ(outcome(codec::expand_compact_hex(t, limit, kernel)),
                          outcome(oracle::expand_compact_hex(t, limit)))
                    << name(kernel) << ": text of " << t.size() << " bytes at limit " << limit;
            }
        }
    }
}

}  // namespace
