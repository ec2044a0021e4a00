// The JSON forms of the core records: keys, defaults, positional lengths,
// variants and messages, from every source.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "codec/bounded_buffer.h"
#include "codec/io/memory.h"
#include "codec/json/writer.h"
#include "codec/records/records.h"
#include "record_fixture.h"

namespace {

using fixture::array_of;
using fixture::read_everywhere;

// Reads JSON into the core records from five sources, compares the exact error texts, and writes
// records back. Tables of Case go through run<T>, where read_everywhere<T> gives one outcome each
// for text, bytes, stream, value and content. The first three must agree; the last two may differ,
// for instance on repeated keys and on arrays that are too long. The later tests turn to writing:
// sorted trees, sorted text, a buffer with a cap and single members. The strings and helpers
// between the tests are the pieces from which the inputs are built.
const std::string kOk = "<ok>";
// A marker and not an outcome: run() replaces it with the text outcome before it compares.
const std::string kSame = "<same>";
const std::string Z = array_of(32, 0);
// Built from Z, so it has to stay below it: strings at namespace scope in one file are initialised
// in the order of their definitions.
const std::string kSig = "{\"r\":" + Z + ",\"s\":" + Z + "}";

// One input with the outcome expected from each source. The tables fill it by position: a row of
// three strings expects the same outcome everywhere, a fourth sets the value outcome apart, and a
// fifth the content outcome. To change content alone, a row must still spell out the value
// outcome.
struct Case {
    std::string name;
    std::string json;
    std::string text;  // text, bytes and stream
    std::string value = kSame;
    std::string content = kSame;
};

// Reads the input once and checks the five outcomes with EXPECT, so one failing source does not
// hide the others. SCOPED_TRACE adds the name of the case to a failure, which would otherwise
// point only at these shared lines.
template <class T>
void run(const Case& c) {
    SCOPED_TRACE(c.name);
    const fixture::Outcomes o = read_everywhere<T>(c.json);
    EXPECT_EQ(o.text, c.text) << "text";
    EXPECT_EQ(o.bytes, c.text) << "bytes";
    EXPECT_EQ(o.stream, c.text) << "stream";
    EXPECT_EQ(o.value, c.value == kSame ? c.text : c.value) << "value";
    EXPECT_EQ(o.content, c.content == kSame ? c.text : c.content) << "content";
}

// Adds the braces only. Callers supply the commas, which lets them put members before or after a
// ready-made list.
std::string obj(const std::string& members) { return "{" + members + "}"; }

// --- SchnorrSig and Input ---------------------------------------------------------

TEST(JsonRecords, Signature) {
    // For an array that is too long, a text reader stops after the second element and finds more
    // where the end should be, hence "trailing characters". The value and content sources report
    // the full length, 3, each in its own words. An array that is too short gives the same message
    // from every source. Byte arrays are strict about both length and range: 31 elements, 256 and
    // -1 are all refused.
    const Case cases[] = {
        {"object", kSig, kOk},
        {"positional", "[" + Z + "," + Z + "]", kOk},
        {"positional of one", "[" + Z + "]", "invalid length 1, expected struct SchnorrSig with 2 elements"},
        {"positional of three", "[" + Z + "," + Z + "," + Z + "]", "trailing characters",
         "invalid length 3, expected fewer elements in array", "invalid length 3, expected 2 elements in sequence"},
        {"r of 31", obj("\"r\":" + array_of(31, 0) + ",\"s\":" + Z),
         "invalid length 31, expected an array of length 32"},
        {"r with 256", obj("\"r\":" + array_of(32, 256) + ",\"s\":" + Z), "invalid value: integer `256`, expected u8"},
        {"r with -1", obj("\"r\":" + array_of(32, -1) + ",\"s\":" + Z), "invalid value: integer `-1`, expected u8"},
        {"r as hex", obj("\"r\":\"" + std::string(64, '0') + "\",\"s\":" + Z),
         "invalid type: string \"" + std::string(64, '0') + "\", expected an array of length 32"},
        {"s missing", obj("\"r\":" + Z), "missing field `s`"},
        {"a number", "7", "invalid type: integer `7`, expected struct SchnorrSig"},
    };
    for (const Case& c : cases) run<crypto::SchnorrSig>(c);

    // Compact text of all-zero and all-255 signatures.
    crypto::SchnorrSig zero;
    // 32 zeros take 65 characters: 32 digits, 31 commas and 2 brackets. Two such arrays make 130,
    // and the braces, keys, colons and comma add 11.
    EXPECT_EQ(codec::json::to_text(zero).size(), 141u);
    crypto::SchnorrSig full;
    full.r.fill(255);
    full.s.fill(255);
    // With three digits for each byte an array takes 96 + 31 + 2 = 129 characters, so the whole is
    // 2 * 129 + 11 = 269.
    EXPECT_EQ(codec::json::to_text(full).size(), 269u);
    EXPECT_EQ(codec::json::to_text(zero), kSig);
}

TEST(JsonRecords, Input) {
    // Starts with a comma because it is appended after the two required members.
    const std::string k = ",\"input_key\":" + Z + ",\"key_sig\":" + kSig;
    // input_key and key_sig may be missing, null or cut off the end of a positional array, so two
    // elements are enough where the message speaks of 4. Unknown keys are skipped with all they
    // hold. A repeated sig is refused by the text readers and by content but accepted from a
    // value. With both required members missing, the error names commit.
    const Case cases[] = {
        {"all four", obj("\"commit\":" + Z + ",\"sig\":" + kSig + k), kOk},
        {"key fields missing", obj("\"commit\":" + Z + ",\"sig\":" + kSig), kOk},
        {"key fields null", obj("\"commit\":" + Z + ",\"sig\":" + kSig + ",\"input_key\":null,\"key_sig\":null"), kOk},
        {"an extra key with nested values",
         obj("\"x\":{\"y\":[[],[{}]]},\"commit\":" + Z + ",\"sig\":" + kSig + ",\"z\":[1]"), kOk},
        {"sig repeated", obj("\"commit\":" + Z + ",\"sig\":" + kSig + ",\"sig\":" + kSig), "duplicate field `sig`", kOk,
         "duplicate field `sig`"},
        {"neither commit nor sig", obj("\"input_key\":null"), "missing field `commit`"},
        {"positional of two", "[" + Z + "," + kSig + "]", kOk},
        {"positional of four", "[" + Z + "," + kSig + "," + Z + "," + kSig + "]", kOk},
        {"positional of one", "[" + Z + "]", "invalid length 1, expected struct Input with 4 elements"},
        {"positional of five", "[" + Z + "," + kSig + ",null,null,null]", "trailing characters",
         "invalid length 5, expected fewer elements in array", "invalid length 5, expected 4 elements in sequence"},
        {"a string", "\"input\"", "invalid type: string \"input\", expected struct Input"},
    };
    for (const Case& c : cases) run<ledger::Input>(c);

    // The parsed value keeps the signature that came last.
    crypto::SchnorrSig last;
    // Sets the second signature apart from the all-zero one, so the check below can tell which of
    // the two was kept.
    last.r[0] = 9;
    const std::string text = obj("\"commit\":" + Z + ",\"sig\":" + kSig + ",\"sig\":" + codec::json::to_text(last));
    auto value = codec::json::parse_value(text);
    ASSERT_TRUE(value);
    auto in = codec::json::from_value<ledger::Input>(*value);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->sig, last);

