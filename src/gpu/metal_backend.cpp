/*
 * Reports no device, and cuts a wanted batch of lanes to what one buffer holds.
 */
#include "gpu/metal_backend.h"

#include <algorithm>

namespace gpu::metal_backend {

std::optional<Device> default_device() { return std::nullopt; }

std::size_t batch_for_device(std::size_t wanted, std::uint64_t max_buffer_length, std::uint32_t blocks) noexcept {
    const std::uint64_t lane_bytes = std::uint64_t{blocks} * 1024;
    // A zero block count would divide by zero, so wanted passes through.
    const std::uint64_t fits = lane_bytes == 0 ? wanted : max_buffer_length / lane_bytes;
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(wanted, fits)));
}

}  // namespace gpu::metal_backend
