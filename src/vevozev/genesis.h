// The genesis hash this build expects, computed by the same consensus code a
// node runs. The toolkit never trusts a hash typed in or found on disk; it
// compares against this.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "types/network.h"
#include "types/result.h"
#include "vevozev/error.h"

namespace vevozev {

// 64 lower-case hexadecimal characters.
types::Result<std::string, Error> pinned_genesis(types::NetworkId network);

// `genesis`: the hash and a newline, or {"genesis":"…","network":"…"} and a
// newline with `json`. Exit status 0.
types::Result<std::uint8_t, Error> run_genesis(types::NetworkId network, bool json, std::ostream& out);

}  // namespace vevozev
