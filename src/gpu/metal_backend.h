// The Metal side of the GPU hasher. This build has no Metal framework, so the
// system default device is always absent and a Metal hasher is never built;
// the device-independent rules of the Metal path (lane length, batch fitting,
// kernel parameter block) live here so that they stay one definition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace gpu::metal_backend {

// What the hasher needs to know of a device.
struct Device {
    std::string name;
    std::uint64_t max_buffer_length = 0;
};

// The system default Metal device: none on a platform without Metal.
std::optional<Device> default_device();

// Parameters of one dispatch of the lane-filling kernel, passed by value.
struct FillParams {
    std::uint32_t m = 0;       // blocks in the lane
    std::uint32_t seg = 0;     // m / 4, the segment length
    std::uint32_t nonces = 0;  // threadgroups, one lane each
    std::uint32_t pad = 0;
};
static_assert(sizeof(FillParams) == 16);

// Argon2's lane length with one lane: the memory in KiB rounded down to a
// multiple of 4 blocks.
constexpr std::uint32_t lane_blocks(std::uint32_t m_kib) noexcept { return m_kib & ~std::uint32_t{3}; }

// The wanted batch cut down to what one buffer of the device can hold (one
// lane of `blocks` 1 KiB blocks per nonce), never below 1.
std::size_t batch_for_device(std::size_t wanted, std::uint64_t max_buffer_length, std::uint32_t blocks) noexcept;

}  // namespace gpu::metal_backend