    // The short positional form has to leave the optional members absent, not filled with zeros.
    auto bare = codec::json::from_text<ledger::Input>("[" + Z + "," + kSig + "]");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->input_key);
    EXPECT_FALSE(bare->key_sig);
}

// --- kernels, networks ----------------------------------------------------------------

std::string kernel_members(const std::string& skip = "") {
    // Listed in the order in which the record is written, since a later check compares this text
    // with the output of to_text.
    const std::pair<std::string, std::string> members[] = {
        {"feature", "\"plain\""}, {"fee_darks", "1"}, {"reward_darks", "0"},
        {"lock_height", "2"},     {"excess", Z},      {"excess_sig", kSig},
    };
    std::string out;
    for (const auto& [key, value] : members) {
        // skip is a list of keys, each ended by ";". The semicolon is part of the search, so that
        // "excess;" drops excess but leaves excess_sig in place.
        if (skip.find(key + ";") != std::string::npos) continue;
        // The comma depends on what has been written, not on the index, so the text stays valid
        // when the first members are skipped.
        if (!out.empty()) out += ",";
        out += "\"" + key + "\":" + value;
    }
    return out;
}

TEST(JsonRecords, Kernel) {
    // Left without its closing bracket so that the cases can append more elements or end the
    // array.
    const std::string six = "[\"plain\",1,0,2," + Z + "," + kSig;
    // A null still counts as the first sight of a key, so stealth_excess given as null and then as
    // an array is a duplicate. Unknown keys such as memo may repeat and may hold anything. The
    // largest fee is 2^64 - 1; a negative number is an invalid value, while 1.0 is already the
    // wrong type. A feature may be a string or an object with one key whose content is null; only
    // the content source also takes {} in place of that null.
    const Case cases[] = {
        {"without stealth fields", obj(kernel_members()), kOk},
        {"stealth fields null", obj(kernel_members() + ",\"stealth_excess\":null,\"stealth_sig\":null"), kOk},
        {"stealth repeated after null", obj(kernel_members() + ",\"stealth_excess\":null,\"stealth_excess\":" + Z),
         "duplicate field `stealth_excess`", kOk, "duplicate field `stealth_excess`"},
        {"fee repeated", obj(kernel_members() + ",\"fee_darks\":5"), "duplicate field `fee_darks`", kOk,
         "duplicate field `fee_darks`"},
        {"feature and excess missing", obj(kernel_members("feature;excess;")), "missing field `feature`"},
        {"lock height missing", obj(kernel_members("lock_height;")), "missing field `lock_height`"},
        {"a memo of any kind", obj("\"memo\":[{\"a\":null}]," + kernel_members() + ",\"memo\":\"x\""), kOk},
        {"positional of six", six + "]", kOk},
        {"positional of seven", six + "," + Z + "]", kOk},
        {"positional of five", "[\"plain\",1,0,2," + Z + "]",
         "invalid length 5, expected struct TxKernel with 8 elements"},
        {"positional of nine", six + ",null,null,null]", "trailing characters",
         "invalid length 9, expected fewer elements in array", "invalid length 9, expected 8 elements in sequence"},
        {"the widest fee", obj(kernel_members("fee_darks;") + ",\"fee_darks\":18446744073709551615"), kOk},
        {"a negative fee", obj(kernel_members("fee_darks;") + ",\"fee_darks\":-1"),
         "invalid value: integer `-1`, expected u64"},
        {"a fee with a fraction", obj(kernel_members("fee_darks;") + ",\"fee_darks\":1.0"),
         "invalid type: floating point `1.0`, expected u64"},
        {"feature in capitals", obj(kernel_members("feature;") + ",\"feature\":\"Coinbase\""),
         "unknown variant `Coinbase`, expected `plain` or `coinbase`"},
        {"feature as object", obj(kernel_members("feature;") + ",\"feature\":{\"coinbase\":null}"), kOk},
        {"feature with an empty object", obj(kernel_members("feature;") + ",\"feature\":{\"coinbase\":{}}"),
         "invalid type: map, expected unit", "invalid type: map, expected unit", kOk},
        {"excess as hex", obj(kernel_members("excess;") + ",\"excess\":\"" + std::string(64, 'a') + "\""),
         "invalid type: string \"" + std::string(64, 'a') + "\", expected an array of length 32"},
        {"excess of 33", obj(kernel_members("excess;") + ",\"excess\":" + array_of(33, 1)), "trailing characters",
         "invalid length 33, expected fewer elements in array", "invalid length 33, expected 32 elements in sequence"},
        {"null", "null", "invalid type: null, expected struct TxKernel"},
    };
    for (const Case& c : cases) run<crypto::TxKernel>(c);

    // A fee beyond 64 bits is refused from every source.
    const fixture::Outcomes big =
        read_everywhere<crypto::TxKernel>(obj(kernel_members("fee_darks;") + ",\"fee_darks\":18446744073709551616"));
    for (const std::string& o : {big.text, big.bytes, big.stream, big.value, big.content}) {
        // 2^64 is one more than a u64 can hold, so the number is read as floating point and fails
        // on its type. rfind from position 0 can match only at the start, which makes this a
        // prefix test and leaves the printed form of the number open.
        EXPECT_EQ(o.rfind("invalid type: floating point", 0), 0u) << o;
    }

    // Written back, absent stealth fields end the object as nulls.
    auto k = codec::json::from_text<crypto::TxKernel>(obj(kernel_members()));
    ASSERT_TRUE(k);
    EXPECT_FALSE(k->stealth_excess);
    const std::string text = codec::json::to_text(*k);
    // The reader accepts missing stealth fields, but the writer puts both keys in, so text that is
    // read and written back need not come out the same.
    EXPECT_EQ(text, obj(kernel_members() + ",\"stealth_excess\":null,\"stealth_sig\":null"));
    // The seventh element is stealth_excess. The 3 in its first byte shows that the array landed
    // in that field, while the missing eighth leaves stealth_sig absent.
    auto seven = codec::json::from_text<crypto::TxKernel>(six + "," + array_of(32, 3) + "]");
    ASSERT_TRUE(seven);
    ASSERT_TRUE(seven->stealth_excess);
    EXPECT_EQ((*seven->stealth_excess)[0], 3);
    EXPECT_FALSE(seven->stealth_sig);
}

