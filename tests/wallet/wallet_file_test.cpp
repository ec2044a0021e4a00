// The wallet file's two layouts, byte for byte, and its reading rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wallet/wallet_file.h"

namespace {

using wallet::Direction;
using wallet::WalletFile;

// Pins the wallet file's JSON text and the rules for reading it. sample fills one file with values
// that show up in the output, and the layout tests compare its compact and pretty forms with
// literal text, then read both back to an equal file. The reading tests feed handwritten JSON to
// deserialize and check defaults, dropped members and the start of each error message. ints builds
// the number arrays that stand for commitments, including ones of the wrong length. The last test
// covers Database, which reads bytes and knows no swap journal.
std::string ints(int value, int count) {
    std::string out = "[";
    for (int i = 0; i < count; ++i) {
        if (i != 0) out += ",";
        out += std::to_string(value);
    }
    return out + "]";
}

// Members left unset here matter as much as those set: the history height and the invoice amount
// must come out as null, is_coinbase as false, and quarantined must not appear at all.
WalletFile sample() {
    WalletFile f;
    wallet::OwnedOutput o;
    o.commit.fill(7);
    o.value = 5;
    o.blind_hex = "ab";
    o.key_offset_hex = "cd";
    o.memo = "caf\xC3\xA9/\"\\\n\x01";
    o.height = 3;
    o.spent = true;
    f.outputs.push_back(o);
    f.scanned_to = 9;
    wallet::HistoryEntry h;
    h.direction = Direction::Sent;
    h.amount = 4;
    h.fee = 1;
    h.memo = "m";
    h.txid = "t";
    h.timestamp = 11;
    // The same commitment as the output's, so its 32 numbers occur twice in the expected text.
    h.spent_commits.push_back(o.commit);
    h.raw = "{}";
    h.failed = true;
    f.history.push_back(h);
    f.birth_height = 2;
    f.reserved = {"r"};
    f.scanned_tip = "tip";
    wallet::Invoice inv;
    inv.reference = "ref";
    inv.description = "d";
    inv.created_unix = 1;
    inv.expires_unix = 2;
    f.invoices.push_back(inv);
    wallet::AirSignature zeta;
    zeta.intent = "i2";
    zeta.raw = "r2";
    wallet::AirSignature alpha;
    alpha.intent = "i1";
    alpha.raw = "r1";
    // Inserted in reverse order on purpose for the comparison: the written text must list alpha
    // before zeta.
    f.air_signed.emplace("zeta", zeta);
    f.air_signed.emplace("alpha", alpha);
    wallet::swap_journal::Record rec;
    rec.id = "00000000-0000-0000-0000-000000000000";
    rec.revision = 1;
    rec.payload = "p";
    f.swap_journal.records.push_back(rec);
    return f;
}

TEST(WalletFileLayout, CompactIsExact) {
    // A commitment is written as an array of 32 integers, not as hex.
    const std::string c7 = ints(7, 32);
    // Member order is part of the layout, so the whole text is compared. Absent values differ by
    // member: height and amount_darks are written as null, while an unset quarantined is left out.
    const std::string expected =
        "{\"outputs\":[{\"commit\":" + c7 +
        ",\"value\":5,\"blind_hex\":\"ab\",\"key_offset_hex\":\"cd\",\"memo\":\"caf\xC3\xA9/\\\"\\\\\\n\\u0001\","
        "\"height\":3,\"spent\":true,\"is_coinbase\":false}],\"scanned_to\":9,"
        "\"history\":[{\"direction\":\"sent\",\"amount\":4,\"fee\":1,\"memo\":\"m\",\"height\":null,\"txid\":\"t\","
        "\"timestamp\":11,\"spent_commits\":[" +
        c7 +
        "],\"raw\":\"{}\",\"failed\":true}],\"birth_height\":2,\"reserved\":[\"r\"],\"scanned_tip\":\"tip\","
        "\"invoices\":[{\"reference\":\"ref\",\"amount_darks\":null,\"description\":\"d\",\"created_unix\":1,"
        "\"expires_unix\":2}],"
        "\"air_signed\":{\"alpha\":{\"intent\":\"i1\",\"raw\":\"r1\"},\"zeta\":{\"intent\":\"i2\",\"raw\":\"r2\"}},"
        "\"swap_journal\":{\"v\":1,\"records\":[{\"id\":\"00000000-0000-0000-0000-000000000000\",\"revision\":1,"
        "\"payload\":\"p\"}]}}";
    EXPECT_EQ(sample().serialize(), expected);
}

TEST(WalletFileLayout, PrettyIsExact) {
    // outputs and scanned_to are the two members a file must have; the others take defaults.
    auto minimal = WalletFile::deserialize(R"({"outputs":[],"scanned_to":0})");
    ASSERT_TRUE(minimal) << minimal.error().message();
    // Empty lists stay on one line as [] even in the pretty form. Seven members are written,
    // because an empty air_signed and an empty swap_journal are left out.
    EXPECT_EQ(minimal->serialize_pretty(),
              "{\n  \"outputs\": [],\n  \"scanned_to\": 0,\n  \"history\": [],\n  \"birth_height\": 0,\n"
              "  \"reserved\": [],\n  \"scanned_tip\": \"\",\n  \"invoices\": []\n}");
    EXPECT_EQ(
        minimal->serialize(),
        R"({"outputs":[],"scanned_to":0,"history":[],"birth_height":0,"reserved":[],"scanned_tip":"","invoices":[]})");

    // Every integer of a commitment on a line of its own, six spaces deep
    // inside an output.
    const std::string pretty = sample().serialize_pretty();
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(pretty.rfind("{\n  \"outputs\": [\n    {\n      \"commit\": [\n        7,\n        7,", 0), 0u);
    // The last integer has no comma and the closing bracket returns to the depth of the member
    // name.
    EXPECT_NE(pretty.find("        7\n      ],\n      \"value\": 5,"), std::string::npos);
    EXPECT_NE(pretty.find("\"air_signed\": {\n    \"alpha\": {\n      \"intent\": \"i1\","), std::string::npos);
    // The pretty text ends at the brace, without a newline.
    EXPECT_EQ(pretty.back(), '}');
}

TEST(WalletFileLayout, LayoutsReadToTheSameState) {
    const WalletFile f = sample();
    auto from_pretty = WalletFile::deserialize(f.serialize_pretty());
    auto from_compact = WalletFile::deserialize(f.serialize());
    ASSERT_TRUE(from_pretty) << from_pretty.error().message();
    ASSERT_TRUE(from_compact) << from_compact.error().message();
    EXPECT_EQ(*from_pretty, f);
    EXPECT_EQ(*from_compact, f);
    // Reading the pretty form and writing it compactly gives the same bytes as writing the
    // original, so no detail is lost between layouts.
    EXPECT_EQ(from_pretty->serialize(), f.serialize());
    EXPECT_TRUE(wallet::same_state(*from_pretty, f));
}

TEST(WalletFileReading, DefaultsAndWrittenBackForms) {
    auto f = WalletFile::deserialize(R"({"outputs":[],"scanned_to":0})");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->history.empty());
    // A missing journal still reads as version 1 with no records, the value that is then left out
    // on writing.
    EXPECT_EQ(f->swap_journal.v, 1u);
    EXPECT_TRUE(f->swap_journal.records.empty());
    EXPECT_TRUE(f->air_signed.empty());

