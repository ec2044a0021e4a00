// `export-checkpoint-snapshot`: the authenticated state of a mainnet
// archive at the pinned checkpoint, as a snapshot file for fresh nodes.
#include <filesystem>
#include <system_error>

#include "daemon/daemon.h"
#include "storage/chain_store.h"
#include "storage/checkpoint/export.h"

namespace corvantisd {

// Works in three stages that stop at the first failure: an existing target is refused, the
// snapshot is built in memory from the loaded chain, and then it is written to `out`. The summary
// lines come after the write has succeeded, so a failed export shows the "exporting" line and
// nothing more on standard output. A missing `pin` is passed on as it is, and the build step
// answers for it.
std::optional<Failure> export_checkpoint(const std::filesystem::path& datadir, types::NetworkId network,
                                         const std::filesystem::path& out,
                                         const std::optional<consensus::Checkpoint>& pin,
                                         const storage::StoreOptions& options) {
    print_line(report_line("exporting", out.string()));
    std::error_code ec;
    if (std::filesystem::exists(out, ec)) return Failure{"refusing to overwrite " + out.string(), {}};
    // The chain is a local of this lambda, so it is destroyed when the lambda returns and is not
    // held in memory beside the snapshot during the write.
    auto summary = [&]() -> std::variant<storage::checkpoint::CheckpointSnapshot, Failure> {
        auto chain = storage::ChainStore::load_or_new(datadir, network, options);
        if (!chain) return Failure{chain.error().message(), {}};
        auto built = storage::checkpoint::checkpoint_snapshot_from_chain(*chain, pin);
        if (!built) return Failure{built.error().message(), {}};
        return std::move(built).value();
    }();
    if (auto* failure = std::get_if<Failure>(&summary)) return *failure;
    // This refers into `summary`, which must stay alive and unchanged until the last report line.
    const auto& snapshot = std::get<storage::checkpoint::CheckpointSnapshot>(summary);
    if (auto written = storage::checkpoint::export_checkpoint_snapshot(out, snapshot); !written) {
        return Failure{written.error().message(), {}};
    }
    print_line(report_line("checkpoint", std::to_string(snapshot.checkpoint_height)));
    print_line(report_line("headers", std::to_string(snapshot.headers.size())));
    print_line(report_line("utxos", std::to_string(snapshot.utxos.size())));
    print_line(report_line("recent_bodies", std::to_string(snapshot.recent_bodies.size())));
    print_line(report_line("network", storage::network_title(snapshot.network)));
    print_line(report_line("verify", "anchored to compiled checkpoint"));
    return std::nullopt;
}

}  // namespace corvantisd