TEST(JsonRecords, Network) {
    // Names are case sensitive. For a number the text readers say only "expected value", while
    // value and content name the type they found. An empty object after the name passes only from
    // content, as it does for a kernel's feature.
    const Case cases[] = {
        {"mainnet", "\"mainnet\"", kOk},
        {"devnet as object", "{\"devnet\":null}", kOk},
        {"capitalised", "\"Devnet\"", "unknown variant `Devnet`, expected one of `mainnet`, `testnet`, `devnet`"},
        {"a number", "2", "expected value", "invalid type: integer `2`, expected string or map",
         "invalid type: integer `2`, expected string or map"},
        {"an empty object in a peer message", "{\"testnet\":{}}", "invalid type: map, expected unit",
         "invalid type: map, expected unit", kOk},
    };
    for (const Case& c : cases) run<types::NetworkId>(c);
    // Takes the names from fmt, so the JSON name and the printed name of a network cannot drift
    // apart unnoticed.
    for (types::NetworkId n : types::ALL_NETWORKS) {
        const std::string text = codec::json::to_text(n);
        EXPECT_EQ(text, "\"" + std::string(types::fmt(n)) + "\"");
        auto back = codec::json::from_text<types::NetworkId>(text);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, n);
    }
}

// --- outputs ------------------------------------------------------------------------

