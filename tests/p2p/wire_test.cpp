// Peer lines: framing and caps on both sides, the compact form, the decode
// budget, and hostile lines.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "codec/compact_hex.h"
#include "codec/io/memory.h"
#include "codec/json/writer.h"
#include "codec/records/records.h"
#include "net_fixture.h"
#include "p2p/wire.h"

namespace {

using p2p::NetErrorKind;
using p2p::PeerMsg;

// The length of an error message with an empty text, 29 bytes, without a newline.
constexpr std::size_t kErrorOverhead = std::string_view("{\"type\":\"error\",\"message\":\"\"}").size();

// Builds an error whose plain JSON is exactly plain_length bytes, not counting the newline that
// encode_line adds. It works because an x needs no escaping. The length must be at least
// kErrorOverhead, or the unsigned subtraction wraps round.
PeerMsg error_of_text_length(std::size_t plain_length) {
    return PeerMsg{PeerMsg::Error{std::string(plain_length - kErrorOverhead, 'x')}};
}

// Everything a reader gets from `bytes`, one message per call.
struct MemoryPeer {
    // The order of the members matters: they are initialised as declared, so bytes exists before
    // the source built on it, and the source before the reader. The source is given the member and
    // not the parameter, which has been moved from by then.
    std::string bytes;
    codec::MemorySource source;
    p2p::BufReader reader;
    explicit MemoryPeer(std::string b, std::size_t chunk = 1 << 20, std::size_t buffer = 8192)
        : bytes(std::move(b)), source(bytes, chunk), reader(source, buffer) {}
};

TEST(PeerWire, PlainLineCapIsExact) {
    // The newline counts towards the cap: 4194303 bytes of JSON and one newline make exactly
    // 4194304, and one more byte of JSON is refused.
    auto at_cap = p2p::encode_line(error_of_text_length(4'194'303), false);
    ASSERT_TRUE(at_cap);
    EXPECT_EQ(at_cap->size(), 4'194'304u);
    EXPECT_EQ(at_cap->back(), '\n');
    auto over = p2p::encode_line(error_of_text_length(4'194'304), false);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, NetErrorKind::invalid_data);
    EXPECT_EQ(over.error().text, "peer message exceeds 4194304 bytes");
}

TEST(PeerWire, CompactLineCapIsExact) {
    // No byte arrays: the compact text is the plain text.
    EXPECT_TRUE(p2p::encode_line(error_of_text_length(4'194'303), true));
    auto over = p2p::encode_line(error_of_text_length(4'194'304), true);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text, "peer message exceeds 4194304 bytes");

    // A transaction of about 6 MB as plain text travels compact in 3 MB.
    ledger::Transaction tx = p2p_test::sample_tx();
    // Each byte of value 200 takes four characters in a plain array, the digits and a comma, but
    // two as hex: 6,000,000 against 3,000,000. Only the compact line fits under the cap.
    tx.outputs[0].range_proof.assign(1'500'000, 200);
    const PeerMsg big{PeerMsg::Tx{tx}};
    EXPECT_EQ(p2p::encode_line(big, false).error().text, "peer message exceeds 4194304 bytes");
    auto line = p2p::encode_line(big, true);
    ASSERT_TRUE(line);
    EXPECT_LT(line->size(), 3'100'000u);
    // The reader has to accept this line although its expanded form is longer than a plain line
    // may be, so the line cap applies to the bytes that travel.
    MemoryPeer peer(*line);
    auto back = p2p::read_msg(peer.reader);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, big);
}

TEST(PeerWire, ReaderLineCapIsExact) {
    std::string line = *p2p::encode_line(error_of_text_length(4'194'303), false);
    {
        MemoryPeer peer(line, 70'000);
        auto got = p2p::read_msg(peer.reader);
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got->get<PeerMsg::Error>()->message.size(), 4'194'303 - kErrorOverhead);
    }
    // Offset 40 lies inside the message text, which starts at offset 27, so the line stays valid
    // JSON and only its length is wrong, by one byte.
    line.insert(line.begin() + 40, 'y');
    // The valid line that follows gives the reader something more to take if it does not stop at
    // the cap.
    MemoryPeer peer(line + "{\"type\":\"get_peers\"}\n");
    auto got = p2p::read_msg(peer.reader);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, NetErrorKind::invalid_data);
    EXPECT_EQ(got.error().text, "peer message exceeds 4194304 bytes \u2014 disconnecting");
    // The reader stopped one byte past the cap: the rest of the line is unread.
    EXPECT_LT(peer.source.consumed(), line.size() + 8192);
}

