/* webgate.h: the server inside quaverly-web, shared by the program and its
 * fuzzer.
 *
 * One thread runs everything here on one io_context: the listening socket,
 * every browser's HTTP connection and WebSocket, one stream connection per
 * station that somebody listens to, and the timer that reads the receiver's
 * list of stations. Nothing blocks that thread: a station's audio blocks go
 * into its fan-out ring (web/web.h) and each browser takes them from there
 * when its own socket is ready, so a stalled browser only falls behind (and
 * then skips ahead) by itself.
 *
 * HTTP and WebSocket are Boost.Beast's; nothing here parses a request by
 * hand. The served assets are embedded: no request ever names a file. Every
 * connection, page load and WebSocket alike, counts against --max-clients;
 * one past it gets 503 and a short page saying so.
 *
 * The sessions are templates over their byte stream so the fuzzer can run
 * them over Beast's in-memory test stream; the program uses TCP.
 */
#ifndef QV_TOOLKIT_WEBGATE_H
#define QV_TOOLKIT_WEBGATE_H

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "receiver/receiver.h"
#include "web/web.h"

namespace qvgate {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr int kDefaultMaxClients = 64;
constexpr int kMaxRefusing = 16;      // connections past the cap being answered 503 at once
constexpr size_t kHeaderLimit = 8192; // longest request head accepted
constexpr int kRequestSeconds = 10;   // to receive a whole request head
constexpr size_t kSendBytes = 2 * QVWEB_BLOCK_MAX_BYTES; // one client's write holds this much
constexpr int kSendBlocks = 8;                           // blocks in one WebSocket message at most
constexpr int kSocketSendBytes =
    48 * 1024; // a browser socket's send buffer (the kernel doubles it)

struct Config {
    int maxClients = kDefaultMaxClients;
    bool quiet = false;   // no join and leave lines
    bool timeouts = true; // the fuzzer runs without timers
};

// One browser's WebSocket, as the gateway sees it.
class Client {
public:
    virtual ~Client() = default;
    // Audio or text is waiting: start a write if none is in flight.
    virtual void wake() = 0;
    // Closes the WebSocket (the gateway shuts down).
    virtual void close() = 0;

    uint64_t id = 0;
    std::string peer;        // "address:port" of the browser
    std::string station;     // sid heard, "" when none
    QvWebCursor cursor = {}; // where it is in that station's ring
    uint64_t joinedNs = 0;
    std::shared_ptr<const std::string> text; // the newest text message not yet sent
};

class StationLink;

class Gateway {
public:
    Gateway(net::io_context &io, QvRecv *receiver, const Config &config);
    ~Gateway();

    // Starts the timer that follows the receiver's list and the stations heard.
    void start();
    // Closes every station connection and browser, stops the timer.
    void stop();

    // Connection count against --max-clients: admit is 1 while under the cap
    // (the caller then calls release once), else 0.
    bool admit();
    void release();
    // Refusals in flight (503 pages being written), bounded by kMaxRefusing.
    bool admit_refusal();
    void release_refusal();

    void join(Client *client);
    void leave(Client *client);
    // Commands of a client's page; play answers "" or why it cannot.
    std::string play(Client *client, const char *sid);
    void stop_playing(Client *client);
    // The ring of the station a client hears, or null.
    const QvWebRing *ring_of(const Client *client) const;

    std::string status_json() const;   // /status
    std::string stations_json() const; // the page's station list
    const std::string &page() const;
    int max_clients() const { return config_.maxClients; }
    bool timeouts() const { return config_.timeouts; }

    // Called by a station connection.
    void audio_arrived(StationLink *link);
    void log_line(const char *format, ...) __attribute__((format(printf, 2, 3)));
    // A join/leave line: rate-limited.
    void log_peer_line(const char *format, ...) __attribute__((format(printf, 2, 3)));

private:
    void tick();
    void refresh_sources();
    StationLink *link_for(const std::string &sid) const;

    net::io_context &io_;
    QvRecv *receiver_;
    Config config_;
    net::steady_timer timer_;
    bool running_ = false;
    int open_ = 0;
    int refusing_ = 0;
    uint64_t nextClientId_ = 1;
    uint64_t lastListNs_ = 0;
    std::vector<Client *> clients_;
    std::vector<QvRecvInfo> sources_;
    std::vector<std::shared_ptr<StationLink>> links_;
    QvWebLines lines_ = {};
    std::string page_;
};

uint64_t now_ns();
// The wall clock (CLOCK_REALTIME) in microseconds: the blocks' stamps (web/web.h).
uint64_t wall_us();

// The response to a request that is not a WebSocket upgrade, by route.
http::response<http::string_body>
respond(const Gateway &gateway, const http::request<http::empty_body> &request, bool refused);

// ---- One browser's WebSocket ----------------------------------------------------

template <class Stream>
class SocketSession : public Client, public std::enable_shared_from_this<SocketSession<Stream>> {
public:
    SocketSession(Stream &&stream, Gateway &gateway, std::string peer)
        : ws_(std::move(stream)), gateway_(gateway), out_(kSendBytes) {
        this->peer = std::move(peer);
    }
    ~SocketSession() override {
        if (joined_) gateway_.leave(this);
        gateway_.release();
    }

    void run(http::request<http::empty_body> request) {
        if (gateway_.timeouts())
            ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.set_option(websocket::stream_base::decorator([](websocket::response_type &response) {
            response.set(http::field::server, "quaverly-web");
        }));
        ws_.read_message_max(QVWEB_COMMAND_MAX_BYTES);
        ws_.async_accept(request, [self = this->shared_from_this()](beast::error_code ec) {
            self->on_accept(ec);
        });
    }

