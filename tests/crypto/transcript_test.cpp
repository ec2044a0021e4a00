// The proof transcript: the published known answer first (any framing or
// STROBE fault changes it), then the properties proofs rely on.
#include "crypto/rangeproof/transcript.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "vector_file.h"

namespace {

using crypto::rangeproof::Transcript;

// The string members of a flat-enough JSON text, in order of appearance.
std::vector<std::pair<std::string, std::string>> string_members(const std::string& json) {
    std::vector<std::pair<std::string, std::string>> out;
    // Matches only lower-case keys whose value is a quoted string, so numbers such as length are
    // passed over. Escapes are not decoded, and a value would end at the first quote. The regex
    // needs a name because sregex_iterator keeps a pointer to it.
    const std::regex member("\"([a-z_]+)\"\\s*:\\s*\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), member); it != std::sregex_iterator(); ++it) {
        out.emplace_back((*it)[1], (*it)[2]);
    }
    return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (const std::uint8_t b : bytes) {
        // High nibble first: 0xaf becomes "af", the lower-case form expected in the vector file.
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// Drawing a challenge advances the transcript, so t is taken by reference and a second call on it
// gives other bytes. Compare two histories on two separate transcripts.
std::array<std::uint8_t, 32> challenge(Transcript& t, std::string_view label = "c") {
    std::array<std::uint8_t, 32> out{};
    t.challenge_bytes(label, out);
    return out;
}

TEST(Transcript, MatchesThePublishedKnownAnswer) {
    std::string json;
    ASSERT_TRUE(corvantis_test::read_vector_file("merlin-vector.json", json));
    const auto m = string_members(json);
    // what, application_label, label, message, label, hex
    ASSERT_EQ(m.size(), 6u);
    // The key label occurs twice, once for the message and once for the challenge, so members are
    // read by position. These checks catch a file whose order has changed.
    ASSERT_EQ(m[1].first, "application_label");
    ASSERT_EQ(m[5].first, "hex");
    std::smatch length;
    // The length is a bare number, which string_members skips. The match refers into json, so that
    // string must stay alive and unchanged until length[1] is read.
    ASSERT_TRUE(std::regex_search(json, length, std::regex("\"length\"\\s*:\\s*([0-9]+)")));

    Transcript t(m[1].second);
    t.append_message(m[2].second, std::string_view(m[3].second));
    // The buffer has to be exactly this long, because the requested length is itself framed and
    // another size would change all the bytes.
    std::vector<std::uint8_t> out(std::stoul(length[1]));
    t.challenge_bytes(m[4].second, out);
    EXPECT_EQ(hex(out), m[5].second);
}

TEST(Transcript, ChallengesDependOnEveryFramedInput) {
    const auto base = [] {
        Transcript t("app");
        t.append_message("label", std::string_view("message"));
        return t;
    };
    Transcript reference = base();
    const auto expected = challenge(reference);

    // Equal input must give an equal challenge; without this the inequalities below would hold
    // even for random output.
    Transcript same = base();
    EXPECT_EQ(challenge(same), expected);

    struct Case {
        const char* what;
        std::function<Transcript()> make;
    };
    const std::vector<Case> cases = {
        {"application label",
         [] {
             Transcript t("app2");
             t.append_message("label", std::string_view("message"));
             return t;
         }},
        {"message label",
         [] {
             Transcript t("app");
             t.append_message("label2", std::string_view("message"));
             return t;
         }},
        {"message",
         [] {
             Transcript t("app");
             t.append_message("label", std::string_view("messagf"));
             return t;
         }},
        // The split between label and message is framed, not just the bytes.
        {"split",
         [] {
             Transcript t("app");
             // Both splits join to "labelmessage", but the label is 5 bytes in the reference and 6
             // here, so only framing of the lengths can separate them.
             t.append_message("labelm", std::string_view("essage"));
             return t;
         }},
        {"extra message",
         [&base] {
             Transcript t = base();
             // Even an empty label and message count as an operation and must change the state.
             t.append_message("", std::string_view(""));
             return t;
         }},
    };
    for (const auto& c : cases) {
        Transcript t = c.make();
        EXPECT_NE(challenge(t), expected) << c.what;
    }
    // Needs a fresh transcript, as reference has already been advanced by its challenge.
    Transcript other_label = base();
    EXPECT_NE(challenge(other_label, "d"), expected);
}

TEST(Transcript, ChallengeLengthIsFramedAndLongOutputsCrossBlocks) {
    // A longer challenge is not an extension of a shorter one, and an output
    // longer than the sponge's rate keeps producing fresh bytes.
    Transcript a("app");
    Transcript b("app");
    std::array<std::uint8_t, 32> short_out{};
    std::array<std::uint8_t, 400> long_out{};
    a.challenge_bytes("c", short_out);
    b.challenge_bytes("c", long_out);
    // Same label and history, different requested length: the first 32 bytes must already differ.
    EXPECT_FALSE(std::equal(short_out.begin(), short_out.end(), long_out.begin()));
    // Bytes 200 to 399 lie past the first 166-byte block. They must not all be zero, which in hex
    // would be 400 '0' digits.
    const std::span<const std::uint8_t> tail(long_out.data() + 200, 200);
    EXPECT_NE(hex(tail), std::string(400, '0'));
    // Compares bytes 0 to 165 with 166 to 331, so a sponge that repeated its first block would
    // fail.
    EXPECT_NE(hex(std::span(long_out).subspan(0, 166)), hex(std::span(long_out).subspan(166, 166)));
}

TEST(Transcript, SuccessiveChallengesDiffer) {
    Transcript t("app");
    const auto first = challenge(t);
    // The label is the same, so the difference can come only from the first draw having changed
    // the state.
    const auto second = challenge(t);
    EXPECT_NE(first, second);
}

TEST(Transcript, RefusedIdentityPointLeavesTheTranscriptUntouched) {
    Transcript refused("app");
    Transcript untouched("app");
    const std::array<std::uint8_t, 32> identity{};
    EXPECT_FALSE(refused.validate_and_append_point("A", identity));
    // A refusal has to happen before anything is absorbed, label included, or the two challenges
    // would differ.
    EXPECT_EQ(challenge(refused), challenge(untouched));

    std::array<std::uint8_t, 32> point{};
    // One nonzero byte sets this apart from the identity. Once accepted, it must be framed just
    // like an ordinary message with the same label and bytes.
    point[31] = 1;
    Transcript appended("app");
    Transcript as_message("app");
    EXPECT_TRUE(appended.validate_and_append_point("A", point));
    as_message.append_message("A", point);
    EXPECT_EQ(challenge(appended), challenge(as_message));
}

TEST(Transcript, U64IsItsLittleEndianBytes) {
    Transcript a("app");
    Transcript b("app");
    a.append_u64("n", 0x0102030405060708ULL);
    // The lowest byte of 0x0102030405060708 is 0x08, so it comes first.
    const std::array<std::uint8_t, 8> le = {8, 7, 6, 5, 4, 3, 2, 1};
    b.append_message("n", le);
    EXPECT_EQ(challenge(a), challenge(b));
}

TEST(Transcript, ChallengeScalarIsTheWideReductionOfSixtyFourBytes) {
    Transcript a("app");
    Transcript b("app");
    std::array<std::uint8_t, 64> wide{};
    // Asks for 64 bytes under the same label, matching what challenge_scalar draws before it
    // reduces; a different length would give unrelated bytes.
    b.challenge_bytes("x", wide);
    EXPECT_EQ(a.challenge_scalar("x"), crypto::Scalar::reduce_wide(wide));
}

}  // namespace
