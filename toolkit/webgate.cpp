/* webgate.cpp: the gateway's stations, clients and answers. See webgate.h. */
#include "toolkit/webgate.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "compat/compat.h"
#include "stream/wire.h"
#include "toolkit/web_page.h" // generated from web/page.html: kWebPage, kWebPageSize

namespace qvgate {

namespace {

// The tick runs every 250 ms, so with kListEveryNs at 500 ms the station list goes out on every
// second tick, and the dial and linger checks below are only as precise as this period.
constexpr int kTickMs = 250;
constexpr uint64_t kListEveryNs = 500000000ull; // station list to every page
constexpr uint64_t kLingerNs = 5000000000ull;   // a station nobody hears is let go after this
constexpr uint64_t kRedialNs = 2000000000ull;   // between connection attempts
constexpr uint64_t kConnectNs = 3000000000ull;  // to connect and hear the header
// rx_ is sized to hold one message of the longest length the wire library accepts from a station,
// plus four bytes.
constexpr size_t kReceiveBytes = QVWIRE_LISTENER_MAX_L + 4;
constexpr uint64_t kWakeEveryBlocks = 2; // 20 ms of audio per WebSocket message

// Indexed by the state value; stations_json and status_json show any value outside 0 to 5 as index
// 0, "available".
const char *const kStateWords[] = {"available", "connecting", "live", "paused", "ended", "waiting"};

// A text as a JSON string, quotes included: whatever a station or DNS-SD
// record put in a name stays text on the page.
std::string json_text(const char *text) {
    std::string out = "\"";
    for (const char *p = text; *p; ++p) {
        unsigned char c = (unsigned char)*p;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20 || c == 0x7f || c == '<' || c == '>' || c == '&') {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

double decibels(float value) { return value > 0.0f ? 20.0 * log10((double)value) : -120.0; }

} // namespace

// A monotonic clock, so the timeouts, linger and redial spacing are not moved by changes to the
// wall clock.
uint64_t now_ns() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000ull + (uint64_t)t.tv_nsec;
}

uint64_t wall_us() {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (uint64_t)t.tv_sec * 1000000ull + (uint64_t)t.tv_nsec / 1000u;
}

// ---- One station connection ----------------------------------------------------

// The gateway's own stream connection to one station, shared by every client
// that hears it. It speaks the wire library's messages as any listener does
// and only ever reads audio: it changes nothing on the station.
class StationLink : public std::enable_shared_from_this<StationLink> {
public:
    // Links are created on demand by Gateway::play and must be held by a shared_ptr, because every
    // asynchronous step captures shared_from_this to keep the link alive until its completions
    // run.
    StationLink(net::io_context &io, Gateway &gateway, std::string sid)
        : sid(std::move(sid)), gateway_(gateway), socket_(io), resolver_(io), timer_(io),
          rx_(kReceiveBytes) {
        // The link owns the ring and destroys it in its destructor. The clients' cursors only
        // point into it through ring_of.
        ring = qvweb_ring_create();
    }
    ~StationLink() { qvweb_ring_destroy(ring); }

    // Dials host:port unless a connection is open or being made.
    void open(const std::string &host, uint32_t port) {
        if (closed_ || connecting_ || connected_) return;
        uint64_t now = now_ns();
        // Dials are spaced at least kRedialNs apart. tick calls open every 250 ms while someone
        // listens, so after a failure at t=0 the calls up to 1.75 s return here and the next dial
        // goes out at 2.0 s.
        if (now < nextDialNs_) return;
        nextDialNs_ = now + kRedialNs;
        host_ = host;
        port_ = port;
        connecting_ = true;
        state = QVRECV_CONNECTING;
        dialStartNs_ = now;
        // Each dial gets a new attempt number. Completions carry the number they were started
        // with, and stale discards any that no longer match.
        uint64_t attempt = ++attempt_;
        auto self = shared_from_this();
        // A numeric address is dialled at once; only a name goes through the
        // resolver (and its thread, which inherits this one's scheduling).
        beast::error_code numeric;
        // make_address only succeeds on a literal IPv4 or IPv6 address; its error is what sends a
        // host name to the resolver below.
        net::ip::address address = net::ip::make_address(host, numeric);
        if (!numeric) {
            socket_.async_connect(tcp::endpoint(address, (unsigned short)port),
                                  [self, attempt](beast::error_code ec) {
                                      if (!self->stale(attempt)) self->on_connect(ec);
                                  });
            return;
        }
        resolver_.async_resolve(
            host, std::to_string(port), tcp::resolver::numeric_service,
            [self, attempt](beast::error_code ec, tcp::resolver::results_type found) {
                if (self->stale(attempt)) return;
                if (ec) return self->drop("cannot resolve the address");
                // The free async_connect tries the resolved endpoints in turn and completes with
                // the first that connects.
                net::async_connect(self->socket_, found,
                                   [self, attempt](beast::error_code ec, const tcp::endpoint &) {
                                       if (!self->stale(attempt)) self->on_connect(ec);
                                   });
            });
    }