    void wake() override {
        if (writing_ || closed_) return;
        if (text) {
            std::shared_ptr<const std::string> message = std::move(text);
            text.reset();
            writing_ = true;
            ws_.text(true);
            ws_.async_write(net::buffer(*message),
                            [self = this->shared_from_this(),
                             message](beast::error_code ec, size_t) { self->on_write(ec); });
            return;
        }
        const QvWebRing *ring = gateway_.ring_of(this);
        if (!ring) return;
        size_t bytes =
            qvweb_ring_take(ring, &cursor, out_.data(), out_.size(), kSendBlocks, nullptr);
        if (bytes == 0) return;
        qvweb_stamp_sent(out_.data(), bytes, wall_us());
        writing_ = true;
        ws_.binary(true);
        ws_.async_write(net::buffer(out_.data(), bytes),
                        [self = this->shared_from_this()](beast::error_code ec, size_t) {
                            self->on_write(ec);
                        });
    }

    void close() override {
        if (closed_) return;
        closed_ = true;
        ws_.async_close(websocket::close_code::going_away,
                        [self = this->shared_from_this()](beast::error_code) {});
    }

private:
    void on_accept(beast::error_code ec) {
        if (ec) return;
        joined_ = true;
        gateway_.join(this);
        read();
        wake();
    }

    void read() {
        in_.clear();
        ws_.async_read(in_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
            self->on_read(ec);
        });
    }

    void on_read(beast::error_code ec) {
        if (ec) {
            // A malformed or oversized frame, a close or a lost connection:
            // this client ends; nobody else notices.
            closed_ = true;
            if (joined_) gateway_.leave(this);
            joined_ = false;
            return;
        }
        char sid[9] = {0};
        auto data = in_.cdata();
        int command = ws_.got_text()
                          ? qvweb_parse_command((const uint8_t *)data.data(), data.size(), sid)
                          : QVWEB_COMMAND_BAD;
        if (command == QVWEB_COMMAND_BAD) {
            closed_ = true;
            if (joined_) gateway_.leave(this);
            joined_ = false;
            ws_.async_close(websocket::close_code::policy_error,
                            [self = this->shared_from_this()](beast::error_code) {});
            return;
        }
        std::string reply;
        if (command == QVWEB_COMMAND_PLAY) {
            std::string why = gateway_.play(this, sid);
            reply = why.empty() ? std::string("{\"playing\":\"") + sid + "\"}"
                                : "{\"error\":\"" + why + "\"}";
        } else {
            gateway_.stop_playing(this);
            reply = "{\"playing\":null}";
        }
        text = std::make_shared<const std::string>(std::move(reply));
        wake();
        read();
    }

    void on_write(beast::error_code ec) {
        writing_ = false;
        if (ec) {
            closed_ = true;
            if (joined_) gateway_.leave(this);
            joined_ = false;
            return;
        }
        wake();
    }

    websocket::stream<Stream> ws_;
    Gateway &gateway_;
    beast::flat_buffer in_;
    std::vector<uint8_t> out_;
    bool writing_ = false;
    bool closed_ = false;
    bool joined_ = false;
};

// ---- One HTTP connection ------------------------------------------------------

template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
public:
    // counted: the connection holds a place under --max-clients (else it is
    // one past the cap, answered 503 and closed).
    HttpSession(Stream &&stream, Gateway &gateway, bool counted, std::string peer)
        : stream_(std::move(stream)), gateway_(gateway), counted_(counted), peer_(std::move(peer)) {
    }
    ~HttpSession() {
        if (counted_) gateway_.release();
        if (refusing_) gateway_.release_refusal();
    }

    void run() {
        refusing_ = !counted_;
        read();
    }

private:
    static constexpr bool kTcp = std::is_same<Stream, beast::tcp_stream>::value;

    void read() {
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(0);
        if constexpr (kTcp) {
            if (gateway_.timeouts()) stream_.expires_after(std::chrono::seconds(kRequestSeconds));
        }
        http::async_read(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        if (ec) {
            // A malformed request gets 400 when the head could not be read;
            // a closed or timed-out connection just ends.
            if (ec == http::error::end_of_stream || ec == net::error::eof ||
                ec == beast::error::timeout || ec == net::error::connection_reset)
                return shut();
            auto response =
                std::make_shared<http::response<http::string_body>>(http::status::bad_request, 11);
            response->set(http::field::content_type, "text/plain; charset=utf-8");
            response->set(http::field::server, "quaverly-web");
            response->body() = "Bad request\n";
            response->keep_alive(false);
            response->prepare_payload();
            return send(response);
        }
        http::request<http::empty_body> request = parser_->release();
        if (counted_ &&
            qvweb_route(request.target().data(), request.target().size()) == QVWEB_SOCKET &&
            websocket::is_upgrade(request) && request.method() == http::verb::get) {
            if constexpr (kTcp) stream_.expires_never();
            // The WebSocket takes over the connection and its place under the cap.
            counted_ = false;
            std::make_shared<SocketSession<Stream>>(std::move(stream_), gateway_, peer_)
                ->run(std::move(request));
            return;
        }
        auto response = std::make_shared<http::response<http::string_body>>(
            respond(gateway_, request, !counted_));
        send(response);
    }

    void send(std::shared_ptr<http::response<http::string_body>> response) {
        http::async_write(stream_, *response,
                          [self = this->shared_from_this(), response](beast::error_code, size_t) {
                              self->shut();
                          });
    }

    // Every response closes its connection: a browser then holds one place
    // under the cap (its WebSocket), not an idle page connection too.
    void shut() {
        beast::error_code ec;
        if constexpr (kTcp) {
            stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        } else {
            stream_.close();
        }
    }

    Stream stream_;
    Gateway &gateway_;
    bool counted_;
    bool refusing_ = false;
    std::string peer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
};

} // namespace qvgate

#endif