    // Optional members given as null or false read as absent and are not written back.
    const std::string entry =
        R"({"direction":{"sent":null},"amount":1,"fee":0,"memo":"","txid":"x","timestamp":0,"raw":null,)"
        R"("quarantined":false,"failed":false})";
    // The direction is given here as an object with a null content, which reads the same as the
    // plain text "sent". The height is missing altogether and reads as no value.
    auto g = WalletFile::deserialize(R"({"outputs":[],"scanned_to":0,"history":[)" + entry +
                                     R"(],"swap_journal":{"v":1,"records":[]}})");
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(g->history[0].direction, Direction::Sent);
    EXPECT_FALSE(g->history[0].height.has_value());
    const std::string back = g->serialize();
    // The closing brace in the searched text proves that raw, quarantined and failed are gone,
    // while the missing height and spent_commits are written out as null and an empty list.
    EXPECT_NE(back.find(R"("height":null,"txid":"x","timestamp":0,"spent_commits":[]})"), std::string::npos);
    EXPECT_EQ(back.find("swap_journal"), std::string::npos);

    // A repeated nonce keeps the later value; nonces are written in byte order.
    auto air = WalletFile::deserialize(
        R"({"outputs":[],"scanned_to":0,"air_signed":{"b":{"intent":"1","raw":"1"},"a":{"intent":"2","raw":"2"},)"
        R"("b":{"intent":"3","raw":"3"}}})");
    ASSERT_TRUE(air) << air.error().message();
    // Nonces are map keys, so a repeat replaces the value: "3" wins over "1". A repeated struct
    // member is refused instead.
    EXPECT_EQ(air->air_signed.at("b").intent, "3");
    EXPECT_NE(air->serialize().find(R"("air_signed":{"a":{"intent":"2","raw":"2"},"b":{"intent":"3","raw":"3"}})"),
              std::string::npos);

    // An invoice's unknown members are skipped and gone after the next write.
    auto inv = WalletFile::deserialize(
        R"({"outputs":[],"scanned_to":0,"invoices":[{"reference":"r","description":"d","created_unix":1,)"
        R"("extra":[1,{"x":2}]}]})");
    ASSERT_TRUE(inv) << inv.error().message();
    // Invoices are lenient about unknown members, unlike outputs and the top level, which refuse
    // them. The nested value must be skipped whole for the text after it to parse.
    EXPECT_EQ(inv->serialize().find("extra"), std::string::npos);
    EXPECT_FALSE(inv->invoices[0].amount_darks.has_value());

    // Positional form: only defaulted members may be left off at the end.
    auto positional = WalletFile::deserialize("[[],7]");
    // The array gives outputs and scanned_to in member order. One element fewer would leave out a
    // required member and is refused.
    ASSERT_TRUE(positional) << positional.error().message();
    EXPECT_EQ(positional->scanned_to, 7u);
}

