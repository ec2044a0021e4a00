/*
 * Makes a throwaway certificate with the openssl program, writes a Python script beside it and
 * runs that script in a child process, which reports its port over a pipe. The constructor takes
 * these steps in order and returns early when one fails; port_ then stays 0, so running() must be
 * asked before a URL is used. Files reach the child through the docs directory on disk, which it
 * reads at each request.
 */
#include "node/https_fixture.h"

#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "types/hash256.h"

namespace node_test {

namespace {

// "/redirect/N" answers N + 1 redirects: 2 leads to 1, then 0, then "/peers.json". A range is
// honoured only when open-ended: "bytes=4-" on a 10-byte file gives 206 with "bytes 4-9/10", any
// other form the whole file. "/drip" promises 1000 bytes and sends one. Each request has its own
// thread, so a sleeping route does not hold up the rest.
constexpr const char* kServer = R"PY(
import http.server, os, socketserver, ssl, sys, threading, time
docs, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]

class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def send(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers: self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        p = self.path
        port = self.server.server_address[1]
        if p.startswith("/status/"):
            return self.send(int(p[8:]), b"no")
        if p.startswith("/redirect/"):
            n = int(p[10:])
            target = "/peers.json" if n == 0 else "/redirect/%d" % (n - 1)
            return self.send(302, b"", [("Location", target)])
        if p == "/to-http":
            return self.send(302, b"", [("Location", "http://127.0.0.1:%d/peers.json" % port)])
        if p == "/slow":
            time.sleep(5)
            return self.send(200, b"{}")
        if p == "/drip":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"{")
            self.wfile.flush()
            time.sleep(5)
            return
        path = os.path.join(docs, p.lstrip("/").split("?")[0])
        if not os.path.isfile(path):
            return self.send(404, b"missing")
        data = open(path, "rb").read()
        rng = self.headers.get("Range")
        if rng and rng.startswith("bytes=") and rng.endswith("-"):
            start = int(rng[6:-1])
            return self.send(206, data[start:], [("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))])
        return self.send(200, data)

class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

srv = S(("127.0.0.1", 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
threading.Timer(120, lambda: os._exit(0)).start()
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

}  // namespace

HttpsServer::HttpsServer() {
    const auto d = dir_.path();
    std::filesystem::create_directories(d / "docs");
    { std::ofstream(d / "server.py") << kServer; }
    // The certificate names both the address and kName, so url() and name_url() both pass the
    // client's host check. -nodes leaves the key unencrypted; otherwise loading it would ask for a
    // passphrase.
    const std::string gen =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1,DNS:" +
        std::string(HttpsServer::kName) + " -keyout '" + (d / "key.pem").string() + "' -out '" +
        (d / "cert.pem").string() + "' >/dev/null 2>&1";
    if (std::system(gen.c_str()) != 0) return;

    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        // The order passed below must match the script's sys.argv: docs, certificate, key.
        const std::string script = (d / "server.py").string();
        const std::string docs = (d / "docs").string();
        const std::string cert = (d / "cert.pem").string();
        const std::string key = (d / "key.pem").string();
        ::execlp("python3", "python3", script.c_str(), docs.c_str(), cert.c_str(), key.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
        ::close(fds[0]);
        return;
    }
    std::FILE* out = ::fdopen(fds[0], "r");
    unsigned port = 0;
    if (out != nullptr) {
        // Waits until the child prints its port, which it does once its socket is listening, so
        // clients can connect at once. The parent has closed its own write end, so a child that
        // dies early gives end of file here and port 0 instead of a wait without end.
        if (std::fscanf(out, "%u", &port) != 1) port = 0;
        // NOLINTNEXTLINE(cert-err33-c) the pipe was only read; closing it cannot lose anything.
        std::fclose(out);
    }
    port_ = static_cast<std::uint16_t>(port);
}

HttpsServer::~HttpsServer() {
    // The guard matters: kill with -1, the value when no child was started, would signal every
    // process the user may signal. Waiting afterwards reaps the child before dir_ is removed.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string HttpsServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::string HttpsServer::name_url(const std::string& path) const {
    return "https://" + std::string(kName) + ":" + std::to_string(port_) + path;
}

// Replaces an existing file. The stream closes at the end of the statement, so the next request
// sees the full body.
void HttpsServer::put(const std::string& name, const std::string& body) const {
    std::ofstream(docs() / name, std::ios::binary | std::ios::trunc) << body;
}

std::string sha256_hex(const std::string& bytes) {
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> d{};
    // Takes the length from size(), so zero bytes in the body are hashed too; the 32-byte digest
    // becomes 64 digits.
    crypto_hash_sha256(d.data(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return types::to_hex(d.data(), d.size());
}

}  // namespace node_test
