#include "node/peer/read_ahead.h"

#include <system_error>
#include <utility>

namespace node {

ReadAhead::~ReadAhead() {
    if (thread_.joinable()) thread_.join();
    if (spawned_ && spawned_->thread.joinable()) spawned_->thread.join();
    if (follow_ && follow_->thread.joinable()) follow_->thread.join();
}

std::unique_ptr<ReadAhead::Follow> ReadAhead::read_early(Early early) {
    auto f = std::make_unique<Follow>();
    try {
        f->thread = std::thread([this, raw = f.get(), early = std::move(early)] {
            try {
                raw->msg.emplace(p2p::read_msg(reader_));
                // As with the checks, what fails here only costs its time.
                if (*raw->msg && early) {
                    try {
                        raw->early = early(**raw->msg);
                    } catch (...) {
                        raw->early.reset();
                    }
                }
            } catch (...) {
                raw->failed = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        return nullptr;
    }
    return f;
}

types::Result<p2p::PeerMsg, p2p::NetError> ReadAhead::take(Follow& f, std::optional<PagePow>* early) {
    f.thread.join();
    if (f.failed) std::rethrow_exception(std::exchange(f.failed, nullptr));
    if (early != nullptr) *early = std::move(f.early);
    return std::move(*f.msg);
}

bool ReadAhead::start(Check check, Early early, Followed followed) {
    if (thread_.joinable()) return false;
    read_.reset();
    failed_ = nullptr;
    try {
        // The early read stays the session's to own: this thread only
        // waits for it, and it is let go once this thread is joined.
        thread_ = std::thread([this, check = std::move(check), early = std::move(early), followed = std::move(followed),
                               held = follow_.get()]() mutable {
            try {
                std::optional<PagePow> pre;
                auto msg = held != nullptr ? take(*held, &pre) : p2p::read_msg(reader_);
                // The message after this one is read while this one is
                // checked, once this one is known to be followed.
                bool more = false;
                if (msg && followed) {
                    try {
                        more = followed(*msg);
                    } catch (...) {
                        more = false;
                    }
                }
                if (more) spawned_ = read_early(std::move(early));
                std::optional<AheadChecks> checks;
                // Checks that fail only cost the time they took: the page
                // is then checked as if nothing had been worked out.
                if (msg && check) {
                    try {
                        checks = check(*msg, std::move(pre));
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
    if (thread_.joinable()) {
        thread_.join();
        // The early read this thread waited for is over; the one it started
        // is where the next message comes from.
        if (follow_ && follow_->thread.joinable()) follow_->thread.join();
        follow_ = std::move(spawned_);
        if (failed_) std::rethrow_exception(std::exchange(failed_, nullptr));
        Read read = std::move(*read_);
        read_.reset();
        return read;
    }
    if (follow_) {
        const std::unique_ptr<Follow> f = std::move(follow_);
        return Read{take(*f, nullptr), std::nullopt};
    }
    return Read{p2p::read_msg(reader_), std::nullopt};
}

}  // namespace node