    // Ends the connection for good (no client left, or the gateway stops).
    void close() {
        // Once closed_ is set, every pending completion is stale and open refuses to dial, so a
        // closed link never reconnects.
        closed_ = true;
        beast::error_code ec;
        resolver_.cancel();
        socket_.close(ec);
        timer_.cancel();
    }

    // A connection attempt that takes too long is given up (the timer tick calls this).
    void check_dial(uint64_t now) {
        // connecting_ stays true until the station's header arrives, not just until TCP connects,
        // so the 3 s limit covers connecting, sending the hello and hearing the header.
        if (connecting_ && now - dialStartNs_ > kConnectNs) drop("no answer in time");
    }

    std::string sid;
    std::string an, dev;
    // Holds a QVRECV_* value; stations_json and status_json turn it into a word through
    // kStateWords.
    int state = QVRECV_WAITING;
    QvWebRing *ring = nullptr; // null when memory was short: nothing is relayed
    // These are non-owning pointers. Gateway::stop_playing removes a client before it goes away,
    // because Gateway::leave calls it first.
    std::vector<Client *> clients;
    uint64_t idleSinceNs = 0; // when its last client left; 0 while heard
    // blocks counts only blocks the ring accepted, gaps counts breaks in the audio timeline, and
    // connections counts each time a header completed a dial.
    uint64_t blocks = 0, gaps = 0, connections = 0;
    float peak = 0.0f; // decaying peak of the blocks heard

private:
    // A completion of an earlier connection (or of a closed link) is ignored.
    bool stale(uint64_t attempt) const { return closed_ || attempt != attempt_; }

    void on_connect(beast::error_code ec) {
        if (ec) return drop(ec.message().c_str());
        beast::error_code ignored;
        // Disables Nagle's algorithm so the small hello and any later small writes are sent at
        // once instead of being held back.
        socket_.set_option(tcp::no_delay(true), ignored);
        char dev[64] = {0};
        DWORD length = sizeof dev;
        // If the computer name cannot be read, the hello carries an empty name instead of failing.
        if (!GetComputerNameA(dev, &length)) dev[0] = 0;
        size_t size =
            qvwire_encode_hello(hello_, sizeof hello_, QVWIRE_LISTENER_APP, "quaverly-web", dev, 0);
        auto self = shared_from_this();
        uint64_t attempt = attempt_;
        net::async_write(socket_, net::buffer(hello_, size),
                         [self, attempt](beast::error_code ec, size_t) {
                             // Only a failed write of the current connection drops it; a success
                             // needs nothing, because reading has already started.
                             if (!self->stale(attempt) && ec) self->drop(ec.message().c_str());
                         });
        // The receive buffer and the audio timeline start fresh for each connection, so bytes or
        // indices left from an earlier connection never mix with the new one.
        fill_ = 0;
        haveIndex_ = false;
        read();
    }

    void read() {
        auto self = shared_from_this();
        uint64_t attempt = attempt_;
        // Each read appends after the fill_ bytes kept from an incomplete message, so a message
        // split across reads is reassembled in place.
        socket_.async_read_some(net::buffer(rx_.data() + fill_, rx_.size() - fill_),
                                [self, attempt](beast::error_code ec, size_t got) {
                                    if (!self->stale(attempt)) self->on_read(ec, got);
                                });
    }

