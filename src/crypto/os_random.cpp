/*
 * Loops over getrandom until the kernel has filled the whole span; a hard error wipes what was
 * already written.
 */
#include "crypto/os_random.h"

#include <cerrno>
#include <cstddef>

#include <sys/random.h>

#include "crypto/secret.h"

namespace crypto {

bool os_random(std::span<std::uint8_t> out) noexcept {
    std::size_t filled = 0;
    // An empty span skips the loop and succeeds without a system call.
    while (filled < out.size()) {
        const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            wipe(out.data(), out.size());
            return false;
        }
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace crypto
