#include "node/admission.h"

#include <utility>

#include "consensus/mempool.h"
#include "node/services.h"

namespace node::runtime {

Admission admit_tx(NodeState& state, const ledger::Transaction& tx) {
    if (auto shape = tx.check_shape(); !shape) {
        return Admission{
            Admission::Kind::Rejected, "transaction 0: " + std::string(ledger::tx::message(shape.error())), {}};
    }
    AdmitVerdict verdict{consensus::pool_id(tx)};
    PoisonLock lock(state.mu);
    if (lock.poisoned()) return Admission{Admission::Kind::Rejected, "node state lock poisoned", {}};
    if (state.inner.mempool.contains(verdict.txid) && consensus::relay_fee_ok(state.inner.chain, tx)) {
        return Admission{Admission::Kind::AlreadyKnown, {}, std::move(verdict)};
    }
    return Admission{Admission::Kind::Admitted, {}, std::move(verdict)};
}

types::Result<void, std::string> finish_admission(const NodeInner& inner, const ledger::Transaction& tx,
                                                  const AdmitVerdict& verdict) {
    (void)verdict;
    if (auto fee = consensus::relay_fee_ok(inner.chain, tx); !fee) return types::fail(fee.error().message());
    if (auto checked = consensus::precheck_tx_typed(inner.chain, tx); !checked) {
        return types::fail("ledger: " + checked.error().message());
    }
    return {};
}

types::Result<std::string, std::string> submit_checked_tx(NodeInner& inner, const NodeServices& services,
                                                          ledger::Transaction tx, std::uint64_t now) {
    std::string id = consensus::pool_id(tx);
    ledger::Transaction relay = services.relay_tx ? tx : ledger::Transaction{};
    switch (inner.mempool.insert_checked(std::move(tx), now)) {
        case consensus::InsertOutcome::Inserted:
            if (services.relay_tx) services.relay_tx(inner, relay);
            return id;
        case consensus::InsertOutcome::AlreadyPooled: return id;
        case consensus::InsertOutcome::Conflict: return types::fail(std::string(kInputConflict));
        case consensus::InsertOutcome::Full: return types::fail(std::string(kMempoolFull));
    }
    return types::fail(std::string(kMempoolFull));
}

}  // namespace node::runtime
