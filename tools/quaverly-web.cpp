/* quaverly-web: a gateway that lets any browser on the network hear a
 * station. It finds stations with the receiver, as RX does, serves one page
 * with the station list and a player, and relays each heard station's audio
 * blocks to every browser that plays it over one connection to the station. */
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "compat/compat.h"
#include "compat/wake.h"
#include "receiver/receiver.h"
#include "toolkit/cli.h"
#include "toolkit/webgate.h"

// A receiver made with qvrecv_create lives until the process ends, even after
// qvrecv_destroy has stopped it; it is kept here, where it stays reachable.
QvRecv *g_receiver = nullptr;

namespace {

using namespace qvgate;

// Printed to stdout for --help, and handed to qvcli_init, presumably for the usage errors.
const char kUsage[] =
    "usage: quaverly-web [--listen ADDR:PORT] [--max-clients N] [--peers LIST] [--tailnet]\n"
    "                    [--ports FIRST-LAST] [--seconds N] [--quiet]\n"
    "\n"
    "Finds stream stations on this computer and the local network (and on listed\n"
    "peers) like a receiver, and serves a web page from which any browser can hear\n"
    "them: the station list with each one's state and level, play and stop, volume,\n"
    "a level meter, the buffer delay and a small spectrum. A station is heard over\n"
    "one connection however many browsers play it; a slow browser skips ahead alone.\n"
    "Prints the address(es) to open, then one line per browser joining or leaving\n"
    "on standard error. GET /status answers the stations, the clients of each and\n"
    "the blocks each client had to skip, as JSON.\n"
    "\n"
    "  --listen A:P     address and port to serve on (default: every address, port 8080;\n"
    "                   \"8080\", \":8080\", \"127.0.0.1:8080\" and \"[::1]:8080\" all work;\n"
    "                   port 0 takes any free port)\n"
    "  --max-clients N  connections served at once, 1 to 4096 (default 64); more get a\n"
    "                   503 page\n"
    "  --peers L        extra hosts to probe, separated by spaces, commas or semicolons\n"
    "  --tailnet        also probe the devices listed by `tailscale status`\n"
    "  --ports A-B      local ports to probe on 127.0.0.1 (default 47480-47497)\n"
    "  --seconds N      stop after N seconds (default: until interrupted)\n"
    "  --quiet          no join and leave lines\n"
    "  --help, --version  this text; the version\n"
    "\n"
    "Exit status: 0 when stopped by Ctrl-C, SIGTERM or the end of --seconds; 1 when\n"
    "the address cannot be served; 2 on bad usage.\n"
    "\n"
    "example: quaverly-web --listen 0.0.0.0:8080 --peers studio-pc\n";

// Settings from the command line. Each default here stands until parse_options overwrites it.
struct Options {
    std::string address; // "" for every address
    int port = 8080;
    int maxClients = kDefaultMaxClients;
    const char *peers = nullptr;
    bool tailnet = false;
    int firstPort = QVRECV_FIRST_PORT;
    int lastPort = QVRECV_LAST_PORT;
    double seconds = 0.0;
    bool quiet = false;
};

// Accepts only a whole decimal number within [low, high] and no trailing text, so "80x", "" and an
// out-of-range value all fail. errno is cleared first so that an overflow reported by strtol can
// be told apart from a real value.
bool parse_int(const char *text, long low, long high, long *out) {
    char *end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno || end == text || *end || value < low || value > high) return false;
    *out = value;
    return true;
}