TEST(PeerWire, ALineOfSmallNumbersIsSkippedNotBuilt) {
    // Two million zeros in members no kind has, before and after the tag.
    std::string zeros = "[0";
    while (zeros.size() < 2'000'000) zeros += ",0";
    zeros += "]";
    // In the second line the unknown member comes before the tag, so the decoder has to get past
    // the array without knowing which message it is reading.
    for (const std::string& text :
         {"{\"type\":\"get_status\",\"x\":" + zeros + "}\n", "{\"x\":" + zeros + ",\"type\":\"pong\",\"nonce\":1}\n"}) {
        // Keeps the test on the decoder: a line above the cap would be refused for its length
        // before the array mattered.
        ASSERT_LE(text.size(), p2p::kMaxLine);
        MemoryPeer peer(text, 65536);
        auto got = p2p::read_msg(peer.reader);
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_TRUE(got->is<PeerMsg::GetStatus>() || got->is<PeerMsg::Pong>());
    }
}

TEST(PeerWire, ReaderFraming) {
    struct Case {
        std::string bytes;
        NetErrorKind kind;
        std::string text;
    };
    // An end of input before any byte is a closed peer, but a line without its newline is
    // truncated, even when its JSON is complete. A line of white space is trimmed to nothing,
    // hence column 0. In the last case the first object takes 20 characters, so the excess begins
    // at column 21.
    const Case cases[] = {
        {"", NetErrorKind::unexpected_eof, "peer closed"},
        {"{\"type\":\"get_peers\"}", NetErrorKind::invalid_data, "message truncated or oversized"},
        {"{\"type\":\"error\",\"message\":\"\xff\"}\n", NetErrorKind::invalid_data, "non-utf8 message"},
        {"\n", NetErrorKind::invalid_data, "EOF while parsing a value at line 1 column 0"},
        {"   \r\n", NetErrorKind::invalid_data, "EOF while parsing a value at line 1 column 0"},
        {"{\"type\":\"get_peers\"}{}\n", NetErrorKind::invalid_data, "trailing characters at line 1 column 21"},
    };
    for (const Case& c : cases) {
        MemoryPeer peer(c.bytes);
        auto got = p2p::read_msg(peer.reader);
        ASSERT_FALSE(got) << c.bytes;
        EXPECT_EQ(got.error().kind, c.kind) << c.bytes;
        EXPECT_EQ(got.error().text, c.text) << c.bytes;
    }
}

TEST(PeerWire, ReaderTakesOneLineAtATimeInAnyChunking) {
    const std::string bytes =
        "{\"type\":\"ping\",\"nonce\":1}\r\n{\"type\":\"pong\",\"nonce\":2}\n\xe2\x80\x83{\"type\":\"get_status\"}\n";
    // The small sizes put breaks in awkward places, such as between the carriage return and the
    // newline or within the three bytes of the em space. The result must not depend on them.
    for (std::size_t chunk : {1u, 3u, 7u, 1000u}) {
        for (std::size_t buffer : {1u, 5u, 8192u}) {
            MemoryPeer peer(bytes, chunk, buffer);
            EXPECT_EQ(*p2p::read_msg(peer.reader), PeerMsg{PeerMsg::Ping{1}});
            EXPECT_EQ(*p2p::read_msg(peer.reader), PeerMsg{PeerMsg::Pong{2}});
            // Unicode white space (an em space) is trimmed too.
            EXPECT_EQ(*p2p::read_msg(peer.reader), PeerMsg{PeerMsg::GetStatus{}});
            // With the last newline consumed nothing is left over, so the end is reported as a
            // closed peer and not as a truncated message.
            EXPECT_EQ(p2p::read_msg(peer.reader).error().text, "peer closed");
        }
    }
}

