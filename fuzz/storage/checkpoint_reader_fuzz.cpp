// The snapshot file reader on hostile bytes, in both forms.
//
// The first input byte is a control byte: its low bits choose how the source
// splits its deliveries (the reader must not care), and its top bit puts the
// version-3 magic in front of the rest, so that mutations reach the binary
// decoder without having to find the magic first. Whatever it is given, the
// reader must return, with a snapshot or an error, and never read past the
// end of its input; a version-3 snapshot it returns must hold what it
// promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "codec/io/memory.h"
#include "storage/checkpoint/compact_wire_v3.h"

namespace v3 = storage::checkpoint::compact_wire_v3;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t control = data[0];
    std::vector<std::uint8_t> file;
    const bool binary = (control & 0x80) != 0;
    if (binary) file.assign(v3::MAGIC.begin(), v3::MAGIC.end());
    file.insert(file.end(), data + 1, data + size);

    const std::size_t chunk = (control & 0x0f) == 0 ? 4096 : (control & 0x0f);
    codec::MemorySource source(std::span<const std::uint8_t>(file), chunk);
    auto snapshot = v3::read(source);
    if (source.consumed() > file.size()) std::abort();
    if (!snapshot || !binary) return 0;

    // Every bit of a version-3 file was read, and its UTXOs are outputs of
    // their creation bodies.
    if (source.consumed() != file.size()) std::abort();
    if (snapshot->v != 2 || snapshot->headers.size() != snapshot->checkpoint_height + 1) std::abort();
    for (const auto& u : snapshot->utxos) {
        if (u.height > snapshot->checkpoint_height || u.commit.size() != 64 || u.output_pk.size() != 64) std::abort();
        bool found = false;
        for (const auto& b : snapshot->recent_bodies) {
            if (b.height != u.height) continue;
            for (const auto& o : b.body.outputs) found = found || o == u.output;
        }
        if (!found) std::abort();
    }
    return 0;
}
