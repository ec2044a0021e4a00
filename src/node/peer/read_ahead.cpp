#include "node/peer/read_ahead.h"

#include <system_error>
#include <utility>

namespace node {

ReadAhead::~ReadAhead() {
    if (thread_.joinable()) thread_.join();
}

bool ReadAhead::start(Check check) {
    if (thread_.joinable()) return false;
    read_.reset();
    failed_ = nullptr;
    try {
        thread_ = std::thread([this, check = std::move(check)] {
            try {
                auto msg = p2p::read_msg(reader_);
                std::optional<AheadChecks> checks;
                // Checks that fail only cost the time they took: the page
                // is then checked as if nothing had been worked out.
                if (msg && check) {
                    try {
                        checks = check(*msg);
                    } catch (...) {
                        checks.reset();
                    }
                }
                read_.emplace(Read{std::move(msg), std::move(checks)});
            } catch (...) {
                failed_ = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

ReadAhead::Read ReadAhead::next() {
    if (!thread_.joinable()) return Read{p2p::read_msg(reader_), std::nullopt};
    thread_.join();
    if (failed_) std::rethrow_exception(std::exchange(failed_, nullptr));
    Read read = std::move(*read_);
    read_.reset();
    return read;
}

}  // namespace node