TEST(PeerWire, Compaction) {
    // Sixteen elements is the shortest array that is compacted; dropping the last one gives the
    // longest that is left alone.
    std::string sixteen = "[0";
    for (int i = 1; i < 16; ++i) sixteen += "," + std::to_string(i);
    sixteen += "]";
    std::string fifteen = sixteen.substr(0, sixteen.rfind(',')) + "]";
    struct Case {
        std::string plain;
        std::string compact;
    };
    // An array is rewritten only if each element is a plain decimal from 0 to 255, with no sign,
    // leading zero or space; otherwise its text is kept unchanged. Arrays inside strings are not
    // touched, and an array that is never closed is copied as it is. A string that itself starts
    // with hex: gets its h escaped, so that the receiver does not take it for bytes. An escaped
    // quote does not start a new string, so hex: after one needs no escape.
    const Case cases[] = {
        {sixteen, "\"hex:000102030405060708090a0b0c0d0e0f\""},
        {fifteen, fifteen},
        {"[]", "[]"},
        {"[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,256]", "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,256]"},
        {"[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,01]", "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,01]"},
        {"[-1,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]", "[-1,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]"},
        {"[0, 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]", "[0, 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]"},
        {"[255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255]",
         "\"hex:ffffffffffffffffffffffffffffffff\""},
        {"[1000,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]", "[1000,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]"},
        {"[" + sixteen + "," + sixteen + "]",
         "[\"hex:000102030405060708090a0b0c0d0e0f\",\"hex:000102030405060708090a0b0c0d0e0f\"]"},
        {"{\"a\":\"hex:abc\"}", "{\"a\":\"\\u0068ex:abc\"}"},
        {"{\"a\":\"" + sixteen + "\"}", "{\"a\":\"" + sixteen + "\"}"},
        {"{\"a\":\"x\\\"hex:\"}", "{\"a\":\"x\\\"hex:\"}"},
        {"[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15", "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15"},
    };
    for (const Case& c : cases) {
        auto got = p2p::compact_json(c.plain);
        ASSERT_TRUE(got) << c.plain;
        EXPECT_EQ(*got, c.compact) << c.plain;
    }
    // A string left open is an error, unlike the array left open above.
    auto bad = p2p::compact_json("{\"a\":\"open");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "unterminated string in peer message");
}

TEST(PeerWire, CompactMessagesDecodeToTheSameMessage) {
    // The error text and the first peer address begin with hex: and are ordinary strings. They
    // come back unchanged only because the encoder escapes them.
    const PeerMsg messages[] = {
        {PeerMsg::Tx{p2p_test::sample_tx()}},
        {PeerMsg::Block{p2p_test::sample_block(9)}},
        {PeerMsg::Blocks{p2p_test::sample_blocks(1, 3)}},
        {PeerMsg::Error{"hex:not bytes"}},
        {PeerMsg::Peers{{"hex:00", "1.2.3.4:5"}}},
        {PeerMsg::Ping{4}},
    };
    for (const PeerMsg& m : messages) {
        const std::string plain = *p2p::encode_line(m, false);
        const std::string compact = *p2p::encode_line(m, true);
        // The last character of an encoded line is its newline, which is cut off here because the
        // text is decoded directly and not through read_msg.
        auto back = p2p::decode_wire_text(std::string_view(compact).substr(0, compact.size() - 1));
        ASSERT_TRUE(back) << compact << ": " << back.error().text;
        EXPECT_EQ(*back, m) << compact;
        // Expanded again, the text is the plain one but for escaped texts.
        if (compact.find("\\u0068") == std::string::npos) {
            EXPECT_EQ(*codec::expand_compact_hex(compact), plain);
        }
    }
    // Long byte arrays did shrink.
    const PeerMsg tx{PeerMsg::Tx{p2p_test::sample_tx()}};
    // In whole numbers, the compact line has to be less than 80 percent of the plain one.
    EXPECT_LT(p2p::encode_line(tx, true)->size() * 10, p2p::encode_line(tx, false)->size() * 8);
}

