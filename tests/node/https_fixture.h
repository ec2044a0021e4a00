// A local HTTPS server for the download tests: a certificate for 127.0.0.1
// and for the name kName (which no resolver knows: only a proxy that maps
// it to 127.0.0.1 reaches the server by it) made at start by the openssl
// program, and a small Python server on a port
// from the system. Files put into docs() are served under "/"; a few routes
// misbehave on purpose ("/status/N", "/redirect/N", "/to-http", "/slow",
// "/drip"). The server ends itself after two minutes and is killed with its
// directory when the fixture goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "storage/temp_dir.h"

namespace node_test {

class HttpsServer {
public:
    HttpsServer();
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    static constexpr const char* kName = "downloads.corvantis.test";

    bool running() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;
    // The same address by the name kName.
    std::string name_url(const std::string& path) const;
    // The certificate to trust: pass it as the client's CA file.
    std::filesystem::path ca_file() const { return dir_.path() / "cert.pem"; }
    std::filesystem::path docs() const { return dir_.path() / "docs"; }
    void put(const std::string& name, const std::string& body) const;

private:
    storage_test::TempDir dir_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// The lowercase hex SHA-256 of `bytes`, as a served file's description
// names it.
std::string sha256_hex(const std::string& bytes);

}  // namespace node_test