std::string output_members(const std::string& skip = "") {
    // Follows the written order of the fields, as the positional and write-back checks below rely
    // on it. The skip list works as in kernel_members.
    const std::pair<std::string, std::string> members[] = {
        {"features", "\"plain\""}, {"commit", Z},     {"range_proof", "[1,2]"}, {"ephemeral_pk", Z},
        {"output_pk", Z},          {"view_tag", "7"}, {"payload", "[3]"},       {"sender_sig", kSig},
    };
    std::string out;
    for (const auto& [key, value] : members) {
        if (skip.find(key + ";") != std::string::npos) continue;
        if (!out.empty()) out += ",";
        out += "\"" + key + "\":" + value;
    }
    return out;
}

TEST(JsonRecords, Output) {
    const std::string eight = "[\"plain\"," + Z + ",[1,2]," + Z + "," + Z + ",7,[3]," + kSig + "]";
    // features and view_tag have defaults, but a default stands in for a missing member only: null
    // is refused for both. Defaults also shape the length errors of short arrays, which give the
    // position of the first element that is missing and has no default. With five elements,
    // position 5 is view_tag and is filled in, so the error says 6. With none, position 0 is
    // features and is filled in, so it says 1.
    const Case cases[] = {
        {"all eight", obj(output_members()), kOk},
        {"features and view tag missing", obj(output_members("features;view_tag;")), kOk},
        {"view tag null", obj(output_members("view_tag;") + ",\"view_tag\":null"), "invalid type: null, expected u8"},
        {"features null", obj(output_members("features;") + ",\"features\":null"), "expected value",
         "invalid type: null, expected string or map", "invalid type: null, expected string or map"},
        {"a memo holding an object", obj("\"memo\":{\"a\":{\"b\":[]}}," + output_members()), kOk},
        {"features in capitals", obj(output_members("features;") + ",\"features\":\"Coinbase\""),
         "unknown variant `Coinbase`, expected `plain` or `coinbase`"},
        {"features as object", obj(output_members("features;") + ",\"features\":{\"coinbase\":null}"), kOk},
        {"features with two names",
         obj(output_members("features;") + ",\"features\":{\"plain\":null,\"coinbase\":null}"), "expected value",
         "invalid value: map, expected map with a single key", "invalid value: map, expected map with a single key"},
        {"features with an empty object", obj(output_members("features;") + ",\"features\":{\"coinbase\":{}}"),
         "invalid type: map, expected unit", "invalid type: map, expected unit", kOk},
        {"view tag 256", obj(output_members("view_tag;") + ",\"view_tag\":256"),
         "invalid value: integer `256`, expected u8"},
        {"commit of 31", obj(output_members("commit;") + ",\"commit\":" + array_of(31, 0)),
         "invalid length 31, expected an array of length 32"},
        {"empty proof and payload", obj(output_members("range_proof;payload;") + ",\"range_proof\":[],\"payload\":[]"),
         kOk},
        {"commit repeated", obj(output_members() + ",\"commit\":" + Z), "duplicate field `commit`", kOk,
         "duplicate field `commit`"},
        {"view tag repeated", obj(output_members() + ",\"view_tag\":7"), "duplicate field `view_tag`", kOk,
         "duplicate field `view_tag`"},
        {"sender signature missing", obj(output_members("sender_sig;")), "missing field `sender_sig`"},
        {"positional of eight", eight, kOk},
        {"positional of seven", "[\"plain\"," + Z + ",[1,2]," + Z + "," + Z + ",7,[3]]",
         "invalid length 7, expected struct Output with 8 elements"},
        {"positional of five", "[\"plain\"," + Z + ",[1,2]," + Z + "," + Z + "]",
         "invalid length 6, expected struct Output with 8 elements"},
        {"positional empty", "[]", "invalid length 1, expected struct Output with 8 elements"},
        {"positional of nine", eight.substr(0, eight.size() - 1) + ",0]", "trailing characters",
         "invalid length 9, expected fewer elements in array", "invalid length 9, expected 8 elements in sequence"},
    };
    for (const Case& c : cases) run<crypto::Output>(c);

    // Defaults read as written and are written back.
    auto o = codec::json::from_text<crypto::Output>(obj(output_members("features;view_tag;")));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->features, crypto::OutputFeature::Plain);
    EXPECT_EQ(o->view_tag, 0);
    // The written text has view_tag 0 in the middle, where output_members would put 7. The members
    // from there on are therefore skipped and appended again by hand in the same order.
    EXPECT_EQ(codec::json::to_text(*o), obj(output_members("view_tag;payload;sender_sig;") +
                                            ",\"view_tag\":0,\"payload\":[3],\"sender_sig\":" + kSig));
    auto empty = codec::json::from_text<crypto::Output>(
        obj(output_members("range_proof;payload;") + ",\"range_proof\":[],\"payload\":[]"));
    ASSERT_TRUE(empty);
    // An empty list is a valid proof or payload and is kept as empty.
    EXPECT_TRUE(empty->range_proof.empty());
    EXPECT_TRUE(empty->payload.empty());
}

