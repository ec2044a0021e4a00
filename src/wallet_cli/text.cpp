/*
 * Shapes text for people: errors gain context or come over from the wallet library, and lines go
 * out through the console's two sinks. Text from outside passes through the filter for control
 * characters before it reaches a terminal, as the lock notice does here; the line writers
 * themselves filter nothing.
 */
#include <string>

#include "types/utf8.h"
#include "wallet_cli/wallet_cli.h"

namespace wallet_cli {

CliError CliError::under(std::string outer) && {
    // The old message has to move into the causes before it is overwritten: "b" with cause "c",
    // put under "a", becomes "a" with causes "b", "c".
    causes.insert(causes.begin(), std::move(message));
    message = std::move(outer);
    return std::move(*this);
}

CliError from_wallet(const wallet::WalletError& e) {
    CliError out = CliError::of(e.message());
    // An operating-system error is its own message; it is not repeated as
    // its cause.
    if (!e.cause.empty() && e.kind != wallet::WalletErrorKind::Io) out.causes.push_back(e.cause);
    return out;
}

void Console::line(std::string_view text) const {
    std::string l(text);
    l += '\n';
    out(l);
}

void Console::err_line(std::string_view text) const {
    std::string l(text);
    l += '\n';
    err(l);
}

wallet::LockWait lock_wait(const Console& console) {
    // The console is captured by copy, so the callback does not depend on the caller's reference
    // staying alive.
    return wallet::LockWait{kLockWait, [console](const std::string& text) { console.err_line(printable(text)); }};
}

std::string printable(std::string_view text, bool keep_line_feeds) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    const std::string valid = types::to_utf8_lossy(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto c = static_cast<unsigned char>(valid[i]);
        if (c == '\n' && keep_line_feeds) {
            out += '\n';
        } else if (c < 0x20 || c == 0x7F) {
            out += kReplacement;
        } else if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
            // U+0080..U+009F, the C1 controls: some terminals act on them.
            out += kReplacement;
            // Skips the second byte of the pair, which alone would be invalid UTF-8.
            ++i;
        } else {
            out += valid[i];
        }
    }
    return out;
}

std::string report_line(std::string_view label, std::string_view value) {
    std::string out(label);
    // The guard keeps the unsigned subtraction from wrapping; "balance" gets 8 dots.
    if (out.size() < 15) out.append(15 - out.size(), '.');
    out += ' ';
    out += value;
    return out;
}

}  // namespace wallet_cli