TEST(PeerWire, HostileCompactText) {
    struct Case {
        std::string text;
        std::string message;
    };
    // These 4,200,000 digits stand for 2,100,000 bytes of 255, which as plain numbers with commas
    // take about 8,400,000 characters. The text goes straight to decode_wire_text, so the line cap
    // of read_msg plays no part and the refusal comes from the expansion.
    const std::string big_hex = "{\"type\":\"tx\",\"tx\":\"hex:" + std::string(4'200'000, 'f') + "\"}";
    // An odd number of digits and a character that is no hex digit give the same error. In the
    // last case hex: without digits is a valid empty array, so the refusal comes later, from the
    // transaction that finds none of its six elements.
    const Case cases[] = {
        {"{\"type\":\"tx\",\"tx\":\"hex:abc\"}", "bad compact byte array"},
        {"{\"type\":\"tx\",\"tx\":\"hex:zz\"}", "bad compact byte array"},
        {"{\"type\":\"tx\",\"tx\":\"hex:00", "unterminated string in peer message"},
        {big_hex, "compact peer message expands beyond its budget"},
        // A plain text member that begins with hex: is taken for an array.
        {"{\"type\":\"error\",\"message\":\"hex:0a\"}", "invalid type: sequence, expected a string"},
        {"{\"type\":\"tx\",\"tx\":\"hex:\"}", "invalid length 0, expected struct Transaction with 6 elements"},
    };
    for (const Case& c : cases) {
        auto got = p2p::decode_wire_text(c.text);
        ASSERT_FALSE(got) << c.text.substr(0, 80);
        EXPECT_EQ(got.error().kind, NetErrorKind::invalid_data);
        EXPECT_EQ(got.error().text, c.message) << c.text.substr(0, 80);
    }
    // The escaped h marks the string as text, so digits that would be invalid as hex are passed
    // through and the prefix is restored.
    EXPECT_EQ(*p2p::decode_wire_text("{\"type\":\"get_block\",\"hash\":\"\\u0068ex:zz\"}"),
              (PeerMsg{PeerMsg::GetBlock{"hex:zz"}}));
    // Refused texts must give back what they reserved as well, or each bad message would shrink
    // the budget for later ones.
    EXPECT_EQ(p2p::decode_budget().reserved, 0u);
}

TEST(PeerWire, HostileLinesOverASocket) {
    // A peer sending every kind of bad line: each is refused, none crashes,
    // and the good lines between them still read.
    auto [ours, theirs] = p2p_test::socket_pair();
    // The part before the brackets is 24 characters, so the error at column 151 falls on the 127th
    // bracket. With the outer object that is the 128th level, where the decoder stops instead of
    // recursing a million deep.
    const std::string deep = "{\"type\":\"block\",\"block\":" + std::string(1'000'000, '[') + "}\n";
    const std::string lines = deep + "{\"type\":\"ping\",\"nonce\":\"x\"}\n{\"type\":\"ping\",\"nonce\":9}\n" +
                              "{\"type\":\"tx\",\"tx\":\"hex:0\"}\n[\"pong\",1]\n";
    // Writing runs on its own thread because the first line alone is about a megabyte: a write
    // that fills the socket would wait for a reader that has not started. The lambda owns the
    // socket, so closing it there gives the reader its end of stream.
    std::thread writer([&, s = std::move(theirs)]() mutable {
        (void)s.write_all(lines);
        s.close();
    });
    p2p::StreamSource source(ours);
    p2p::BufReader reader(source, 8192);
    // Each refusal must consume its whole line and no more, or the next read would begin in the
    // middle of one and the good lines would be lost.
    EXPECT_EQ(p2p::read_msg(reader).error().text, "recursion limit exceeded at line 1 column 151");
    EXPECT_EQ(p2p::read_msg(reader).error().text, "invalid type: string \"x\", expected u64");
    EXPECT_EQ(*p2p::read_msg(reader), PeerMsg{PeerMsg::Ping{9}});
    EXPECT_EQ(p2p::read_msg(reader).error().text, "bad compact byte array");
    // A message may also be written as an array, with the tag first and the fields after it.
    EXPECT_EQ(*p2p::read_msg(reader), PeerMsg{PeerMsg::Pong{1}});
    EXPECT_EQ(p2p::read_msg(reader).error().kind, NetErrorKind::unexpected_eof);
    writer.join();
}