// "PORT", ":PORT", "ADDR:PORT" or "[V6]:PORT".
bool parse_listen(const std::string &text, Options &o) {
    // With no colon at all, the whole text is taken as the port and the address stays empty, which
    // means every address.
    std::string address, port = text;
    if (!text.empty() && text[0] == '[') {
        // For "[::1]:8080" the "]:" is at index 4, so the address is "::1" and the port is "8080".
        size_t close = text.find("]:");
        if (close == std::string::npos) return false;
        address = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else if (size_t colon = text.rfind(':'); colon != std::string::npos) {
        address = text.substr(0, colon);
        port = text.substr(colon + 1);
        // "::1:8080" would split into "::1" and "8080", which is ambiguous, so any colon left in
        // the address part is refused.
        if (address.find(':') != std::string::npos) return false; // a v6 address needs brackets
    }
    long number = 0;
    if (!parse_int(port.c_str(), 0, 65535, &number)) return false; // 0: any free port
    if (!address.empty()) {
        beast::error_code ec;
        // Only checks that the address parses; the socket is bound later, in open_acceptor.
        net::ip::make_address(address, ec);
        if (ec) return false;
    }
    // Options is written only after every check passes, so a rejected value leaves the defaults in
    // place.
    o.address = address;
    o.port = (int)number;
    return true;
}

// Returns -1 when the program should go on to serve; any other value is the exit status for main
// to return at once, which covers help, version and bad usage.
int parse_options(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--version") return qvcli_version();
        if (a == "--tailnet" || a == "--quiet") {
            (a == "--tailnet" ? o.tailnet : o.quiet) = true;
            continue;
        }
        static const char *const with_value[] = {"--listen", "--max-clients", "--peers", "--ports",
                                                 "--seconds"};
        bool takes_value = false;
        // Value-taking options are matched exactly, so "--listen=8080" counts as unknown.
        for (const char *option : with_value) takes_value = takes_value || a == option;
        // Text that starts with "-" is reported as an unknown option, and any other word as an
        // unexpected argument.
        if (!takes_value)
            return qvcli_bad_usage(
                a.rfind("-", 0) == 0 ? "unknown option %s" : "unexpected argument %s", a.c_str());
        if (i + 1 >= argc) return qvcli_bad_usage("%s needs a value", a.c_str());
        // Consumes the next argument even if it looks like an option.
        const char *value = argv[++i];
        long number = 0;
        if (a == "--listen") {
            if (!parse_listen(value, o))
                return qvcli_bad_usage("--listen needs ADDR:PORT, like 0.0.0.0:8080 or [::1]:8080");
        } else if (a == "--max-clients") {
            if (!parse_int(value, 1, 4096, &number))
                return qvcli_bad_usage("--max-clients must be a whole number from 1 to 4096");
            o.maxClients = (int)number;
        } else if (a == "--peers") {
            o.peers = value;
        } else if (a == "--ports") {
            int first = 0, last = 0;
            char extra = 0;
            // The trailing %c makes sscanf return 3 when text follows the range, so "1-2x" fails.
            // Requiring first >= 1 and first <= last <= 65535 also keeps last at 1 or more and
            // first at 65535 or less.
            if (sscanf(value, "%d-%d%c", &first, &last, &extra) != 2 || first < 1 || last > 65535 ||
                first > last)
                return qvcli_bad_usage("--ports must look like 47480-47497");
            o.firstPort = first;
            o.lastPort = last;
        } else if (a == "--seconds") {
            char *end = nullptr;
            o.seconds = strtod(value, &end);
            // !(seconds > 0) rejects zero, negatives and NaN. The 1e7 cap keeps the later
            // conversion to milliseconds (at most 1e10) within a long long.
            if (!end || *end || !(o.seconds > 0) || o.seconds > 1e7)
                return qvcli_bad_usage("--seconds needs a positive number");
        }
    }
    // No exit requested: main goes on to serve.
    return -1;
}

