// Service files for the node daemon and the web-server configuration of a
// self-hosted web wallet. Both are written new, for the operator to read and
// install by hand; nothing here installs, enables or reloads anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "types/network.h"
#include "types/result.h"
#include "vevozev/error.h"

namespace vevozev {

enum class Kind : std::uint8_t { Systemd, Launchd };

// The project's own domain: selfhost refuses it and every name ending in it.
inline constexpr std::string_view OWN_DOMAIN = "corvantis.example";
inline constexpr std::string_view EXAMPLE_HOST = "node.example.com";
// Reverse-domain prefix of the launchd label.
inline constexpr std::string_view LAUNCHD_LABEL_PREFIX = "example.corvantis";

struct ServiceOptions {
    Kind kind = Kind::Systemd;
    std::filesystem::path binary;
    std::filesystem::path datadir;
    std::optional<std::string> user;
    bool public_listen = false;
    std::optional<std::uint16_t> light_port;
    std::filesystem::path out;
};

struct SelfhostOptions {
    std::string domain;
    std::filesystem::path wallet_dir;
    std::uint16_t light_port = 17888;
    std::filesystem::path out;
};

// "&" then "<" then ">" replaced by their entities; quotes stay (element content).
std::string xml_escape(std::string_view text);

// The unit or property list text, after every rule has passed.
types::Result<std::string, Error> service_text(types::NetworkId network, const ServiceOptions& options);
types::Result<std::uint8_t, Error> run_service(types::NetworkId network, const ServiceOptions& options,
                                               std::ostream& out);

types::Result<std::string, Error> caddyfile_text(const SelfhostOptions& options);
types::Result<std::uint8_t, Error> run_selfhost(const SelfhostOptions& options, std::ostream& out);

}  // namespace vevozev
