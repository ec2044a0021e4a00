// The proxy setting of the node's outbound dials, as start reads it from
// the configuration and as the desktop changes it on a running node.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "p2p/socks.h"
#include "types/result.h"

namespace node {

// None or blank: the local Tor client, marked as the built-in default (a
// dial may go direct when nothing listens there). "off", "none" or
// "clearnet": no proxy. Anything else is an endpoint the user chose, or the
// error "proxy must be host:port (Tor default is 127.0.0.1:9050)".
types::Result<std::optional<p2p::SocksProxy>, std::string> parse_proxy_setting(std::optional<std::string_view> text);

}  // namespace node
