// The compact "hex:" form of byte arrays in peer messages.
//
// A sender may write a byte array as one JSON string "hex:" followed by two
// hexadecimal digits per byte. Before a message is parsed, every such string
// is turned back into the array of integers that the record readers expect,
// so no reader ever sees the compact form. Expansion stops at a fixed output
// size, keeping a small hostile message from growing into a large one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "types/result.h"

namespace codec {

enum class CompactHexError {
    bad_array,     // "bad compact byte array": odd digit count or a non-digit
    unterminated,  // "unterminated string in peer message"
    too_large,     // "compact peer message expands beyond its budget"
};

std::string_view message(CompactHexError e) noexcept;

// The instructions the compact codec runs on. Every kernel gives the same
// bytes and the same refusals for every text: `portable` runs anywhere,
// `avx512` needs AVX-512 (F, BW, VBMI, VBMI2), which is checked at run
// time; asking for a kernel the processor lacks gets the portable one.
enum class CompactKernel { portable, avx512 };

bool kernel_available(CompactKernel kernel) noexcept;
// The fastest kernel this processor runs.
CompactKernel best_compact_kernel() noexcept;

// The most an expanded message may hold.
inline constexpr std::size_t kCompactExpansionLimit = 8'388'672;

// `text` with each JSON string that begins with "hex:" replaced by a JSON
// array of the byte values of its digit pairs (either case), in decimal,
// separated by commas: "hex:00ff" becomes [0,255], "hex:" becomes [].
// Everything else is copied unchanged. Fails when the result would pass
// `limit` bytes.
types::Result<std::string, CompactHexError> expand_compact_hex(std::string_view text,
                                                               std::size_t limit = kCompactExpansionLimit,
                                                               CompactKernel kernel = best_compact_kernel());

}  // namespace codec