// Binds the listening socket: a given address, else every address (IPv6
// with IPv4 mapped, or IPv4 alone where IPv6 is missing).
bool open_acceptor(tcp::acceptor &acceptor, const Options &o, std::string &why) {
    // This error code is shared with the lambda, so after every attempt has failed it still holds
    // the error from the last one.
    beast::error_code ec;
    auto try_bind = [&](const tcp::endpoint &endpoint, bool dual) {
        ec.clear();
        // Closing first lets the IPv4 attempt reuse the same acceptor after a failed IPv6 attempt.
        if (acceptor.is_open()) acceptor.close(ec);
        acceptor.open(endpoint.protocol(), ec);
        if (ec) return false;
        acceptor.set_option(net::socket_base::reuse_address(true), ec);
        // With v6_only off, a single IPv6 socket also accepts IPv4 clients as v4-mapped addresses.
        if (dual) acceptor.set_option(net::ip::v6_only(false), ec);
        // A successful bind clears ec, so a failed set_option above does not count as a failure.
        acceptor.bind(endpoint, ec);
        if (ec) return false;
        acceptor.listen(net::socket_base::max_listen_connections, ec);
        return !ec;
    };
    bool bound;
    if (!o.address.empty()) {
        bound = try_bind({net::ip::make_address(o.address), (unsigned short)o.port}, false);
    } else {
        // The IPv4 bind is tried only when the dual-stack IPv6 socket cannot be opened or bound.
        bound = try_bind({tcp::v6(), (unsigned short)o.port}, true) ||
                try_bind({tcp::v4(), (unsigned short)o.port}, false);
    }
    // why is filled only on failure, from whichever attempt ran last.
    if (!bound) why = ec.message();
    return bound;
}

// The addresses a phone on the network can open.
void print_urls(const Options &o, unsigned short port) {
    if (!o.address.empty() && o.address != "0.0.0.0" && o.address != "::") {
        bool v6 = o.address.find(':') != std::string::npos;
        printf("quaverly-web: open http://%s%s%s:%u/\n", v6 ? "[" : "", o.address.c_str(),
               v6 ? "]" : "", port);
        fflush(stdout);
        return;
    }
    struct ifaddrs *list = nullptr;
    int shown = 0;
    if (getifaddrs(&list) == 0) {
        for (struct ifaddrs *a = list; a; a = a->ifa_next) {
            // Lists only IPv4 interfaces that are up, since those are the addresses a browser can
            // type without brackets.
            if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP))
                continue;
            char host[NI_MAXHOST];
            // The length of sockaddr_in fits because the family was just checked to be AF_INET.
            if (getnameinfo(a->ifa_addr, sizeof(struct sockaddr_in), host, sizeof host, nullptr, 0,
                            NI_NUMERICHOST) != 0)
                continue;
            printf("quaverly-web: open http://%s:%u/%s\n", host, port,
                   (a->ifa_flags & IFF_LOOPBACK) ? " (this computer)" : "");
            shown++;
        }
        freeifaddrs(list);
    }
    // Printed when no interface could be listed.
    if (shown == 0) printf("quaverly-web: open http://127.0.0.1:%u/\n", port);
    fflush(stdout);
}

// Gives the label used in the join and leave lines, or "?" when the socket has no remote endpoint
// any more.
std::string peer_of(const tcp::socket &socket) {
    beast::error_code ec;
    tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) return "?";
    net::ip::address address = remote.address();
    // On the dual-stack socket an IPv4 browser appears as ::ffff:a.b.c.d. It is turned back into
    // plain IPv4 so that it prints as a.b.c.d:port.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    return address.is_v6() ? "[" + address.to_string() + "]:" + std::to_string(remote.port())
                           : address.to_string() + ":" + std::to_string(remote.port());
}

