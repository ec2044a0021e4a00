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
#pragma once

#include <exception>
#include <functional>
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
    // What is worked out of a message once it is read: checks of a page,
    // or none.
    using Check = std::function<std::optional<AheadChecks>(const p2p::PeerMsg&)>;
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
    // run on it when it is read. Gives whether one was started; none is
    // while one is under way, or when there is no thread to run it on.
    bool start(Check check);
    bool pending() const noexcept { return thread_.joinable(); }

    // The next message: the one read ahead, else one read now. What the
    // reading thread threw is thrown here, as the read itself would have.
    Read next();

private:
    p2p::BufReader& reader_;
    std::thread thread_;
    std::optional<Read> read_;
    std::exception_ptr failed_;
};

}  // namespace node