// --- bodies and transactions -----------------------------------------------------------

TEST(JsonRecords, BlockBody) {
    // The two offsets come last and may be missing or null, so three elements are enough of the
    // five. With inputs and kernels both missing, the error names inputs. An error inside an
    // element comes out unchanged, with no path added: the bad view_tag of a nested output reads
    // just as it does for an output on its own.
    const Case cases[] = {
        {"empty object", "{\"inputs\":[],\"outputs\":[],\"kernels\":[]}", kOk},
        {"empty positional", "[[],[],[]]", kOk},
        {"offsets null", "{\"inputs\":[],\"outputs\":[],\"kernels\":[],\"stealth_offset\":null,\"kernel_offset\":null}",
         kOk},
        {"inputs and kernels missing", "{\"outputs\":[]}", "missing field `inputs`"},
        {"positional of two", "[[],[]]", "invalid length 2, expected struct BlockBody with 5 elements"},
        {"positional of six", "[[],[],[],null,null,null]", "trailing characters",
         "invalid length 6, expected fewer elements in array", "invalid length 6, expected 5 elements in sequence"},
        {"a number among the outputs", "{\"inputs\":[],\"outputs\":[5],\"kernels\":[]}",
         "invalid type: integer `5`, expected struct Output"},
        {"outputs as an object", "{\"inputs\":[],\"outputs\":{},\"kernels\":[]}",
         "invalid type: map, expected a sequence"},
        {"kernels repeated", "{\"inputs\":[],\"outputs\":[],\"kernels\":[],\"kernels\":[]}",
         "duplicate field `kernels`", kOk, "duplicate field `kernels`"},
        {"an error deep inside ends the read",
         "{\"inputs\":[],\"outputs\":[" + obj(output_members("view_tag;") + ",\"view_tag\":-3") + "],\"kernels\":[]}",
         "invalid value: integer `-3`, expected u8"},
        {"a string", "\"body\"", "invalid type: string \"body\", expected struct BlockBody"},
    };
    for (const Case& c : cases) run<ledger::BlockBody>(c);

    auto body = codec::json::from_text<ledger::BlockBody>("[[],[],[]]");
    ASSERT_TRUE(body);
    // The form of the input is not remembered: a body read by position is written with keys, and
    // the absent offsets appear as null.
    EXPECT_EQ(codec::json::to_text(*body),
              "{\"inputs\":[],\"outputs\":[],\"kernels\":[],\"stealth_offset\":null,\"kernel_offset\":null}");
}

