// UPnP port mapping against a fake Internet gateway on loopback: a small
// Python server that serves a device description and answers the
// AddPortMapping, GetExternalIPAddress and DeletePortMapping requests of
// the real client, refusing the first mappings when told to and logging
// every request it gets.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "devnet/node_fixture.h"
#include "node/node.h"
#include "node/upnp.h"

namespace {

using namespace std::chrono_literals;
using node_test::TempDir;

// Exercises the node's port mapping from both ends: the status line the node reports, and the
// requests a Python process playing the router has logged. FakeGateway writes this script to a
// temporary directory, runs it and learns its port from the one line it prints, while Node starts
// a real node on a manual clock. The two meet through a description URL given to the client or, in
// the last test, through a multicast search. Early failures use stub clients and no gateway.
// Checks on the last logged request need the node shut down first, because stopping is what sends
// DeletePortMapping.
constexpr const char* kGateway = R"PY(
import http.server, os, sys, threading
log, refusals, external = sys.argv[1], int(sys.argv[2]), sys.argv[3]
state = {"refused": 0}
ENV = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
       's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>%s</s:Body></s:Envelope>')
ST = "urn:schemas-upnp-org:service:WANIPConnection:1"

def fault(code, text):
    return ENV % ('<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
                  '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d</errorCode>'
                  '<errorDescription>%s</errorDescription></UPnPError></detail></s:Fault>' % (code, text))

class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def send(self, code, body):
        body = body.encode()
        self.send_response(code)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        port = self.server.server_address[1]
        if self.path != "/rootDesc.xml":
            return self.send(404, "")
        self.send(200, '<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0">'
            '<specVersion><major>1</major><minor>0</minor></specVersion>'
            '<URLBase>http://127.0.0.1:%d/</URLBase><device>'
            '<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>'
            '<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>'
            '<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>'
            '<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/cic</controlURL>'
            '<eventSubURL>/cice</eventSubURL><SCPDURL>/cic.xml</SCPDURL></service></serviceList>'
            '<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>'
            '<serviceList><service><serviceType>%s</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>'
            '<controlURL>/ctl</controlURL><eventSubURL>/evt</eventSubURL><SCPDURL>/scpd.xml</SCPDURL></service>'
            '</serviceList></device></deviceList></device></deviceList></device></root>' % (port, ST))
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        action = self.headers.get("SOAPAction", "").strip('"').split("#")[-1]
        def arg(name):
            s = body.find("<%s>" % name)
            return body[s + len(name) + 2: body.find("</%s>" % name)] if s >= 0 else ""
        with open(log, "a") as f:
            f.write("%s %s %s %s %s %s\n" % (action, arg("NewExternalPort"), arg("NewInternalPort"),
                    arg("NewInternalClient"), arg("NewLeaseDuration"), arg("NewProtocol")))
        if action == "AddPortMapping":
            if state["refused"] < refusals:
                state["refused"] += 1
                return self.send(500, fault(718, "ConflictInMappingEntry"))
            return self.send(200, ENV % '<u:AddPortMappingResponse xmlns:u="%s"/>' % ST)
        if action == "GetExternalIPAddress":
            if external == "-":
                return self.send(500, fault(501, "ActionFailed"))
            return self.send(200, ENV % ('<u:GetExternalIPAddressResponse xmlns:u="%s"><NewExternalIPAddress>%s'
                                         '</NewExternalIPAddress></u:GetExternalIPAddressResponse>' % (ST, external)))
        if action == "DeletePortMapping":
            return self.send(200, ENV % '<u:DeletePortMappingResponse xmlns:u="%s"/>' % ST)
        if action == "GetStatusInfo":
            return self.send(200, ENV % ('<u:GetStatusInfoResponse xmlns:u="%s"><NewConnectionStatus>Connected'
                                         '</NewConnectionStatus><NewLastConnectionError>ERROR_NONE</NewLastConnectionError>'
                                         '<NewUptime>1</NewUptime></u:GetStatusInfoResponse>' % ST))
        return self.send(500, fault(401, "InvalidAction"))

srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
srv.daemon_threads = True