TEST(WalletFileReading, RefusalsNameTheFault) {
    const std::string c31 = ints(1, 31);
    const std::string c33 = ints(1, 33);
    // Replacing the opening bracket of the 31 zeros by a comma joins them to the first number:
    // [256,0,...,0]. That is 32 elements, so the length is right and only 256, too large for a
    // byte, is at fault.
    const std::string bad256 = "[" + std::string("256") + ints(0, 31).replace(0, 1, ",");
    // extra is placed inside the output object after spent, so it must start with a comma.
    const auto output = [](const std::string& commit, const std::string& extra = "") {
        return R"({"outputs":[{"commit":)" + commit +
               R"(,"value":1,"blind_hex":"","key_offset_hex":"","memo":"","height":0,"spent":false)" + extra +
               R"(}],"scanned_to":0})";
    };
    // direction is inserted as raw JSON and has to bring its own quotes.
    const auto history = [](const std::string& direction) {
        return R"({"outputs":[],"scanned_to":0,"history":[{"direction":)" + direction +
               R"(,"amount":1,"fee":0,"memo":"","height":1,"txid":"","timestamp":0}]})";
    };
    struct Case {
        const char* name;
        std::string text;
        std::string error_start;
    };
    // Commitments that are too short and too long fail differently: 31 numbers report the length,
    // whereas with 33 the reader has its 32 and reports the surplus as trailing characters.
    // Invoices ignore unknown members but still refuse a repeated one.
    const std::vector<Case> cases = {
        {"missing scanned_to", R"({"outputs":[]})", "missing field `scanned_to`"},
        {"unknown top-level member", R"({"outputs":[],"scanned_to":0,"extra":1})",
         "unknown field `extra`, expected one of `outputs`, `scanned_to`"},
        {"repeated member", R"({"outputs":[],"scanned_to":0,"scanned_to":1})", "duplicate field `scanned_to`"},
        {"unknown member of an output", output(ints(1, 32), R"(,"x":1)"), "unknown field `x`"},
        {"commitment of 31", output(c31), "invalid length 31"},
        {"commitment of 33", output(c33), "trailing characters"},
        {"commitment with 256", output(bad256), "invalid value: integer `256`"},
        {"capitalised direction", history(R"("Sent")"), "unknown variant `Sent`"},
        {"negative height", R"({"outputs":[],"scanned_to":-1})", "invalid value: integer `-1`"},
        {"fractional height", R"({"outputs":[],"scanned_to":1.5})", "invalid type: floating point `1.5`"},
        {"null for a required text", R"({"outputs":[],"scanned_to":0,"scanned_tip":null})", "invalid type: null"},
        {"one positional element", "[[]]", "invalid length 1, expected struct WalletFile with 9 elements"},
        {"trailing text", R"({"outputs":[],"scanned_to":0} x)", "trailing characters"},
        {"unknown journal member", R"({"outputs":[],"scanned_to":0,"swap_journal":{"v":1,"records":[],"x":0}})",
         "unknown field `x`"},
        {"repeated invoice member",
         R"({"outputs":[],"scanned_to":0,"invoices":[{"reference":"r","reference":"s","description":"d","created_unix":1}]})",
         "duplicate field `reference`"},
    };
    for (const Case& c : cases) {
        auto r = WalletFile::deserialize(c.text);
        ASSERT_FALSE(r) << c.name;
        // Only the start of the message is fixed; the position that follows is checked separately
        // for being present.
        EXPECT_EQ(r.error().message().rfind(c.error_start, 0), 0u) << c.name << ": " << r.error().message();
        EXPECT_NE(r.error().message().find(" at line "), std::string::npos) << c.name;
    }
}

TEST(LegacyDatabase, ReadsEightMembersAndRefusesAJournal) {
    const std::string text = R"({"outputs":[],"scanned_to":4,"air_signed":{"n":{"intent":"i","raw":"r"}}})";
    // Database reads raw bytes where WalletFile takes text, hence the cast; the span only views
    // the string, which must stay alive during the call.
    auto db = wallet::Database::deserialize(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(db->scanned_to, 4u);
    EXPECT_EQ(db->air_signed.size(), 1u);

    // Even an empty journal is refused here, although WalletFile reads the same member and drops
    // it.
    const std::string with_journal = R"({"outputs":[],"scanned_to":0,"swap_journal":{"v":1,"records":[]}})";
    auto refused = wallet::Database::deserialize(
        std::span(reinterpret_cast<const std::uint8_t*>(with_journal.data()), with_journal.size()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message().rfind("unknown field `swap_journal`", 0), 0u);

    // The byte 0xFF cannot occur in UTF-8. The JSON around it is well formed, so the encoding is
    // the only reason to refuse.
    const std::string not_utf8 = "{\"outputs\":[],\"scanned_to\":0,\"scanned_tip\":\"\xFF\"}";
    EXPECT_FALSE(wallet::Database::deserialize(
        std::span(reinterpret_cast<const std::uint8_t*>(not_utf8.data()), not_utf8.size())));
}

}  // namespace