TEST(JsonRecords, Transaction) {
    // Open at the end, like the kernel's list of six: the cases close it or append the offsets.
    const std::string four = "[1,[],[],[]";
    // Six elements may follow one another as null and then an array, so an offset can be left out
    // before one that is given. The version is a u32, and 4294967296 is 2^32, the first number
    // beyond it. Whitespace after the record is accepted, but other text is refused by every
    // source.
    const Case cases[] = {
        {"without offsets", "{\"version\":1,\"inputs\":[],\"outputs\":[],\"kernels\":[]}", kOk},
        {"positional of four", four + "]", kOk},
        {"positional of six", four + ",null," + Z + "]", kOk},
        {"positional of three", "[1,[],[]]", "invalid length 3, expected struct Transaction with 6 elements"},
        {"positional of seven", four + ",null,null,null]", "trailing characters",
         "invalid length 7, expected fewer elements in array", "invalid length 7, expected 6 elements in sequence"},
        {"version missing", "{\"inputs\":[],\"outputs\":[],\"kernels\":[]}", "missing field `version`"},
        {"version beyond 32 bits", "{\"version\":4294967296,\"inputs\":[],\"outputs\":[],\"kernels\":[]}",
         "invalid value: integer `4294967296`, expected u32"},
        {"offset repeated",
         "{\"version\":1,\"inputs\":[],\"outputs\":[],\"kernels\":[],\"kernel_offset\":null,\"kernel_offset\":null}",
         "duplicate field `kernel_offset`", kOk, "duplicate field `kernel_offset`"},
        {"followed by whitespace", four + "]  \n", kOk},
        {"followed by more", four + "] x", "trailing characters"},
        {"a boolean", "false", "invalid type: boolean `false`, expected struct Transaction"},
    };
    for (const Case& c : cases) run<ledger::Transaction>(c);

    auto tx =
        codec::json::from_text<ledger::Transaction>("{\"version\":1,\"inputs\":[],\"outputs\":[],\"kernels\":[]}");
    ASSERT_TRUE(tx);
    // Both offsets were missing from the input and are written as null, stealth_offset first.
    EXPECT_EQ(codec::json::to_text(*tx),
              "{\"version\":1,\"inputs\":[],\"outputs\":[],\"kernels\":[],"
              "\"stealth_offset\":null,\"kernel_offset\":null}");
}

