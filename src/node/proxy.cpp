/*
 * Passes the proxy text to the parser in p2p and reduces its error to plain text.
 */
#include "node/proxy.h"

#include "p2p/dial.h"

namespace node {

types::Result<std::optional<p2p::SocksProxy>, std::string> parse_proxy_setting(std::optional<std::string_view> text) {
    auto parsed = p2p::parse_proxy_cfg(text);
    if (!parsed) return types::fail(std::move(parsed).error().text);
    return std::move(parsed).value();
}

}  // namespace node