    void on_read(beast::error_code ec, size_t got) {
        if (ec)
            return drop(ec == net::error::eof ? "the station closed the connection"
                                              : ec.message().c_str());
        fill_ += got;
        size_t used = 0;
        for (;;) {
            QvWireFrame frame;
            // Frames are parsed from offset used onward. The loop ends at the first incomplete
            // message, which stays in the buffer for the next read.
            int found =
                qvwire_frame(rx_.data() + used, fill_ - used, QVWIRE_LISTENER_MAX_L, &frame);
            if (found == QVWIRE_TOO_LONG) return drop("a message over the length limit");
            if (found != QVWIRE_COMPLETE) break;
            if (!frame.well_formed) return drop("a malformed message");
            // A false return means the link was dropped on this message; returning without read()
            // leaves no read pending on the closed socket.
            if (!take(rx_.data() + used, frame)) return;
            used += frame.total;
        }
        if (used > 0) {
            // The incomplete tail moves to the front. For example, with fill_ 1000 and used 900,
            // the last 100 bytes go to offset 0 and fill_ becomes 100.
            memmove(rx_.data(), rx_.data() + used, fill_ - used);
            fill_ -= used;
        }
        read();
    }

    // One whole message; false when the connection ended on it.
    bool take(const uint8_t *message, const QvWireFrame &frame) {
        const uint8_t *body = message + QVWIRE_PREFIX_BYTES;
        size_t body_length = frame.length - 4;
        switch (frame.type) {
            case QVWIRE_HEADER: {
                QvWireStation station;
                qvwire_read_header(body, body_length, &station);
                an = station.an;
                dev = station.dev;
                // Only the first header completes a dial. A later header on a live connection just
                // refreshes the name and computer.
                if (connecting_) {
                    connecting_ = false;
                    connected_ = true;
                    connections++;
                    state = QVRECV_LIVE;
                    gateway_.log_line("station %s \"%s\" connected (%s:%u)", sid.c_str(),
                                      an.c_str(), host_.c_str(), port_);
                }
                return true;
            }
            case QVWIRE_AUDIO: {
                QvWireAudio audio;
                // Audio that comes before the header, or that does not parse, is skipped without
                // ending the connection.
                if (!connected_ || !qvwire_parse_audio(message, frame.total, &audio)) return true;
                uint64_t gap = 0;
                if (qvwire_timeline(&audio, haveIndex_, nextIndex_, &gap) == QVWIRE_GAP) gaps++;
                haveIndex_ = true;
                // The next expected index is this block's index plus its frame count: a block at
                // 960 with 480 frames expects 1440 next.
                nextIndex_ = audio.index + audio.frames;
                measure(audio);
                size_t size = qvweb_encode_audio(&audio, block_, sizeof block_);
                qvweb_stamp_read(block_, size, wall_us());
                // A block that failed to encode (size 0) or that the ring did not take is neither
                // counted nor announced to the clients.
                if (size && qvweb_ring_push(ring, block_, size)) {
                    blocks++;
                    gateway_.audio_arrived(this);
                }
                return true;
            }
            case QVWIRE_STATE:
                // A state message switches the link between live and paused; it never ends the
                // connection.
                state = qvwire_parse_state(body, body_length) ? QVRECV_LIVE : QVRECV_PAUSED;
                return true;
            case QVWIRE_BYE:
                drop("the station said bye");
                // drop sets WAITING, and this overrides it with ENDED. While clients remain,
                // tick's call to open redials after kRedialNs and the state becomes connecting
                // again.
                state = QVRECV_ENDED;
                return false;
            default:
                return true;
        }
    }