void accept_next(tcp::acceptor &acceptor, Gateway &gateway) {
    // The acceptor and the gateway are captured by reference. Both live in main until io.run
    // returns.
    acceptor.async_accept([&acceptor, &gateway](beast::error_code ec, tcp::socket socket) {
        // Aborted means finish closed the acceptor. Returning without re-arming ends the accept
        // loop, so io.run can return.
        if (ec == net::error::operation_aborted) return;
        if (!ec) {
            std::string peer = peer_of(socket);
            // A bounded send buffer: a browser that stops reading holds at most
            // this much in the kernel, then falls behind in its queue and skips.
            beast::error_code ignored;
            socket.set_option(net::socket_base::send_buffer_size(kSocketSendBytes), ignored);
            socket.set_option(tcp::no_delay(true), ignored);
            // counted tells the session whether it took one of the maxClients places. When it did
            // not, admit_refusal decides whether a session is still made to answer the refusal.
            bool counted = gateway.admit();
            if (counted || gateway.admit_refusal()) {
                std::make_shared<HttpSession<beast::tcp_stream>>(
                    beast::tcp_stream(std::move(socket)), gateway, counted, peer)
                    ->run();
            }
            // Past the cap and past the refusals being answered: closed at once.
        }
        // Re-armed after any result except an abort, including other accept errors.
        accept_next(acceptor, gateway);
    });
}

} // namespace

int main(int argc, char **argv) {
    qvcli_init("quaverly-web", kUsage);
    Options options;
    // Zero or a positive value is an exit status: help, version or bad usage.
    int usage = parse_options(argc, argv, options);
    if (usage >= 0) return usage;
    // With SIGPIPE ignored, writing to a browser that has hung up gives an error on that socket
    // instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    // The concurrency hint of 1 matches the single thread that calls io.run.
    net::io_context io(1);
    tcp::acceptor acceptor(io);
    std::string why;
    if (!open_acceptor(acceptor, options, why))
        return qvcli_fail("cannot serve on %s port %d: %s",
                          options.address.empty() ? "every address" : options.address.c_str(),
                          options.port, why.c_str());

    char name[64] = {0};
    // length goes in as the buffer size and comes back as the length of the name.
    DWORD length = sizeof name;
    GetComputerNameA(name, &length);
    QvRecv *receiver =
        qvrecv_create("quaverly-web", name, nullptr, 0, options.firstPort, options.lastPort);
    // g_receiver is set before the null check, so it is null when creation failed.
    g_receiver = receiver;
    if (!receiver) return qvcli_fail("cannot start the receiver (out of memory or threads)");
    if (options.peers || options.tailnet)
        qvrecv_set_peers(receiver, options.peers, options.tailnet ? 1 : 0);
    qvrecv_browse(receiver, 1);

    Config config;
    config.maxClients = options.maxClients;
    config.quiet = options.quiet;
    Gateway gateway(io, receiver, config);
    gateway.start();
    accept_next(acceptor, gateway);
    // The port is read back from the bound socket, so "--listen 0" prints the port the system
    // actually chose.
    print_urls(options, acceptor.local_endpoint().port());

    net::signal_set signals(io, SIGINT, SIGTERM);
    net::steady_timer deadline(io);
    // Closing the acceptor ends the accept loop, cancelling the signal wait and the timer removes
    // their pending waits, and stopping the gateway ends its work. After that io.run runs out of
    // work and returns.
    auto finish = [&] {
        beast::error_code ec;
        acceptor.close(ec);
        signals.cancel(ec);
        deadline.cancel();
        gateway.stop();
    };
    // A wait cancelled by finish arrives with an error, so finish does not run twice.
    signals.async_wait([&](beast::error_code ec, int) {
        if (!ec) finish();
    });
    if (options.seconds > 0) {
        // For example, --seconds 1.5 gives 1500 ms.
        deadline.expires_after(std::chrono::milliseconds((long long)(options.seconds * 1000.0)));
        deadline.async_wait([&](beast::error_code ec) {
            if (!ec) finish();
        });
    }
    // This thread reads the stations and writes every browser's audio: it
    // asks for real-time scheduling as the receiver's threads do, once its
    // helpers are started (threads inherit it). The process's first request
    // says in one line which the audio threads got.
    qvrt_request();
    // Blocks until finish has run and every pending operation has completed.
    io.run();
    // Runs only after io.run returns, so no handler is still using the receiver.
    qvrecv_destroy(receiver);
    return 0;
}
