// What a reader is asked to find: integer widths, unit enumerations and
// records, with the words the error messages use for each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace codec::json {

struct UintWidth {
    std::string_view name;  // "u8", "u32", "u64", as the messages say
    std::uint64_t max;
};

inline constexpr UintWidth U8{"u8", 0xff};
inline constexpr UintWidth U16{"u16", 0xffff};
inline constexpr UintWidth U32{"u32", 0xffff'ffff};
inline constexpr UintWidth U64{"u64", 0xffff'ffff'ffff'ffff};

// A unit enumeration read by its variant names.
struct EnumDesc {
    std::span<const std::string_view> names;  // by variant index
};

enum class MemberRule : std::uint8_t {
    required,  // missing is an error in both forms
    optional,  // missing keeps the value the record was initialised with
    // Missing from an object keeps the initial value (an absent optional);
    // a positional record must still give it, null allowed.
    absent_in_object,
};

// What a record does with a key it does not know.
enum class UnknownKeys : std::uint8_t {
    skip,    // skipped with its value
    refuse,  // "unknown field", naming the record's members
};

// A record read in its object or positional form.
struct StructDesc {
    std::string_view name;        // "struct Input"
    std::string_view positional;  // "struct Input with 4 elements"
    std::span<const std::string_view> keys;  // declaration order
    std::span<const MemberRule> rules;       // same length as keys
};

// What a container is opened as.
enum class Form : std::uint8_t { object, array };

// Fixed message texts, shared by every source.
namespace msg {

// "`plain` or `coinbase`", "one of `mainnet`, `testnet`, `devnet`".
std::string expected_variants(std::span<const std::string_view> names);
std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string unknown_variant(std::string_view found, std::span<const std::string_view> names);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown field `k`, expected one of `a`, `b`, ..."
std::string unknown_field(std::string_view key, std::span<const std::string_view> keys);

// Descriptions of a value found where another was expected.
std::string describe_unsigned(std::uint64_t v);
std::string describe_signed(std::int64_t v);
std::string describe_float(double v);
std::string describe_bool(bool v);
std::string describe_string(std::string_view s);

inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kExpectedValue = "expected value";

}  // namespace msg
}  // namespace codec::json
