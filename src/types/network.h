// The three networks. The index selects the entry of every per-network table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string_view>

namespace types {

enum class NetworkId : std::uint8_t { Mainnet = 0, Testnet = 1, Devnet = 2 };

inline constexpr NetworkId ALL_NETWORKS[] = {NetworkId::Mainnet, NetworkId::Testnet, NetworkId::Devnet};

constexpr std::size_t index(NetworkId n) noexcept { return static_cast<std::size_t>(n); }
// "mainnet", "testnet" or "devnet".
std::string_view fmt(NetworkId n) noexcept;
// The string that binds range proofs to one network: "corvantis:mainnet:v8", ...
std::string_view domain(NetworkId n) noexcept;
// The network named by its lower-case text form.
std::optional<NetworkId> parse_network(std::string_view text) noexcept;

// The bare lower-case name, whatever width or fill the stream requests.
std::ostream& operator<<(std::ostream& os, NetworkId n);

}  // namespace types
