// A get_blocks reply read straight from its text into blocks. Building the
// reply's value tree first and reading the blocks out of it cost the sync
// about as much as scanning them; a reply as the node writes it is read in
// one pass instead. Whatever that pass does not take exactly as the tree
// would (a node error, a repeated key, a skipped value that nests, any
// fault) goes the tree's way, so every reply gets the tree's answer, word
// for word.
#include <utility>

#include "codec/json/read.h"
#include "codec/records/body.h"
#include "consensus/block_json.h"
#include "types/utf8.h"
#include "wallet_cli/wallet_cli.h"

namespace wallet_cli {

namespace {

using codec::json::Error;
using codec::json::MemoryInput;
using codec::json::MemoryReader;

// The text reader, noting when it skips a value that holds others: a skip
// walks any depth, where the tree refuses nesting past its limit.
class PageTextReader : public MemoryReader {
public:
    explicit PageTextReader(std::string_view text) : MemoryReader(MemoryInput(text)) {}

    types::Result<void, Error> skip_value() {
        const std::uint8_t* p = input().cursor();
        const std::uint8_t* const end = input().limit();
        while (p != end && (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r')) ++p;
        if (p != end && (*p == '{' || *p == '[')) nested_skip = true;
        return MemoryReader::skip_value();
    }

    bool nested_skip = false;
};

// The blocks of a reply whose "result" is read straight from the text, or
// none when the reply is not of the plain form.
std::optional<std::vector<consensus::Block>> read_plain(std::string_view text) {
    PageTextReader r(text);
    const auto form = r.begin_struct("a reply");
    if (!form || *form != codec::json::Form::object) return std::nullopt;
    std::optional<std::vector<consensus::Block>> blocks;
    bool error_seen = false;
    for (;;) {
        auto next = r.next_key();
        if (!next) return std::nullopt;
        const std::optional<std::string_view>& key = *next;
        if (!key.has_value()) break;
        const std::string_view name = *key;
        if (name == "result") {
            if (blocks) return std::nullopt;
            auto read = codec::json::read_one<std::vector<consensus::Block>>(r);
            if (!read) return std::nullopt;
            blocks = std::move(read).value();
        } else if (name == "error") {
            auto null = r.take_null();
            if (error_seen || !null || !*null) return std::nullopt;
            error_seen = true;
        } else if (!r.skip_value()) {
            return std::nullopt;
        }
        if (r.nested_skip) return std::nullopt;
    }
    if (!r.finish() || r.nested_skip) return std::nullopt;
    return blocks;
}

}  // namespace

types::Result<std::vector<consensus::Block>, CliError> read_blocks_reply(std::string_view line) {
    const std::string_view text = types::trim_white_space(line);
    if (auto plain = read_plain(text)) return std::move(*plain);
    auto result = interpret_reply(line);
    if (!result) return types::fail(std::move(result).error());
    auto blocks = codec::json::from_value<std::vector<consensus::Block>>(*result);
    if (!blocks) return types::fail(CliError::of(printable(blocks.error().message())));
    return std::move(blocks).value();
}

}  // namespace wallet_cli
