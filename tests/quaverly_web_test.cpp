// Tests of quaverly-web as its own process against a real station in this
// process: its answers over HTTP, its usage, the cap on connections, a
// misbehaving WebSocket client, and the load of 50 WebSocket clients of which
// one never reads. The clients are Beast's, on loopback.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "stream/stream.h"
#include "support/process.h"
#include "support/scratch_dir.h"
#include "support/station_feeder.h"
#include "web/web.h"

#ifndef QV_WEB_TOOL
#define QV_WEB_TOOL "quaverly-web"
#endif
#ifndef QV_LISTEN_TOOL
#define QV_LISTEN_TOOL "quaverly-listen"
#endif

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// ---- Usage --------------------------------------------------------------------------

struct UsageCase {
    const char *arguments;
    int code;
    const char *says; // on standard output (code 0) or standard error
};

// Each case runs the tool once and looks for a piece of text rather than the whole message; every
// exit-2 case must also point the user to --help on standard error.
TEST(QuaverlyWebUsage, BadUsageExitsTwoAndHelpAndVersionExitZero) {
    const UsageCase cases[] = {
        {"--help", 0, "usage: quaverly-web"},
        {"--version", 0, "quaverly-web "},
        {"--bogus", 2, "unknown option --bogus"},
        {"extra", 2, "unexpected argument extra"},
        {"--listen", 2, "--listen needs a value"},
        {"--listen 1.2.3.4.5:80", 2, "--listen needs ADDR:PORT"},
        {"--listen ::1:80", 2, "--listen needs ADDR:PORT"},
        {"--listen 127.0.0.1:70000", 2, "--listen needs ADDR:PORT"},
        {"--max-clients 0", 2, "--max-clients must be"},
        {"--max-clients many", 2, "--max-clients must be"},
        {"--ports 9-1", 2, "--ports must look like"},
        {"--seconds -1", 2, "--seconds needs a positive number"},
    };
    for (const UsageCase &c : cases) {
        qvtest::ToolRun run = qvtest::run_tool(QV_WEB_TOOL, c.arguments);
        EXPECT_EQ(run.code, c.code) << c.arguments << "\n" << run.err;
        // Help and version are read from standard output and errors from standard error, so a
        // message sent to the wrong stream fails the find.
        const std::string &text = c.code == 0 ? run.out : run.err;
        EXPECT_NE(text.find(c.says), std::string::npos) << c.arguments << ": " << text;
        if (c.code == 2) {
            EXPECT_NE(run.err.find("see quaverly-web --help"), std::string::npos) << c.arguments;
        }
    }
}