// --- the sorted tree and the capped buffer ------------------------------------------------

std::vector<std::string> keys_of(const codec::json::Value& v) {
    // Copies the keys in the order the tree holds them and sorts nothing, so the comparisons below
    // test the order of the tree itself.
    std::vector<std::string> out;
    for (const auto& member : v.members()) out.push_back(member.first);
    return out;
}

TEST(JsonRecords, TreesListKeysSorted) {
    // The checks below look at key names or compare two forms of the same record, so none of them
    // depends on the values drawn here.
    fixture::Rng rng(3);
    using V = std::vector<std::string>;
    const ledger::Input in = fixture::input(rng, true);
    // Differs from the written order, where sig comes before input_key.
    EXPECT_EQ(keys_of(codec::json::to_value(in)), (V{"commit", "input_key", "key_sig", "sig"}));
    EXPECT_EQ(
        keys_of(codec::json::to_value(fixture::output(rng))),
        (V{"commit", "ephemeral_pk", "features", "output_pk", "payload", "range_proof", "sender_sig", "view_tag"}));
    EXPECT_EQ(keys_of(codec::json::to_value(fixture::kernel(rng, false))),
              (V{"excess", "excess_sig", "feature", "fee_darks", "lock_height", "reward_darks", "stealth_excess",
                 "stealth_sig"}));
    EXPECT_EQ(keys_of(codec::json::to_value(fixture::body(rng, 1, 1, 1, false))),
              (V{"inputs", "kernel_offset", "kernels", "outputs", "stealth_offset"}));

    // Printed from the tree, the text is what a sorting JSON library makes of
    // the compact text.
    const ledger::Transaction tx = fixture::transaction(rng, 2, 2, true);
    // nlohmann::json keeps the members of an object sorted by key and dump() adds no spaces, so
    // this is a check by independent code. Arrays keep their order on both sides; only keys move.
    EXPECT_EQ(codec::json::to_text(codec::json::to_value(tx)), nlohmann::json::parse(codec::json::to_text(tx)).dump());

    // Written straight to sorted text, every record is its tree's text: with
    // and without the binding fields, a coinbase output, empty lists.
    const auto same = [](const auto& record) {
        // Compares the direct sorted writer with the longer way through a tree. A new field that
        // is put in the wrong place in the sorted writer shows up here as a difference in the
        // text.
        EXPECT_EQ(codec::json::to_sorted_text(record), codec::json::to_text(codec::json::to_value(record)));
    };
    same(tx);
    same(fixture::transaction(rng, 1, 1, false));
    same(fixture::body(rng, 3, 2, 2, true));
    same(fixture::body(rng, 0, 1, 1, false));
    // A list at the top level, with bodies of different sizes, covers the sorted writer where the
    // outermost value is not an object.
    same(std::vector<ledger::BlockBody>{fixture::body(rng, 1, 2, 1, true), fixture::body(rng, 2, 1, 1, false)});
    same(fixture::output(rng, crypto::OutputFeature::Coinbase));
    same(fixture::kernel(rng, true));
}