    void measure(const QvWireAudio &audio) {
        float block_peak = 0.0f;
        // Blocks with no samples or flagged silent count as zero, so the peak only decays through
        // them. The loop looks at frames times two samples.
        if (audio.pcm && !(audio.flags & QVWIRE_FLAG_SILENT)) {
            for (size_t i = 0; i < (size_t)audio.frames * 2; i++)
                block_peak = std::max(block_peak, fabsf(qvwire_pcm16_sample(audio.pcm, i)));
        }
        // About 20 dB a second of fall at 100 blocks a second.
        peak = std::max(block_peak, peak * 0.977f);
    }

    void drop(const char *why) {
        bool was_connected = connected_;
        connecting_ = connected_ = false;
        // Bumping the attempt number here makes the read or write still pending on the closed
        // socket complete as stale.
        attempt_++; // whatever is still in flight belongs to this connection
        beast::error_code ec;
        socket_.close(ec);
        // The link itself stays in the gateway's list. tick redials it while it has clients, and
        // the station list shows silence until audio returns.
        state = QVRECV_WAITING;
        peak = 0.0f;
        // Failed dials never reached connected_, so repeated retries against an absent station
        // leave no log lines.
        if (was_connected) gateway_.log_line("station %s left: %s", sid.c_str(), why);
    }

