#include "storage/snapshot_manifest.h"

#include <array>

#include "codec/json/input.h"
#include "codec/json/shapes.h"
#include "codec/json/text_reader.h"
#include "codec/try.h"
#include "storage/datadir.h"

namespace storage {

namespace {

using ::codec::json::Error;
using ::codec::json::Form;
using ::codec::json::MemoryInput;
using ::codec::json::TextReader;

constexpr std::size_t kMembers = 6;
constexpr std::size_t kRequired = 5;
constexpr std::array<std::string_view, kMembers> kKeys = {"v", "network", "genesis", "tip", "blocks", "format"};
constexpr std::array<std::string_view, 3> kNetworkNames = {"mainnet", "testnet", "devnet"};

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0x0F]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

template <class Reader>
types::Result<void, Error> read_member(Reader& r, std::size_t index, SnapshotManifest& m) {
    using ::codec::json::U32;
    using ::codec::json::U64;
    switch (index) {
        case 0: {
            CODEC_ASSIGN(const std::uint64_t v, r.read_uint(U32));
            m.v = static_cast<std::uint32_t>(v);
            return {};
        }
        case 1: {
            const ::codec::json::EnumDesc desc{kNetworkNames};
            CODEC_ASSIGN(const std::size_t v, r.read_variant(desc));
            m.network = static_cast<types::NetworkId>(v);
            return {};
        }
        case 2: {
            CODEC_ASSIGN(m.genesis, r.read_string());
            return {};
        }
        case 3: {
            CODEC_ASSIGN(m.tip, r.read_string());
            return {};
        }
        case 4: {
            CODEC_ASSIGN(m.blocks, r.read_uint(U64));
            return {};
        }
        default: {
            CODEC_ASSIGN(m.format, r.read_string());
            return {};
        }
    }
}

template <class Reader>
types::Result<SnapshotManifest, Error> read_record(Reader& r) {
    static constexpr std::string_view kPositional = "struct SnapshotManifest with 6 elements";
    SnapshotManifest m;
    CODEC_ASSIGN(const Form form, r.begin_struct("struct SnapshotManifest"));
    if (form == Form::array) {
        std::size_t count = 0;
        for (; count < kMembers; ++count) {
            CODEC_ASSIGN(const bool more, r.next_element());
            if (!more) break;
            CV_TRY(read_member(r, count, m));
        }
        if (count < kRequired) return types::fail(r.error(::codec::json::msg::invalid_length(count, kPositional)));
        if (count == kMembers) CV_TRY(r.end_positional(kMembers));
        CV_TRY(r.finish());
        return m;
    }
    std::array<bool, kMembers> seen{};
    for (;;) {
        CODEC_ASSIGN(const std::optional<std::string_view> key, r.next_key());
        if (!key) break;
        std::size_t index = kMembers;
        for (std::size_t i = 0; i < kMembers; ++i) {
            if (kKeys[i] == *key) {
                index = i;
                break;
            }
        }
        if (index == kMembers) {
            CV_TRY(r.skip_value());
            continue;
        }
        if (seen[index]) return types::fail(r.error(::codec::json::msg::duplicate_field(kKeys[index])));
        seen[index] = true;
        CV_TRY(read_member(r, index, m));
    }
    for (std::size_t i = 0; i < kRequired; ++i) {
        if (!seen[i]) return types::fail(r.error(::codec::json::msg::missing_field(kKeys[i])));
    }
    CV_TRY(r.finish());
    return m;
}

}  // namespace

std::string_view json_format_name(bool binary) noexcept { return binary ? "binary" : "json"; }

std::string SnapshotManifest::serialize() const {
    std::string out = "{\n  \"v\": " + std::to_string(v) + ",\n  \"network\": ";
    append_json_string(out, network_dir_name(network));
    out += ",\n  \"genesis\": ";
    append_json_string(out, genesis);
    out += ",\n  \"tip\": ";
    append_json_string(out, tip);
    out += ",\n  \"blocks\": " + std::to_string(blocks) + ",\n  \"format\": ";
    append_json_string(out, format);
    out += "\n}";
    return out;
}

types::Result<SnapshotManifest, Error> SnapshotManifest::deserialize(std::string_view text) {
    TextReader<MemoryInput> r{MemoryInput(text)};
    return read_record(r);
}

}  // namespace storage