TEST(JsonRecords, CappedBufferWriters) {
    fixture::Rng rng(5);
    const crypto::SchnorrSig sig = fixture::sig(rng);
    const std::string text = codec::json::to_text(sig);
    // The cap is exactly the length of the text, which shows that a buffer may be filled to its
    // last byte.
    codec::BoundedBuffer fits(text.size());
    codec::json::Writer<codec::BoundedBuffer> w(fits);
    ASSERT_TRUE(codec::json::write_json(w, sig));
    EXPECT_EQ(fits.view(), text);

    // One byte less has to fail with an error, not with text that is cut short.
    codec::BoundedBuffer small(text.size() - 1);
    codec::json::Writer<codec::BoundedBuffer> w2(small);
    auto r = codec::json::write_json(w2, sig);
    ASSERT_FALSE(r);
    // The message gives a fixed figure. This buffer's own cap is at most 268 bytes, so the text of
    // the error does not tell which cap was hit.
    EXPECT_EQ(r.error().message(), "peer message exceeds 4194304 bytes");

    // A body written member by member through the buffer's field writers.
    const ledger::BlockBody body = fixture::body(rng, 2, 2, 2, true);
    codec::BoundedBuffer buf(codec::BoundedBuffer::kPlainCap);
    // The 5 matches the five fields written below. The object state that comes back is passed to
    // each field writer and then to the end call, so it has to be checked before it is first used.
    auto o = buf.write_json_object_begin(5);
    ASSERT_TRUE(o);
    // The fields must go in the order that to_text uses, since the two texts are compared as a
    // whole at the end.
    ASSERT_TRUE(buf.write_json_field_inputs(*o, body.inputs));
    ASSERT_TRUE(buf.write_json_field_outputs(*o, body.outputs));
    ASSERT_TRUE(buf.write_json_field_kernels(*o, body.kernels));
    // Unlike the three list writers, this one takes the key as an argument and so serves both
    // offsets.
    ASSERT_TRUE(buf.write_json_field_optional_hash(*o, "stealth_offset", body.stealth_offset));
    ASSERT_TRUE(buf.write_json_field_optional_hash(*o, "kernel_offset", body.kernel_offset));
    ASSERT_TRUE(buf.write_json_object_end(*o));
    EXPECT_EQ(buf.view(), codec::json::to_text(body));
}

TEST(JsonRecords, HashAndCommitmentMembers) {
    // As members of a file line: "," unless first, the key, ":" and the array.
    types::Hash256 h;
    // The hash is filled with 1 and the commitment with 2, so a mix-up of the two would show in
    // the line.
    h.bytes.fill(1);
    crypto::Commitment c;
    c.bytes.fill(2);
    std::string line;
    // The sink writes into line, so line has to outlive both it and the writer.
    codec::StringSink sink(line);
    codec::json::Writer<codec::StringSink> w(sink);
    ASSERT_TRUE(w.begin_object());
    // A key must be followed by its value before the next key. The test adds no punctuation of its
    // own: the comma before kernel_sum comes from the writer.
    ASSERT_TRUE(w.key("hash"));
    ASSERT_TRUE(codec::json::write_json(w, h));
    ASSERT_TRUE(w.key("kernel_sum"));
    ASSERT_TRUE(codec::json::write_json(w, c));
    ASSERT_TRUE(w.end_object());
    EXPECT_EQ(line, "{\"hash\":" + array_of(32, 1) + ",\"kernel_sum\":" + array_of(32, 2) + "}");

    auto back = codec::json::from_text<types::Hash256>(array_of(32, 1));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, h);
    // Only the array form is read. The strings made by fmt() and to_hex() are refused, so the
    // printed form of a hash cannot be used as its JSON form.
    EXPECT_FALSE(codec::json::from_text<types::Hash256>("\"" + h.fmt() + "\""));
    EXPECT_FALSE(codec::json::from_text<crypto::Commitment>("\"" + c.to_hex() + "\""));
}

}  // namespace
