#include "daemon/daemon.h"

namespace corvantisd {

std::optional<Failure> export_checkpoint(const std::filesystem::path&, types::NetworkId,
                                         const std::filesystem::path& out, const std::optional<consensus::Checkpoint>&,
                                         const storage::StoreOptions&) {
    print_line(report_line("exporting", out.string()));
    return Failure{"this subcommand is not built yet", {}};
}

}  // namespace corvantisd
