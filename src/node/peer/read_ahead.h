// The next message of a session read while the session's thread is still
// busy with the one before it.
//
// A page arrives, is decoded, is checked and then applied, one step after
// another on the session's thread, and the check workers sit idle while it
// applies. When the page being applied is followed by another, the reading,
// decoding and checking of that one move to a thread of their own and run
// beside the application. Messages are still handled one at a time and in
// the order they came: only the read and what can be worked out ahead of
// the handling move.
//
// The checks of a page need the page before it (what it creates, the roots
// along it), so they wait for that page to be prepared. Its read and its
// proof of work need nothing: while a page is checked, the message after it
// is read on a thread of its own too, and what needs nothing but the
// message itself is worked out there. It is handed on with the message, in
// its turn, to the checks that start once the page before it is prepared.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "node/peer/apply.h"
#include "p2p/net_error.h"
#include "p2p/stream.h"
#include "p2p/wire.h"
#include "types/result.h"

namespace node {

class ReadAhead {
public:
    // What is worked out of a message read after the next one, from the
    // message alone: a page's proof of work, or none.
    using Early = std::function<std::optional<PagePow>(const p2p::PeerMsg&)>;
    // What is worked out of a message once it is read, with what was worked
    // out early if it was read early: checks of a page, or none.
    using Check = std::function<std::optional<AheadChecks>(const p2p::PeerMsg&, std::optional<PagePow>)>;
    // Whether a message is followed by another worth reading early.
    using Followed = std::function<bool(const p2p::PeerMsg&)>;
    struct Read {
        types::Result<p2p::PeerMsg, p2p::NetError> msg;
        std::optional<AheadChecks> checks;
    };

    explicit ReadAhead(p2p::BufReader& reader) : reader_(reader) {}
    // Waits for a read under way; whoever ends the session shuts its socket
    // down first, so that the read ends.
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Starts reading the next message on a thread of its own, with `check`
    // run on it when it is read; a message already read early is taken
    // from there. When `followed` holds for it, the message after it is
    // read early beside its checks, with `early` run on that one. Gives
    // whether a read was started; none is while one is under way, or when
    // there is no thread to run it on.
    bool start(Check check, Early early = {}, Followed followed = {});
    bool pending() const noexcept { return thread_.joinable() || (follow_ && follow_->thread.joinable()); }

    // The next message: the one read ahead, else the one read early (what
    // was worked out early of it is dropped), else one read now. What a
    // reading thread threw is thrown here, as the read itself would have.
    Read next();

private:
    // A message read early, with what was worked out of it there.
    struct Follow {
        std::thread thread;
        std::optional<types::Result<p2p::PeerMsg, p2p::NetError>> msg;
        std::optional<PagePow> early;
        std::exception_ptr failed;
    };
    // Starts the early read; none when there is no thread to run it on.
    std::unique_ptr<Follow> read_early(Early early);
    // Waits for an early read and gives its message, or throws what it threw.
    static types::Result<p2p::PeerMsg, p2p::NetError> take(Follow& f, std::optional<PagePow>* early);

    p2p::BufReader& reader_;
    std::thread thread_;
    std::optional<Read> read_;
    std::exception_ptr failed_;
    // The early read started by the reading thread, which only it sets; it
    // becomes `follow_` once that thread is joined.
    std::unique_ptr<Follow> spawned_;
    // The early read the next message comes from; only the session's
    // thread sets it, and the reading thread only waits for what it holds.
    std::unique_ptr<Follow> follow_;
};

}  // namespace node