# With "ssdp": also answer the multicast search, as a router on the local
# network does, pointing at the description served above.
if len(sys.argv) > 4 and sys.argv[4] == "ssdp":
    import socket, struct
    GROUP = "239.255.255.250"
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    udp.bind((GROUP, 1900))
    udp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                   struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton("127.0.0.1")))
    def answer_searches():
        while True:
            data, peer = udp.recvfrom(4096)
            lines = data.decode("latin-1").split("\r\n")
            if lines[0] != "M-SEARCH * HTTP/1.1":
                continue
            head = {}
            for l in lines[1:]:
                k, _, v = l.partition(":")
                head[k.strip().upper()] = v.strip()
            st = head.get("ST", "")
            with open(log, "a") as f:
                f.write("M-SEARCH %s %s %s\n" % (st, head.get("MAN", ""), head.get("HOST", "")))
            if "InternetGatewayDevice" not in st and "WANIPConnection" not in st:
                continue
            udp.sendto(("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nEXT:\r\n"
                        "LOCATION: http://127.0.0.1:%d/rootDesc.xml\r\nSERVER: Linux/6 UPnP/1.1 gateway/1\r\n"
                        "ST: %s\r\nUSN: uuid:3f1e0b2a-0000-4000-8000-000000000001::%s\r\n\r\n"
                        % (srv.server_address[1], st, st)).encode(), peer)
    threading.Thread(target=answer_searches, daemon=True).start()
threading.Timer(120, lambda: os._exit(0)).start()
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