TEST(PeerWire, ReadTimeOutIsTheSystemsError) {
    auto [ours, theirs] = p2p_test::socket_pair();
    ASSERT_TRUE(ours.set_read_timeout(std::chrono::milliseconds(50)));
    // The line has no newline and the other end stays open, so only the time-out can end the read.
    ASSERT_TRUE(theirs.write_all("{\"type\":\"ping\","));
    p2p::StreamSource source(ours);
    p2p::BufReader reader(source, 8192);
    auto got = p2p::read_msg(reader);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, NetErrorKind::timed_out);
    // The system's own error number has to survive into the result next to the kind.
    EXPECT_NE(got.error().os_code, 0);
}

TEST(PeerWire, DecodeBudgetAdmitsFiveMaximalExpansionsAndAnyLoneOne) {
    // Each permit asks for 12,582,909. Five come to 62,914,545 and must be admitted together,
    // while a sixth would make 75,497,454 and has to wait.
    constexpr std::uint64_t kMaximal = 3ull * 4'194'303;
    {
        // A request above the limit is admitted when nothing else is held; otherwise it could wait
        // forever. The enclosing block releases it before the next part, where the five permits
        // would wait for it on this same thread.
        const p2p::DecodePermit alone(10 * p2p::kDecodeBudgetLimit);
        EXPECT_EQ(p2p::decode_budget().reserved, 10 * p2p::kDecodeBudgetLimit);
    }
    std::vector<std::unique_ptr<p2p::DecodePermit>> held;
    for (int i = 0; i < 5; ++i) held.push_back(std::make_unique<p2p::DecodePermit>(kMaximal));
    std::atomic<bool> admitted{false};
    std::thread sixth([&] {
        // The constructor blocks until there is room, so the flag is set only after admission.
        const p2p::DecodePermit p(kMaximal);
        admitted = true;
    });
    // Gives the sixth thread time to reach its wait. Without the pause the flag could be false
    // merely because the thread had not started.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(admitted.load());
    // Releasing one permit has to wake the waiting thread; if it did not, the join would hang.
    held.pop_back();
    sixth.join();
    EXPECT_TRUE(admitted.load());
    held.clear();
    EXPECT_EQ(p2p::decode_budget().reserved, 0u);
}

TEST(PeerWire, MagicPerNetwork) {
    // The three values differ only in their third character.
    EXPECT_EQ(p2p::p2p_magic(types::NetworkId::Mainnet), "CVL2");
    EXPECT_EQ(p2p::p2p_magic(types::NetworkId::Testnet), "CVT2");
    EXPECT_EQ(p2p::p2p_magic(types::NetworkId::Devnet), "CVD2");
}

TEST(PeerWire, PeerTextsAreCappedAndCleaned) {
    struct Case {
        std::string in;
        std::size_t cap;
        std::string out;
    };
    // Control characters, including DEL and the two-byte C1 ones, become U+FFFD, and so does each
    // invalid byte. The printable rest of an escape sequence stays. In the case with cap 3 the
    // last character would need a fourth byte, so it is dropped whole and two bytes remain. The
    // expected text is split before the b because a hex escape would otherwise take it as another
    // digit.
    const Case cases[] = {
        {"corvantisd/2.0.1", 64, "corvantisd/2.0.1"},
        {"a\nb\x1b[31m\x7f", 64,
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD[31m\xEF\xBF\xBD"},
        {"\xc2\x85x", 64, "\xEF\xBF\xBDx"},  // a C1 control
        {"\xff\xfe ok", 64, "\xEF\xBF\xBD\xEF\xBF\xBD ok"},
        {std::string(300, 'e'), 256, std::string(256, 'e')},
        {"ab\xc3\xa9", 3, "ab"},  // never half a character
        {"", 64, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(p2p::clean_peer_text(c.in, c.cap), c.out) << c.in;
}

}  // namespace
