// The submission of a transaction this wallet did not build: the offline
// wallet recorded the payment when it signed, so nothing here reads or
// changes the session.
#include <string>

#include "core/wallet_state/wallet_state.h"
#include "node/admission.h"
#include "node/poison_mutex.h"
#include "node/state.h"

namespace core {

namespace {

std::string refused(std::string_view reason) { return "The node refused this transaction: " + std::string(reason); }

}  // namespace

types::Result<std::string, std::string> WalletState::broadcast_foreign(node::NodeState& node,
                                                                       const ledger::Transaction& tx) {
    node::runtime::Admission admitted = node::runtime::admit_tx(node, tx);
    switch (admitted.kind) {
        case node::runtime::Admission::Kind::Rejected: return types::fail(refused(admitted.text));
        // Sent before (by an earlier try or a peer): it is in the pool already.
        case node::runtime::Admission::Kind::AlreadyPooled: return tx.txid().fmt();
        case node::runtime::Admission::Kind::Checked: break;
    }
    node::WriterStarts sends;
    types::Result<std::string, std::string> id = types::fail(std::string());
    {
        node::PoisonLock lock(node.mu);
        if (lock.poisoned()) return types::fail(std::string(node::runtime::kStatePoisoned));
        if (auto checked = node::runtime::finish_admission(node.inner, tx, admitted.checked); !checked)
            return types::fail(refused(checked.error()));
        id = node::runtime::submit_checked_tx(node, tx, sends);
    }
    node::start_writers(sends);
    if (!id) return types::fail(refused(id.error()));
    return std::move(id).value();
}

}  // namespace core
