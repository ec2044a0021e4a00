// Small Argon2id costs, tag lengths and inputs taken from the fuzz input,
// through every block fill the processor has: each must give libargon2's
// tag.
#include <argon2.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crypto/argon2/argon2.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    const std::uint32_t lanes = 1 + data[0] % 4;
    const std::uint32_t passes = 1 + data[1] % 3;
    // Argon2 needs at least 8 blocks per lane, hence the base. With 3 lanes and a byte of 250 this
    // gives 24 + 50 = 74, which Argon2 rounds down to 72, a multiple of 4 * lanes.
    const std::uint32_t m_cost = 8 * lanes + data[2] % 200;
    const std::size_t tag_len = 4 + data[3] % 125;
    const std::size_t salt_len = 8 + data[4] % 32;  // libargon2 refuses shorter salts
    data += 5;
    size -= 5;
    // The salt comes off the front and the password is whatever remains, possibly nothing.
    if (size < salt_len) return 0;
    const std::vector<std::uint8_t> salt(data, data + salt_len);
    const std::vector<std::uint8_t> password(data + salt_len, data + size);

    std::vector<std::uint8_t> want(tag_len);
    argon2_context ctx{};
    ctx.out = want.data();
    ctx.outlen = static_cast<std::uint32_t>(tag_len);
    // The context's pointers are not const, so libargon2 gets copies and the originals stay as the
    // input for the hashes below.
    std::vector<std::uint8_t> pwd_copy = password, salt_copy = salt;
    ctx.pwd = pwd_copy.data();
    ctx.pwdlen = static_cast<std::uint32_t>(pwd_copy.size());
    ctx.salt = salt_copy.data();
    ctx.saltlen = static_cast<std::uint32_t>(salt_copy.size());
    ctx.t_cost = passes;
    ctx.m_cost = m_cost;
    ctx.lanes = lanes;
    // Threads affect only how the work is scheduled; the lanes are what change the tag.
    ctx.threads = 1;
    ctx.version = ARGON2_VERSION_13;
    if (argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) std::abort();

    const crypto::argon2::Costs costs{m_cost, passes, lanes};
    // One buffer serves every fill, so later runs start on the blocks an earlier one left, and
    // their tags must not depend on them.
    std::vector<crypto::argon2::Block> memory(crypto::argon2::memory_blocks(costs));
    for (crypto::argon2::Fill fill : crypto::argon2::ALL_FILLS) {
        if (!crypto::argon2::supported(fill)) continue;
        std::vector<std::uint8_t> tag(tag_len);
        crypto::argon2::hash(costs, password, salt, memory.data(), tag, fill);
        if (tag != want) std::abort();
    }
    return 0;
}
