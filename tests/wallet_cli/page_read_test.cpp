// A get_blocks reply read straight from its text must come out exactly as
// the reply's value tree read as a block list: the same blocks, or the same
// refusal word for word, whatever a node sends.
#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/json/read.h"
#include "codec/json/writer.h"
#include "codec/records/body.h"
#include "consensus/block_json.h"
#include "crypto/stealth.h"
#include "wallet_cli/wallet_cli.h"

namespace wallet_cli {
namespace {

// What the sync did with a reply before it read pages from the text.
types::Result<std::vector<consensus::Block>, CliError> through_tree(std::string_view line) {
    // A refusal from interpret_reply is passed on untouched, while a failure to read the blocks
    // goes through printable before it becomes a CliError. The test compares messages as whole
    // strings, so read_blocks_reply has to give both kinds of failure the same wording.
    auto result = interpret_reply(line);
    if (!result) return types::fail(std::move(result).error());
    auto blocks = codec::json::from_value<std::vector<consensus::Block>>(*result);
    if (!blocks) return types::fail(CliError::of(printable(blocks.error().message())));
    return std::move(blocks).value();
}

// Gives two blocks at heights 7 and 8 with one output each, of 5000 and 5001. The differing values
// let a comparison notice blocks that were swapped or read twice.
std::vector<consensus::Block> two_blocks() {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(3);
    const crypto::Address to = crypto::WalletKeys::from_seed(seed).address();
    std::vector<consensus::Block> blocks(2);
    for (std::size_t h = 0; h < blocks.size(); ++h) {
        // The first height must stay a single digit: the fraction case below cuts exactly one
        // character after the nine characters of "height": and puts 7.0 in its place.
        blocks[h].header.height = 7 + h;
        blocks[h].header.timestamp_unix = 1'700'000'000 + h;
        auto built = crypto::stealth::create_output(to, 5'000 + h, "page", types::domain(types::NetworkId::Devnet));
        if (!built) throw std::runtime_error("output");
        blocks[h].body.outputs.push_back(built->output);
    }
    return blocks;
}

// For example, nested(3) is [[[]]]. The brackets balance at any depth, so when such a value is
// refused the cause is its depth and not its syntax.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(BlocksReply, ReadsAsTheTreeDoes) {
    const std::vector<consensus::Block> blocks = two_blocks();
    const std::string page = codec::json::to_text(blocks);
    // Holds just the first block, so in the case with two results a reader that kept the first one
    // would return two blocks instead of one.
    const std::string one = codec::json::to_text(std::vector<consensus::Block>(blocks.begin(), blocks.begin() + 1));
    // The first block's text with a member inserted after its opening brace.
    const auto first_with = [&](const std::string& member) {
        std::string text = page;
        // The first opening brace in the page belongs to the first block itself, since the page is
        // a list of blocks. The comma added after the member relies on that object having members
        // of its own.
        text.insert(text.find('{') + 1, member + ",");
        return text;
    };
    // The number 5 comes before the real header, so a reader that kept the first of two equal keys
    // would refuse the block, and one that keeps the last accepts it.
    const std::string with_repeat = first_with(R"("header":5)");

    struct Case {
        const char* name;
        std::string line;
        bool ok;
    };
    const Case cases[] = {
        {"as the node writes it", R"({"result":)" + page + R"(,"error":null,"id":2})" + "\n", true},
        {"keys in another order", R"({"id":1,"error":null,"result":)" + page + "}", true},
        {"white space around", "  \t{ \"result\" : " + page + " , \"id\" : 1 }\r\n", true},
        {"an empty page", R"({"result":[],"error":null,"id":1})", true},
        {"the node's refusal", R"({"result":null,"error":"busy","id":1})", false},
        {"a refusal after the result", R"({"result":)" + page + R"(,"error":"busy"})", false},
        {"an error that is no text", R"({"result":)" + page + R"(,"error":5})", true},
        {"the error given twice", R"({"error":"busy","result":)" + page + R"(,"error":null})", true},
        {"no result", R"({"error":null,"id":1})", false},
        {"the result twice: the last counts", R"({"result":)" + page + R"(,"result":)" + one + "}", true},
        {"a block member twice: the last counts", R"({"result":)" + with_repeat + "}", true},
        {"an unknown member nested shallowly", R"({"result":)" + first_with(R"("extra":[[1],{"a":[]}])") + "}", true},
        {"an unknown member nested past the limit", R"({"result":)" + first_with(R"("extra":)" + nested(200)) + "}",
         false},
        {"an id nested past the limit", R"({"id":)" + nested(200) + R"(,"result":)" + page + "}", false},
        {"an id nested within the limit", R"({"id":)" + nested(20) + R"(,"result":)" + page + "}", true},
        {"a reply that is a list", "[" + page + "]", false},
        {"a reply that is null", "null", false},
        {"text after the reply", R"({"result":)" + page + "} x", false},
        {"a cut reply", R"({"result":)" + page.substr(0, page.size() / 2), false},
        {"a result that is no list", R"({"result":{}})", false},
        {"a block without its header", R"({"result":[{"body":{}}]})", false},
        {"a height that is a fraction",
         R"({"result":)" + page.substr(0, page.find("\"height\":") + 9) + "7.0" +
             page.substr(page.find("\"height\":") + 10) + "}",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto expected = through_tree(c.line);
        const auto got = read_blocks_reply(c.line);
        // The tree's outcome is checked against the table first. Without that, a case that both
        // readers refuse for some unrelated reason would pass as agreement.
        ASSERT_EQ(expected.has_value(), c.ok) << (expected ? "" : expected.error().message);
        ASSERT_EQ(got.has_value(), expected.has_value()) << (got ? "" : got.error().message);
        if (expected) {
            EXPECT_EQ(*got, *expected);
        } else {
            EXPECT_EQ(got.error().message, expected.error().message);
        }
    }
}

}  // namespace
}  // namespace wallet_cli