TEST(QuaverlyWebUsage, TakenPortFailsWithOneLine) {
    net::io_context io;
    // Port 0 lets the system choose a free port, and the acceptor keeps it bound while the tool
    // tries it, so the tool must fail with exit code 1.
    tcp::acceptor taken(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    std::string listen = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
    qvtest::ToolRun run = qvtest::run_tool(QV_WEB_TOOL, "--listen " + listen + " --seconds 5");
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_NE(run.err.find("quaverly-web: cannot serve on 127.0.0.1"), std::string::npos)
        << run.err;
}

// ---- A station and a gateway ------------------------------------------------------

// A station in this process fed with a tone, and quaverly-web finding it on
// its port alone.
class QuaverlyWebTest : public ::testing::Test {
protected:
    // Created in SetUp and deleted in TearDown only after qvstream_destroy has run on it.
    QvStation *station = nullptr;
    StationFeeder feeder;
    qvtest::ScratchDir dir{"qvweb"};
    qvtest::Process gateway;
    unsigned short port = 0;
    std::string sid;

    // An ASSERT here returns from SetUp early, so sid stays empty and the feeder is not started
    // when init or start fails.
    void SetUp() override {
        station = new QvStation;
        ASSERT_EQ(qvstream_init(station, "quaverly-bx", "Web Tone", "output", "out", 0, ""), 0);
        ASSERT_EQ(qvstream_start(station), 0);
        sid = station->sid;
        // 480 frames at 48000 Hz is a 10 ms chunk, about 100 blocks a second; the block counts the
        // tests expect are based on this.
        ToneSpec tone;
        tone.rate = 48000.0;
        tone.chunk = 480;
        feeder.start(station, tone);
    }
    // The gateway is stopped first, so it lets go of the station before the feeder and the station
    // are torn down.
    void TearDown() override {
        qvtest::stop(gateway);
        feeder.stop();
        qvstream_destroy(station);
        delete station;
    }

    // Starts the gateway; true once it serves and lists the station.
    bool start_gateway(const std::vector<std::string> &extra = {}) {
        // A range of one port, such as "5004-5004" for port 5004, so the gateway looks for this
        // station and no other.
        std::string ports = std::to_string(station->port) + "-" + std::to_string(station->port);
        // Listening on port 0 makes the gateway choose its own port, which is then read back from
        // the line it prints.
        std::vector<std::string> args = {QV_WEB_TOOL, "--listen", "127.0.0.1:0", "--ports", ports};
        args.insert(args.end(), extra.begin(), extra.end());
        gateway = qvtest::spawn(args, dir.path() + "/web.out", dir.path() + "/web.err");
        if (qvtest::wait_for(gateway.out, "open http://127.0.0.1:", 10) == std::string::npos)
            return false;
        std::smatch m;
        std::string out = qvtest::slurp(gateway.out);
        // The number captured after the address becomes the port that get() and the clients use.
        if (!std::regex_search(out, m, std::regex("http://127\\.0\\.0\\.1:([0-9]+)/")))
            return false;
        port = (unsigned short)std::stoi(m[1]);
        // Polls /status every 0.2 s for up to 15 s; a failed get gives an empty body, so this loop
        // also tolerates a gateway that is not yet answering.
        for (double until = qvtest::now_seconds() + 15; qvtest::now_seconds() < until;) {
            if (get("/status").body().find(sid) != std::string::npos) return true;
            qvtest::sleep_seconds(0.2);
        }
        return false;
    }

    // Opens one connection per request on its own io_context; any connect, write or read error
    // becomes status unknown instead of an exception.
    http::response<http::string_body> get(const std::string &target,
                                          http::verb verb = http::verb::get) {
        http::response<http::string_body> response;
        try {
            net::io_context io;
            tcp::socket socket(io);
            socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
            http::request<http::empty_body> request(verb, target, 11);
            request.set(http::field::host, "127.0.0.1");
            http::write(socket, request);
            beast::flat_buffer buffer;
            http::response_parser<http::string_body> parser;
            // A HEAD answer has headers but no body, so the parser is told not to wait for one;
            // otherwise the read would keep waiting for body bytes.
            parser.skip(verb == http::verb::head);
            http::read(socket, buffer, parser);
            response = parser.release();
        } catch (const std::exception &) {
            response.result(http::status::unknown);
        }
        return response;
    }

    std::string errors() { return qvtest::slurp(gateway.err); }
};

TEST_F(QuaverlyWebTest, AnswersThePageTheStatusAndNothingElse) {
    ASSERT_TRUE(start_gateway()) << errors();
    http::response<http::string_body> page = get("/");
    EXPECT_EQ(page.result(), http::status::ok);
    EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_NE(page.body().find("AudioWorkletNode"), std::string::npos);
    // A query string and the name /index.html must still give exactly the same page.
    EXPECT_EQ(get("/index.html?x=1").body(), page.body());
    http::response<http::string_body> head = get("/", http::verb::head);
    EXPECT_EQ(head.result(), http::status::ok);
    EXPECT_TRUE(head.body().empty());

    http::response<http::string_body> status = get("/status");
    EXPECT_EQ(status.result(), http::status::ok);
    EXPECT_EQ(status[http::field::content_type], "application/json");
    EXPECT_NE(status.body().find("\"sid\":\"" + sid + "\",\"name\":\"Web Tone\""),
              std::string::npos)
        << status.body();

    // No path from a request ever reaches a file.
    for (const char *target : {"/nothing", "/../../etc/passwd", "/%2e%2e/etc/passwd", "//status",
                               "/status/", "/index.html/..", "/web/page.html", "/favicon.ico"}) {
        // Covers traversal, encoded dots, doubled and trailing slashes and unknown names: each
        // must be a 404, and none may carry the password file's contents.
        http::response<http::string_body> answer = get(target);
        EXPECT_EQ(answer.result(), http::status::not_found) << target;
        EXPECT_EQ(answer.body().find("root:"), std::string::npos) << target;
    }
    EXPECT_EQ(get("/", http::verb::post).result(), http::status::method_not_allowed);
    // A plain GET on /ws with no upgrade headers must be refused as 426.
    EXPECT_EQ(get("/ws").result(), http::status::upgrade_required);
}

// ---- WebSocket clients --------------------------------------------------------------

// One browser-like client: joins, plays the station and checks that the
// browser blocks it gets follow one another without a hole.
struct WsClient : std::enable_shared_from_this<WsClient> {
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buffer;
    std::string command;
    bool stall = false;  // never reads after its command
    bool binary = false; // sends its command as a binary message
    // open is set once the handshake succeeds; closed is set by fail() on any error, including the
    // gateway closing the connection.
    bool open = false, closed = false;
    uint64_t blocks = 0, holes = 0, texts = 0;
    // The index the next block should start at; have stays false until the first block, so that
    // block cannot count as a hole.
    uint64_t next = 0;
    bool have = false;
    std::string error;

    WsClient(net::io_context &io, std::string command, bool stall)
        : ws(io), command(std::move(command)), stall(stall) {}

    // The chain is connect, handshake, send the command, then read until an error; each handler
    // holds self, so the client stays alive while operations are pending.
    void start(unsigned short port) {
        auto self = shared_from_this();
        if (stall) {
            // A small receive buffer: this one's queue at the gateway fills at once.
            ws.next_layer().open(tcp::v4());
            ws.next_layer().set_option(net::socket_base::receive_buffer_size(4096));
        }
        ws.next_layer().async_connect(
            tcp::endpoint(net::ip::make_address("127.0.0.1"), port), [self](beast::error_code ec) {
                if (ec) return self->fail(ec);
                self->ws.async_handshake("127.0.0.1", "/ws", [self](beast::error_code ec) {
                    if (ec) return self->fail(ec);
                    self->open = true;
                    // Chooses the frame type for the command, so a client can send it as binary to
                    // test how the gateway handles that.
                    self->ws.text(!self->binary);
                    self->ws.async_write(net::buffer(self->command),
                                         [self](beast::error_code ec, size_t) {
                                             if (ec) return self->fail(ec);
                                             // The stalled client never reads, so its small
                                             // receive buffer fills and the gateway's sends to it
                                             // back up.
                                             if (!self->stall) self->read();
                                         });
                });
            });
    }
    void read() {
        auto self = shared_from_this();
        ws.async_read(buffer, [self](beast::error_code ec, size_t) {
            if (ec) return self->fail(ec);
            self->take();
            // Each message is parsed whole by take(), so the buffer is emptied before the next
            // read.
            self->buffer.clear();
            self->read();
        });
    }
    void take() {
        if (ws.got_text()) {
            texts++;
            return;
        }
        auto data = buffer.cdata();
        const uint8_t *bytes = (const uint8_t *)data.data();
        size_t held = data.size();
        // Walks the blocks packed in one message until qvweb_block_size gives 0; the frame count
        // is a little-endian 16-bit value at bytes 2-3 and the index a little-endian 64-bit value
        // at bytes 4-11. Example: index 960 with 480 frames sets next to 1440, so a following
        // block at 1440 is no hole, but one at 1920 is.
        while (size_t size = qvweb_block_size(bytes, held)) {
            uint64_t index = 0;
            for (int i = 0; i < 8; i++) index |= (uint64_t)bytes[4 + i] << (8 * i);
            uint32_t frames = bytes[2] | (bytes[3] << 8);
            if (have && index != next) holes++;
            have = true;
            next = index + frames;
            blocks++;
            bytes += size;
            held -= size;
        }
        // Bytes left over mean the message did not split evenly into blocks.
        if (held) error = "a message that is not whole browser blocks";
    }
    void fail(beast::error_code ec) {
        closed = true;
        // Keeps the first reason recorded, so a later socket error does not replace a framing
        // error from take().
        if (error.empty()) error = ec.message();
    }
};

// Runs io for seconds on this thread.
void run_for(net::io_context &io, double seconds) {
    // After a run returns, the context is stopped and will not run again until restarted.
    io.restart();
    io.run_for(std::chrono::milliseconds((long)(seconds * 1000)));
}

// Returns the process's user plus system CPU time in clock ticks, or 0 if the stat file holds no
// ')'.
uint64_t process_cpu_ticks(pid_t pid) {
    std::string stat = qvtest::slurp("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may itself contain spaces, so the search starts after the
    // last ')'; skipping ") " makes the first token field 3.
    size_t at = stat.rfind(')');
    if (at == std::string::npos) return 0;
    std::istringstream fields(stat.substr(at + 2));
    std::string field;
    uint64_t utime = 0, stime = 0;
    // Counting starts at 3 so that i matches the field numbers; utime is field 14 and stime field
    // 15.
    for (int i = 3; i <= 15 && fields >> field; i++) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return utime + stime;
}

TEST_F(QuaverlyWebTest, FiftyClientsGetEveryBlockWhileOneStallsAndTheStationKeepsItsListeners) {
    ASSERT_TRUE(start_gateway()) << errors();
    // Another listener of the station, beside the gateway.
    qvtest::Process listener = qvtest::spawn(
        {QV_LISTEN_TOOL, "127.0.0.1", std::to_string(station->port), "--seconds", "9", "--quiet"},
        dir.path() + "/listen.out", dir.path() + "/listen.err");

    net::io_context io;
    std::vector<std::shared_ptr<WsClient>> clients;
    for (int i = 0; i < 50; i++) {
        // Only client 0 stalls; the other 49 read everything.
        clients.push_back(std::make_shared<WsClient>(io, "play " + sid, i == 0));
        clients.back()->start(port);
    }
    // Two seconds let every client connect and start playing before CPU time is measured.
    run_for(io, 2.0);
    long ticks_per_second = sysconf(_SC_CLK_TCK);
    uint64_t cpu_before = process_cpu_ticks(gateway.pid);
    double before = qvtest::now_seconds();
    // scripts/web-soak measures longer (QV_WEB_LOAD_SECONDS, up to 2 minutes).
    double measure_seconds = 5.0;
    if (const char *seconds = getenv("QV_WEB_LOAD_SECONDS"))
        measure_seconds = std::min(120.0, std::max(1.0, atof(seconds)));
    run_for(io, measure_seconds);
    // CPU seconds divided by wall seconds; for example, 25 ticks at 100 ticks a second over 5 s
    // gives 5%.
    double cpu_percent = 100.0 * (double)(process_cpu_ticks(gateway.pid) - cpu_before) /
                         (double)ticks_per_second / (qvtest::now_seconds() - before);
    std::string status = get("/status").body();
    std::string rss = qvtest::slurp("/proc/" + std::to_string(gateway.pid) + "/status");
    double rss_kib = qvtest::number_after(rss, "VmRSS:");
    double peak_kib = qvtest::number_after(rss, "VmHWM:");
    // The line reports "pass" while CPU use is at or under 5%; only the printed label depends on
    // this, not the test result.
    printf("SOAK-FIGURE|web_load_%.0fs|gateway_cpu_percent_50_clients|%.2f|5|%s\n", measure_seconds,
           cpu_percent, cpu_percent <= 5 ? "pass" : "over");
    printf("SOAK-FIGURE|web_load_%.0fs|gateway_rss_kib|%.0f|-|info\n", measure_seconds, rss_kib);
    printf("SOAK-FIGURE|web_load_%.0fs|gateway_peak_rss_kib|%.0f|-|info\n", measure_seconds,
           peak_kib);

    // Starts at 1 because client 0, the stalled one, is checked separately.
    for (size_t i = 1; i < clients.size(); i++) {
        const WsClient &c = *clients[i];
        EXPECT_TRUE(c.open && !c.closed) << "client " << i << ": " << c.error;
        EXPECT_EQ(c.holes, 0u) << "client " << i;
        EXPECT_GE(c.blocks, 450u) << "client " << i; // 7 s at least is 700 blocks; generous
        EXPECT_GE(c.texts, 2u) << "client " << i;    // the station list, and the play answer
    }
    EXPECT_TRUE(clients[0]->open);
    // The stalled client alone skipped ahead; the gateway holds one connection.
    beast::error_code ec;
    // The gateway names each client by its peer address, which is the stalled client's local port
    // on loopback.
    std::string stalled = "\"peer\":\"127.0.0.1:" +
                          std::to_string(clients[0]->ws.next_layer().local_endpoint(ec).port()) +
                          "\"";
    size_t dropped_counts = 0;
    // For each "dropped" count, the entry start is found by searching backwards for {"id":, and
    // the field after the first comma is compared with the stalled peer; only that client may have
    // dropped anything.
    for (size_t at = 0; (at = status.find("\"dropped\":", at)) != std::string::npos; at++) {
        size_t entry = status.rfind("{\"id\":", at);
        bool is_stalled = status.compare(status.find(",", entry) + 1, stalled.size(), stalled) == 0;
        double dropped = qvtest::number_after(status, "\"dropped\":", at);
        if (is_stalled)
            EXPECT_GT(dropped, 0) << status;
        else
            EXPECT_EQ(dropped, 0) << status;
        dropped_counts++;
    }
    // One dropped count for each of the 50 clients.
    EXPECT_EQ(dropped_counts, 50u) << status;
    EXPECT_NE(status.find("\"state\":\"live\",\"clients\":50,"), std::string::npos) << status;
    EXPECT_NE(status.find("\"connections\":1}"), std::string::npos) << status;

    // The listener ran for 9 s alone, so waiting up to 15 s leaves it time to exit on its own.
    ASSERT_EQ(qvtest::finish(listener, 15), 0) << qvtest::slurp(listener.err);
    std::string heard = qvtest::slurp(listener.out);
    // The gateway's load must not have cost this other listener any frames.
    EXPECT_NE(heard.find(" 0 gaps of 0 frames missing"), std::string::npos) << heard;

    // Fifty joins at once: some lines are left out and counted, never all written.
    for (auto &c : clients) {
        beast::error_code ec;
        // The sockets are closed directly, without a WebSocket close, and the log is read after a
        // pause so the gateway can note the departures.
        c->ws.next_layer().close(ec);
    }
    qvtest::sleep_seconds(1.5);
    std::string log = errors();
    size_t joined = 0;
    for (size_t at = 0; (at = log.find(") joined;", at)) != std::string::npos; at++) joined++;
    // Fewer than 50 join lines, plus the note about lines left out, show that the log is limited
    // during a burst of joins.
    EXPECT_LT(joined, 50u) << log;
    EXPECT_NE(log.find("client lines left out"), std::string::npos) << log;
}

TEST_F(QuaverlyWebTest, PastTheCapA503PageAndBackWhenOneLeaves) {
    ASSERT_TRUE(start_gateway({"--max-clients", "2"})) << errors();
    net::io_context io;
    auto a = std::make_shared<WsClient>(io, "play " + sid, false);
    auto b = std::make_shared<WsClient>(io, "play " + sid, false);
    a->start(port);
    b->start(port);
    run_for(io, 1.0);
    ASSERT_TRUE(a->open && b->open) << a->error << " / " << b->error;
    // With two clients at the cap of 2, even a plain page request gets the 503 page.
    http::response<http::string_body> full = get("/");
    EXPECT_EQ(full.result(), http::status::service_unavailable);
    EXPECT_NE(full.body().find("This gateway is full"), std::string::npos) << full.body();
    auto c = std::make_shared<WsClient>(io, "play " + sid, false);
    c->start(port);
    run_for(io, 1.0);
    // The third client's handshake must not complete while the gateway is full.
    EXPECT_FALSE(c->open);

    beast::error_code ec;
    // Closing a's socket frees one place; 0.5 s of io lets the gateway notice before the page is
    // asked for again.
    a->ws.next_layer().close(ec);
    run_for(io, 0.5);
    EXPECT_EQ(get("/").result(), http::status::ok);
    // b kept playing throughout, so its block count is well past 50.
    EXPECT_GT(b->blocks, 50u);
}

struct BadFrameCase {
    const char *name;
    std::string message;
};

TEST_F(QuaverlyWebTest, AMalformedOrOversizedMessageClosesThatClientOnly) {
    ASSERT_TRUE(start_gateway()) << errors();
    // Covers an oversized command, an unknown command, a sid that is not hex, and a binary
    // message.
    const BadFrameCase cases[] = {
        {"oversized", "play " + std::string(200, 'a')},
        {"not a command", "rm -rf /"},
        {"a sid that is not hex", "play ../../..."},
        {"binary", std::string("\x01\x02", 2)},
    };
    net::io_context io;
    auto steady = std::make_shared<WsClient>(io, "play " + sid, false);
    steady->start(port);
    run_for(io, 1.0);
    for (const BadFrameCase &c : cases) {
        auto bad = std::make_shared<WsClient>(io, c.message, false);
        // Only the binary case sends its message in a binary frame.
        bad->binary = c.name == std::string("binary");
        bad->start(port);
        run_for(io, 1.0);
        // Each bad client must finish its handshake and then be closed because of what it sent.
        EXPECT_TRUE(bad->open) << c.name;
        EXPECT_TRUE(bad->closed) << c.name << ": the gateway kept it";
    }
    uint64_t before = steady->blocks;
    run_for(io, 1.0);
    EXPECT_FALSE(steady->closed) << steady->error;
    // About 100 blocks a second are expected, so more than 50 new blocks in a second, with no
    // holes, show the steady client was not affected.
    EXPECT_GT(steady->blocks, before + 50);
    EXPECT_EQ(steady->holes, 0u);
}

} // namespace