// Owns the Python child for the length of a test. A failed setup does not throw but leaves port_
// at 0, so a test asserts running() before it uses the URL. The child opens and closes the log for
// each entry, which lets requests() read it while the child is still serving.
class FakeGateway {
public:
    // The first `refusals` AddPortMapping requests get fault 718 and later ones succeed. An
    // `external` of "-" makes GetExternalIPAddress fail with fault 501; other text is returned as
    // the address. So (1, "-") refuses one mapping and never reveals an address.
    FakeGateway(int refusals, const std::string& external, bool ssdp = false) {
        { std::ofstream(dir_ / "gateway.py") << kGateway; }
        // fds[1] becomes the child's standard output and fds[0] stays with the parent, which reads
        // the port from it.
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            // The order matches the script's sys.argv: log path, refusals, external address, then
            // the mode, where only "ssdp" starts the multicast responder. The strings are named
            // locals because execlp takes raw pointers that must stay valid until the process
            // image is replaced.
            const std::string script = (dir_ / "gateway.py").string();
            const std::string log = log_path().string();
            const std::string n = std::to_string(refusals);
            ::execlp("python3", "python3", script.c_str(), log.c_str(), n.c_str(), external.c_str(),
                     ssdp ? "ssdp" : "plain", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        // The parent has closed its own write end by now. If python3 cannot be started, the child
        // exits with 127, the pipe reaches end of file and the read below returns instead of
        // blocking for good.
        std::FILE* out = ::fdopen(fds[0], "r");
        unsigned port = 0;
        if (out != nullptr) {
            // Blocks until the script prints its port. It prints only after the HTTP socket is
            // listening and, in ssdp mode, the multicast group is joined, so a port read here
            // means requests can be sent at once.
            if (std::fscanf(out, "%u", &port) != 1) port = 0;
            (void)std::fclose(out);
        }
        port_ = port;
    }
    ~FakeGateway() {
        // The guard matters: pid_ is -1 when the pipe or the fork failed, and kill with -1 would
        // signal every process the user may signal. The script serves until it is killed, and
        // waitpid then reaps it so that no zombie is left.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool running() const { return port_ != 0; }
    // The only path the script answers on GET; any other gets a 404.
    std::string description_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/rootDesc.xml"; }
    std::filesystem::path log_path() const { return dir_.path() / "requests.log"; }
    // Reads the whole log afresh on each call, one entry per request in order of arrival. A log
    // not yet written gives an empty vector, so front() and back() are valid only once something
    // has been logged.
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        std::ifstream in(log_path());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    // Destroyed after the destructor body has run, so the child that appends to the log in here is
    // already gone.
    TempDir dir_;
    pid_t pid_ = -1;
    unsigned port_ = 0;
};

// A running node with everything it was started with. The handle is declared last, so it is
// destroyed before the log, the clock and the data directory.
struct Node {
    TempDir tmp;
    node::ManualClock clock;
    node_test::LogCapture log;
    std::optional<node::NodeHandle> h;
    // Throws when the node cannot start, since a constructor cannot use ASSERT; the test then
    // fails with the node's own message.
    Node() {
        auto o = node_test::quiet_options(clock.clocks(), log);
        auto started = node::NodeHandle::start(node_test::devnet_config(tmp / "data"), std::move(o));
        if (!started) throw std::runtime_error(started.error().message());
        h.emplace(std::move(*started));
    }
    // Stops the node if the test has not done so. A test that shuts down itself also resets h,
    // which makes this a no-op.
    ~Node() {
        if (h) (void)h->shutdown();
    }
    // Copies the status out under the node's lock, because the worker may change it at any moment.
    // It is empty as long as no status has been set.
    std::optional<std::string> status() {
        node::PoisonLock lock(h->inner->mu);
        return h->inner->inner.upnp_status;
    }
    // The port the node really listens on, which the expected requests and status lines are built
    // from.
    std::uint16_t port() {
        node::PoisonLock lock(h->inner->mu);
        return h->inner->inner.listen_port;
    }
    // Polls until the status equals the text exactly. A status that appears only briefly between
    // two polls can be missed, so this suits states that last.
    bool shows(const std::string& text) {
        return node_test::eventually([&] { return status() == text; });
    }
};

// The clock is manual, so after the refusal nothing is retried until the test moves time on. With
// "-" as the external address the final status can name only the port.
TEST(Upnp, RefusedMappingIsRetriedAtTheRenewalAndRemovedAtTheStop) {
    FakeGateway gw(1, "-");
    ASSERT_TRUE(gw.running());
    Node n;
    const std::string port = std::to_string(n.port());
    n.h->enable_upnp_with(node::upnp::miniupnpc_client(gw.description_url()));
    ASSERT_TRUE(n.shows("the router refused the port mapping (ConflictInMappingEntry)")) << n.status().value_or("");
    // The worker may not have fixed its deadline yet when the clock moves,
    // so the renewal period is passed again until the retry is seen.
    const std::string open = "port open on the router (port " + port + ")";
    // Each poll moves the clock one renewal period further, so more than one renewal may fall due
    // before the new status is seen.
    ASSERT_TRUE(node_test::eventually([&] {
        n.clock.advance(node::upnp::kRenewEvery);
        return n.status() == open;
    })) << n.status().value_or("");
    // The log is read only after this, since the stop is what sends the removal that the last
    // checks look for.
    EXPECT_TRUE(n.h->shutdown().has_value());
    n.h.reset();

    const auto req = gw.requests();
    const std::string add = "AddPortMapping " + port + " " + port + " 127.0.0.1 3600 TCP";
    // One refused attempt and one accepted retry make two; further renewals in the polling loop
    // can add more, hence no exact count.
    EXPECT_GE(std::count(req.begin(), req.end(), add), 2);
    EXPECT_EQ(req.front(), add) << "the first request is the mapping";
    // A removal carries no internal port, client or lease. Those three empty fields still have
    // their separators, which leaves four spaces between the port and TCP.
    EXPECT_EQ(std::count(req.begin(), req.end(), "DeletePortMapping " + port + "    TCP"), 1);
    EXPECT_EQ(req.back(), "DeletePortMapping " + port + "    TCP") << "the mapping is removed last";
}

// Nothing is refused and the address is known, so the status shows address and port together, and
// no clock step is needed.
TEST(Upnp, ReportsTheRoutersExternalAddress) {
    FakeGateway gw(0, "203.0.113.7");
    ASSERT_TRUE(gw.running());
    Node n;
    n.h->enable_upnp_with(node::upnp::miniupnpc_client(gw.description_url()));
    EXPECT_TRUE(n.shows("port open on the router (203.0.113.7:" + std::to_string(n.port()) + ")"))
        << n.status().value_or("");
}

// Each case ends before a mapping is made, so stub clients stand in for the gateway. The client is
// built by a function, giving every case a new one.
TEST(Upnp, StatusLinesOfTheEarlyEnds) {
    struct Case {
        const char* name;
        std::function<node::upnp::Client()> client;
        std::function<void(Node&)> arrange;
        std::string status;
    };
    // The search itself fails; the node is expected to wrap this error text in its own "no UPnP
    // router found (...)" line.
    auto no_router = [] {
        node::upnp::Client c;
        c.find_router = []() -> types::Result<node::upnp::Router, std::string> {
            return types::fail(std::string("no device answered the search (error 0)"));
        };
        return c;
    };
    // A router is found, but no local address toward it, so there is no internal client to name in
    // a mapping.
    auto no_address = [] {
        node::upnp::Client c;
        c.find_router = []() -> types::Result<node::upnp::Router, std::string> {
            return node::upnp::Router{"http://127.0.0.1:1/ctl", "st"};
        };
        c.local_address = [](const node::upnp::Router&) { return std::optional<std::string>{}; };
        return c;
    };
    // The proxy case also uses the client that finds no router. If the proxy setting were ignored,
    // the status would be the "no UPnP router found" line and the case would fail.
    const std::vector<Case> cases = {
        {"proxy configured", no_router,
         [](Node& n) {
             // Held only inside this lambda, so the lock is released before enable_upnp_with runs.
             node::PoisonLock lock(n.h->inner->mu);
             n.h->inner->inner.proxy = p2p::SocksProxy{"127.0.0.1:9050"};
         },
         node::upnp::kPrivate},
        {"no router", no_router, [](Node&) {}, "no UPnP router found (no device answered the search (error 0))"},
        {"no local address", no_address, [](Node&) {}, node::upnp::kNoLocalAddress},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Node n;
        // Has to come before UPnP is enabled, so that the proxy is already set when the worker
        // starts.
        c.arrange(n);
        n.h->enable_upnp_with(c.client());
        EXPECT_TRUE(n.shows(c.status)) << n.status().value_or("");
    }
    // The result is the address this machine would use to reach the URL's host, so a loopback URL
    // gives loopback; text that is not a URL gives no address.
    EXPECT_EQ(node::upnp::local_address_toward("http://127.0.0.1:80/ctl"), "127.0.0.1");
    EXPECT_EQ(node::upnp::local_address_toward("not a url"), std::nullopt);
}

// The search goes to the SSDP multicast group, which is not loopback: the
// test runs itself again inside a network namespace of its own (only a
// loopback interface, with multicast routed onto it), where the fake
// gateway also answers the search.
constexpr const char* kInsideNamespace = "CORVANTIS_UPNP_TEST_NAMESPACE";
constexpr const char* kNamespaceSetup = "ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo";

// Runs `command` through the shell; its exit status, with both outputs.
int shell(const std::string& command, std::string& output) {
    // popen passes on standard output only, so the redirection is what brings error messages into
    // `output` too.
    std::FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
    // pclose returns a wait status, not an exit code. A command ended by a signal has no exit code
    // and is reported as -1.
    const int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs in two roles, told apart by the environment variable: the outer run only prepares the
// namespace and judges the inner run, which does the real checks.
TEST(Upnp, SsdpSearchFindsTheGatewayAndMapsThePort) {
    if (std::getenv(kInsideNamespace) == nullptr) {
        std::string probe;
        // Tries the same setup without the test first, so that a machine lacking the rights or the
        // tools skips, while a failure in the second run counts as a real one.
        if (shell(std::string("unshare -rn sh -c '") + kNamespaceSetup + "'", probe) != 0) {
            GTEST_SKIP() << "no network namespace can be made here (unshare -rn, ip): " << probe;
        }
        // Resolved here, in the test's own process; inside the spawned shell /proc/self would mean
        // that shell.
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::string output;
        // The argument after the sh -c script becomes its $0, so the path reaches exec without
        // being pasted into the script. exec replaces the shell, and the exit status is then the
        // inner test's own.
        const int status =
            shell(std::string(kInsideNamespace) + "=1 unshare -rn sh -c '" + kNamespaceSetup +
                      " && exec \"$0\" --gtest_filter=Upnp.SsdpSearchFindsTheGatewayAndMapsThePort' '" + self + "'",
                  output);
        EXPECT_EQ(status, 0) << output;
        // An exit status of 0 alone is not enough, because a skipped test also exits with 0; this
        // line proves that one test ran and passed.
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
        return;
    }

    FakeGateway gw(0, "203.0.113.7", true);
    ASSERT_TRUE(gw.running());
    const std::string at = gw.description_url().substr(0, gw.description_url().find("/rootDesc.xml"));
    // Without a description URL the client has to search, which is the path under test here.
    const auto client = node::upnp::miniupnpc_client();
    const auto router = client.find_router();
    ASSERT_TRUE(router) << router.error();
    EXPECT_EQ(router->control_url, at + "/ctl");
    EXPECT_EQ(router->service_type, "urn:schemas-upnp-org:service:WANIPConnection:1");

    // What went out is a search of the multicast group for a gateway.
    const auto searches = gw.requests();
    // Stops the test here if nothing was logged, since front() on an empty vector is undefined.
    ASSERT_FALSE(searches.empty());
    EXPECT_TRUE(searches.front().starts_with("M-SEARCH urn:schemas-upnp-org:")) << searches.front();
    // A search is logged as its ST, MAN and HOST headers. MAN keeps its quotation marks, which the
    // protocol makes part of the value.
    EXPECT_TRUE(searches.front().ends_with(" \"ssdp:discover\" 239.255.255.250:1900")) << searches.front();

    // The node, finding the router by the same search, maps its port.
    Node n;
    n.h->enable_upnp_with(node::upnp::miniupnpc_client());
    const std::string port = std::to_string(n.port());
    EXPECT_TRUE(
        node_test::eventually([&] { return n.status() == "port open on the router (203.0.113.7:" + port + ")"; }, 30s))
        << n.status().value_or("");
    EXPECT_TRUE(n.h->shutdown().has_value());
    n.h.reset();
    // This log also holds the searches made before the mapping, so the mapping is looked for
    // anywhere in it and not at the front as in the first test.
    const auto req = gw.requests();
    EXPECT_NE(std::find(req.begin(), req.end(), "AddPortMapping " + port + " " + port + " 127.0.0.1 3600 TCP"),
              req.end());
    EXPECT_EQ(req.back(), "DeletePortMapping " + port + "    TCP");
}

}  // namespace
