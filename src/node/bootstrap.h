// Fast start from a release chain archive: the release description, its
// checks, a resumable and checksummed download, and the swap of the
// re-verified archive chain into a running node (NodeHandle::
// adopt_chain_archive).
//
// Only the block file is ever taken from a download. The archive directory
// is emptied of everything else before the archive is loaded, so no
// "install-id" or "chain-meta.json" can make the loader trust what it has
// not verified: every block is replayed, proof of work included.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "node/adopt.h"
#include "node/https.h"
#include "types/result.h"

namespace node::bootstrap {

inline constexpr std::size_t kMaxDescriptionBytes = 65'536;
inline constexpr std::uint64_t kMinArchiveBytes = 1'024;
inline constexpr std::uint64_t kMaxArchiveBytes = 68'719'476'736;
inline constexpr std::size_t kChunk = 1'048'576;
inline constexpr const char* kPartFile = "blocks.bin.part";
inline constexpr const char* kDoneFile = "blocks.bin";
inline constexpr const char* kDescriptionUrl = "https://www.corvantis.example/chain/bootstrap.json";
inline constexpr const char* kReleaseBaseUrl =
    "https://releases.corvantis.example/corvantis/releases/download/chain-bootstrap/";
inline constexpr const char* kLockdownRefusal =
    "this node keeps its traffic behind a proxy, and the chain archive is a direct download — it is not fetched in "
    "this mode";

using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

struct Manifest {
    std::string network;
    std::uint64_t height = 0;
    std::string tip;
    std::string genesis;
    std::string archive;
    std::uint64_t archive_bytes = 0;
    std::string blocks_bin_sha256;
    std::optional<CheckpointAsset> checkpoint;

    // The text of a description; a malformed checkpoint descriptor is
    // dropped with a warning through `warn`.
    static types::Result<Manifest, std::string> parse(std::string_view text,
                                                      const std::function<void(std::string)>& warn = {});
    static types::Result<Manifest, std::string> fetch_from(const std::string& url, const https::Options& http,
                                                           const std::function<void(std::string)>& warn = {});
    types::Result<void, std::string> check(std::string_view genesis_hex) const;
    types::Result<std::string, std::string> archive_url(std::string_view genesis_hex,
                                                        const std::string& base = kReleaseBaseUrl) const;
    // None: no checkpoint route (also for a checkpoint at any height but
    // `at_height`). Otherwise the snapshot's URL and the request that states
    // its size and digest.
    types::Result<std::optional<std::pair<std::string, Manifest>>, std::string> checkpoint_request(
        const std::function<const char*(const char*)>& getenv_fn, const std::string& base = kReleaseBaseUrl,
        std::uint64_t at_height = kCheckpointHeight) const;
};

// The client settings of the downloads: 15 s to connect, 45 s per read,
// no overall deadline.
https::Options agent();

// Downloads `url` into dir/"blocks.bin" (resuming dir/"blocks.bin.part"),
// checked against the request's size and SHA-256.
types::Result<std::filesystem::path, std::string> download_from(const std::string& url, const Manifest& request,
                                                                const std::filesystem::path& dir,
                                                                const std::atomic<bool>& cancel,
                                                                const Progress& progress, const https::Options& http);
types::Result<bool, std::string> file_matches(const std::filesystem::path& path, const Manifest& request,
                                              const std::atomic<bool>& cancel);
void discard(const std::filesystem::path& dir);

}  // namespace node::bootstrap