    Gateway &gateway_;
    tcp::socket socket_;
    tcp::resolver resolver_;
    net::steady_timer timer_;
    std::vector<uint8_t> rx_;
    size_t fill_ = 0;
    // hello_ and block_ are members, so their bytes stay valid for as long as the asynchronous
    // write that uses them, which holds the link alive.
    uint8_t hello_[QVWIRE_HELLO_MAX_BYTES];
    uint8_t block_[QVWEB_BLOCK_MAX_BYTES];
    std::string host_;
    uint32_t port_ = 0;
    bool closed_ = false, connecting_ = false, connected_ = false;
    bool haveIndex_ = false;
    uint64_t nextIndex_ = 0;
    uint64_t nextDialNs_ = 0, dialStartNs_ = 0;
    uint64_t attempt_ = 0; // counts connections and drops
};

// ---- The gateway ------------------------------------------------------------------

Gateway::Gateway(net::io_context &io, QvRecv *receiver, const Config &config)
    : io_(io), receiver_(receiver), config_(config), timer_(io),
      page_((const char *)kWebPage, kWebPageSize) {}

// stop is written to be harmless when repeated, so a gateway that was already stopped can still be
// destroyed.
Gateway::~Gateway() { stop(); }

void Gateway::start() {
    running_ = true;
    // The first tick runs at once, reading the receiver's list before any client can ask for a
    // station; each tick then rearms the timer.
    tick();
}

void Gateway::stop() {
    // Clearing running_ makes a tick that is already queued return without rearming the timer.
    running_ = false;
    timer_.cancel();
    for (auto &link : links_) link->close();
    links_.clear();
    // The loop runs over a copy, so it is unaffected if closing a client changes clients_.
    std::vector<Client *> all = clients_;
    for (Client *client : all) client->close();
}

bool Gateway::admit() {
    // Every admit that returns true must be matched by exactly one release; the session
    // destructors in webgate.h do this.
    if (open_ >= config_.maxClients) return false;
    open_++;
    return true;
}

void Gateway::release() { open_--; }

bool Gateway::admit_refusal() {
    // This caps the 503 answers being written at once, so connections past the cap cannot pile up
    // without bound.
    if (refusing_ >= kMaxRefusing) return false;
    refusing_++;
    return true;
}

void Gateway::release_refusal() { refusing_--; }

void Gateway::join(Client *client) {
    // Client ids start at 1 and only grow. A new client gets the current station list as its first
    // text message.
    client->id = nextClientId_++;
    client->joinedNs = now_ns();
    clients_.push_back(client);
    client->text = std::make_shared<const std::string>(stations_json());
    log_peer_line("client %llu (%s) joined; %zu clients", (unsigned long long)client->id,
                  client->peer.c_str(), clients_.size());
}

void Gateway::leave(Client *client) {
    // stop_playing runs before the lookup, so a client that is not in clients_ is still detached
    // from its station.
    stop_playing(client);
    auto at = std::find(clients_.begin(), clients_.end(), client);
    if (at == clients_.end()) return;
    clients_.erase(at);
    log_peer_line("client %llu (%s) left after %.1f s; %zu clients", (unsigned long long)client->id,
                  client->peer.c_str(), (double)(now_ns() - client->joinedNs) / 1e9,
                  clients_.size());
}

StationLink *Gateway::link_for(const std::string &sid) const {
    for (const auto &link : links_)
        if (link->sid == sid) return link.get();
    return nullptr;
}

std::string Gateway::play(Client *client, const char *sid) {
    // Only a sid in the latest receiver list is accepted; asking again for the station already
    // heard returns "" and keeps the client's cursor where it is.
    bool known = false;
    for (const QvRecvInfo &info : sources_) known = known || strcmp(info.sid, sid) == 0;
    if (!known) return "no such station";
    if (client->station == sid) return "";
    stop_playing(client);
    StationLink *link = link_for(sid);
    if (!link) {
        // The first listener creates the link. Its name and computer come from the receiver's
        // record until the station's own header replaces them.
        links_.push_back(std::make_shared<StationLink>(io_, *this, sid));
        link = links_.back().get();
        for (const QvRecvInfo &info : sources_) {
            if (strcmp(info.sid, sid) != 0) continue;
            link->an = info.an;
            link->dev = info.dev;
        }
        char host[96];
        uint32_t port = 0;
        // When the receiver has no address yet, the link stays in the waiting state and tick keeps
        // trying while the client listens.
        if (qvrecv_address(receiver_, sid, host, sizeof host, &port)) link->open(host, port);
    }
    link->clients.push_back(client);
    // Clearing idleSinceNs stops the linger countdown of a link that had no listeners.
    link->idleSinceNs = 0;
    client->station = sid;
    // The client's cursor is placed in the ring of the newly chosen station.
    qvweb_cursor_join(link->ring, &client->cursor);
    return "";
}

void Gateway::stop_playing(Client *client) {
    if (client->station.empty()) return;
    if (StationLink *link = link_for(client->station)) {
        auto at = std::find(link->clients.begin(), link->clients.end(), client);
        if (at != link->clients.end()) link->clients.erase(at);
        // The last listener leaving starts the linger clock. The link is kept for kLingerNs, so
        // switching back soon reuses the open connection.
        if (link->clients.empty()) link->idleSinceNs = now_ns();
    }
    client->station.clear();
}

const QvWebRing *Gateway::ring_of(const Client *client) const {
    if (client->station.empty()) return nullptr;
    StationLink *link = link_for(client->station);
    return link ? link->ring : nullptr;
}

void Gateway::audio_arrived(StationLink *link) {
    // Clients are woken every kWakeEveryBlocks blocks and then take all they
    // have not had: fewer, larger writes for a little more delay.
    // A client whose write is stalled is held to its queue bound right away.
    for (Client *client : link->clients) qvweb_cursor_bound(link->ring, &client->cursor);
    // With kWakeEveryBlocks at 2, a head of 7 returns here and a head of 8 wakes every client.
    if (qvweb_ring_head(link->ring) % kWakeEveryBlocks != 0) return;
    for (Client *client : link->clients) client->wake();
}

void Gateway::refresh_sources() {
    QvRecvInfo records[QVRECV_MAX_SOURCES];
    int count = qvrecv_list(receiver_, records, QVRECV_MAX_SOURCES);
    // The vector is replaced whole each time, so a station that leaves the receiver's list stops
    // being playable at once.
    sources_.assign(records, records + count);
}

void Gateway::tick() {
    if (!running_) return;
    uint64_t now = now_ns();
    refresh_sources();
    for (size_t i = 0; i < links_.size();) {
        StationLink &link = *links_[i];
        // A link with no listeners for more than kLingerNs is closed and removed; i stays the same
        // because erase shifts the next link into this slot.
        if (link.clients.empty() && link.idleSinceNs && now - link.idleSinceNs > kLingerNs) {
            link.close();
            log_line("station %s let go: nobody listens", link.sid.c_str());
            links_.erase(links_.begin() + (long)i);
            continue;
        }
        link.check_dial(now);
        char host[96];
        uint32_t port = 0;
        // Only links with listeners are redialled; open itself skips links that are connected,
        // dialling or too recently dialled.
        if (!link.clients.empty() &&
            qvrecv_address(receiver_, link.sid.c_str(), host, sizeof host, &port))
            link.open(host, port);
        i++;
    }
    if (now - lastListNs_ >= kListEveryNs) {
        lastListNs_ = now;
        // All clients share one list string. Replacing a client's text drops any older list it has
        // not sent yet, so a slow client gets only the newest.
        auto list = std::make_shared<const std::string>(stations_json());
        for (Client *client : clients_) {
            client->text = list;
            client->wake();
        }
    }
    uint64_t left_out = qvweb_lines_tend(&lines_, now);
    if (left_out) log_line("%llu client lines left out", (unsigned long long)left_out);
    timer_.expires_after(std::chrono::milliseconds(kTickMs));
    // The callback captures this with no shared ownership. stop's cancel completes the wait with
    // an error, so no tick runs after stop.
    timer_.async_wait([this](beast::error_code ec) {
        if (!ec) tick();
    });
}

std::string Gateway::stations_json() const {
    std::string out = "{\"stations\":[";
    bool first = true;
    for (const QvRecvInfo &info : sources_) {
        const StationLink *link = link_for(info.sid);
        // A station with a link reports the link's state. Otherwise a merely known station shows
        // as 0, "available", and other receiver states pass through.
        int state = link ? link->state : (info.state == QVRECV_KNOWN ? 0 : info.state);
        if (state < 0 || state > 5) state = 0;
        char figures[160];
        snprintf(figures, sizeof figures,
                 ",\"local\":%s,\"state\":\"%s\",\"level\":%.1f,\"clients\":%zu}",
                 info.local ? "true" : "false", kStateWords[state],
                 link ? decibels(link->peak) : -120.0, link ? link->clients.size() : (size_t)0);
        out += first ? "" : ",";
        out += "{\"sid\":" + json_text(info.sid) + ",\"name\":" + json_text(info.an) +
               ",\"computer\":" + json_text(info.dev) + ",\"kind\":" + json_text(info.kind) +
               figures;
        first = false;
    }
    char tail[96];
    snprintf(tail, sizeof tail, "],\"clients\":%zu,\"maxClients\":%d}", clients_.size(),
             config_.maxClients);
    // The result has the form {"stations":[...],"clients":N,"maxClients":M}.
    return out + tail;
}

std::string Gateway::status_json() const {
    std::string out = stations_json();
    // stations_json always ends with '}', so dropping it lets the connection count, links and
    // client list join the same object.
    out.pop_back(); // the closing brace: the links and clients follow
    out += ",\"connections\":" + std::to_string(open_) + ",\"links\":[";
    bool first = true;
    for (const auto &link : links_) {
        char text[256];
        snprintf(text, sizeof text,
                 "%s{\"sid\":%s,\"state\":\"%s\",\"clients\":%zu,\"blocks\":%llu,\"gaps\":%llu,"
                 "\"connections\":%llu}",
                 first ? "" : ",", json_text(link->sid.c_str()).c_str(),
                 kStateWords[link->state >= 0 && link->state <= 5 ? link->state : 0],
                 link->clients.size(), (unsigned long long)link->blocks,
                 (unsigned long long)link->gaps, (unsigned long long)link->connections);
        out += text;
        first = false;
    }
    out += "],\"clientList\":[";
    first = true;
    for (const Client *client : clients_) {
        const QvWebRing *ring = ring_of(client);
        char text[256];
        snprintf(text, sizeof text,
                 "%s{\"id\":%llu,\"peer\":%s,\"station\":%s,\"sent\":%llu,\"dropped\":%llu,"
                 "\"skips\":%llu,\"queue\":%llu}",
                 first ? "" : ",", (unsigned long long)client->id,
                 json_text(client->peer.c_str()).c_str(),
                 client->station.empty() ? "null" : json_text(client->station.c_str()).c_str(),
                 (unsigned long long)client->cursor.sent,
                 (unsigned long long)client->cursor.dropped,
                 (unsigned long long)client->cursor.skips,
                 (unsigned long long)qvweb_cursor_lag(ring, &client->cursor));
        out += text;
        first = false;
    }
    return out + "]}";
}

const std::string &Gateway::page() const { return page_; }

// Quiet mode silences every log line, not just the join and leave lines. Lines are cut to 511
// characters.
void Gateway::log_line(const char *format, ...) {
    if (config_.quiet) return;
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    fprintf(stderr, "quaverly-web: %s\n", line);
}

void Gateway::log_peer_line(const char *format, ...) {
    if (config_.quiet) return;
    uint64_t now = now_ns();
    // Lines already suppressed are reported first, so the count of left-out lines appears before
    // the next line that is let through.
    uint64_t left_out = qvweb_lines_tend(&lines_, now);
    if (left_out) log_line("%llu client lines left out", (unsigned long long)left_out);
    // Lines past the rate limit are counted for the next report instead of printed.
    if (!qvweb_lines_admit(&lines_, now)) return;
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    fprintf(stderr, "quaverly-web: %s\n", line);
}

// ---- Answers -----------------------------------------------------------------------

namespace {

const char kRefusedPage[] =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "<title>Quaverly: gateway full</title></head><body style=\"font-family:sans-serif;"
    "padding:2em\"><h1>This gateway is full</h1><p>It already serves as many listeners as it "
    "was started for. Try again when someone has left.</p></body></html>\n";

const char kNotFoundPage[] =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Not found</title>"
    "</head><body style=\"font-family:sans-serif;padding:2em\"><h1>Not found</h1>"
    "<p>There is nothing here. The player is at <a href=\"/\">/</a>.</p></body></html>\n";

} // namespace

http::response<http::string_body>
respond(const Gateway &gateway, const http::request<http::empty_body> &request, bool refused) {
    http::response<http::string_body> response;
    response.version(request.version());
    // Every answer closes its connection, matching HttpSession::shut.
    response.keep_alive(false);
    response.set(http::field::server, "quaverly-web");
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    int route = qvweb_route(request.target().data(), request.target().size());
    bool head = request.method() == http::verb::head;
    const char *html = "text/html; charset=utf-8";
    // Refusal is checked first, so a connection past the cap gets 503 whatever its method or path.
    if (refused) {
        response.result(http::status::service_unavailable);
        response.set(http::field::content_type, html);
        response.set(http::field::retry_after, "10");
        response.body() = kRefusedPage;
    } else if (request.method() != http::verb::get && !head) {
        response.result(http::status::method_not_allowed);
        response.set(http::field::allow, "GET, HEAD");
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.body() = "Only GET and HEAD are served here\n";
    } else if (route == QVWEB_PAGE) {
        response.result(http::status::ok);
        response.set(http::field::content_type, html);
        // Scripts and styles are only allowed inline or as blob: workers, and connections only to
        // this origin, so the embedded page cannot load outside code.
        response.set("Content-Security-Policy",
                     "default-src 'none'; script-src 'unsafe-inline' blob:; worker-src blob:; "
                     "style-src 'unsafe-inline'; connect-src 'self'; img-src data:");
        response.body() = gateway.page();
    } else if (route == QVWEB_STATUS) {
        response.result(http::status::ok);
        response.set(http::field::content_type, "application/json");
        response.body() = gateway.status_json() + "\n";
    } else if (route == QVWEB_SOCKET) {
        // A plain request to the socket path, one without a valid upgrade, gets 426 and never
        // becomes a WebSocket.
        response.result(http::status::upgrade_required);
        response.set(http::field::upgrade, "websocket");
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.body() = "This address takes a WebSocket\n";
    } else {
        response.result(http::status::not_found);
        response.set(http::field::content_type, html);
        response.body() = kNotFoundPage;
    }
    response.prepare_payload();
    // prepare_payload has already set Content-Length from the full body, so a HEAD answer reports
    // the GET length with no body.
    if (head) response.body().clear();
    return response;
}

} // namespace qvgate
