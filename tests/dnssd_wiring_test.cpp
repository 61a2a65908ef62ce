// The station's advertisement and the receiver's network browse against a
// real mDNS daemon. Run by scripts/dnssd-tests inside its private network
// namespace; without a reachable daemon every test here is skipped.
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broadcast/broadcast_internal.h"
#include "dnssd/dnssd.h"
#include "receiver/receiver_internal.h"
#include "stream/stream.h"
#include "support/eventually.h"
#include "support/station_client.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;

const char kType[] = "_qv-stream._tcp";
const uint64_t kStartTick = 1000000; // well past the first browse's 2 s hold-off

// Announcements, browses and resolves on the daemon take seconds, not
// milliseconds; a network wait gets 20 s unless it says otherwise.
bool discovered(const std::function<bool()> &condition, std::chrono::milliseconds limit = 20s) {
    return eventually(condition, limit);
}

bool daemon_reachable() {
    return qvdns_queue_status(qvdns_queue_shared(QVDNS_QUEUE_RECEIVERS)) == QVDNS_OK;
}

#define NEED_DAEMON()                                                                              \
    do {                                                                                           \
        if (!daemon_reachable())                                                                   \
            GTEST_SKIP() << "no mDNS daemon here (run through scripts/dnssd-tests)";               \
    } while (0)

bool daemon_ctl(const char *verb) {
    const char *control = getenv("QV_DNSSD_DAEMON_CTL");
    if (!control || !control[0]) return false;
    std::string command = std::string(control) + " " + verb;
    return system(command.c_str()) == 0;
}

// Everything written to standard error while it lives, kept in a file that
// can be read at any moment (the station logs from several threads).
class LogCapture {
public:
    LogCapture() {
        char path[] = "/tmp/qvwire-log.XXXXXX";
        fd_ = mkstemp(path);
        unlink(path);
        fflush(stderr);
        saved_ = dup(2);
        dup2(fd_, 2);
    }
    ~LogCapture() {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        close(fd_);
    }
    std::string text() const {
        std::string all;
        char buffer[4096];
        off_t at = 0;
        ssize_t got;
        while ((got = pread(fd_, buffer, sizeof buffer, at)) > 0) {
            all.append(buffer, (size_t)got);
            at += got;
        }
        return all;
    }
    bool has(const std::string &line) const { return text().find(line) != std::string::npos; }

private:
    int fd_ = -1;
    int saved_ = -1;
};

// A station of its own on a given port (0: any free port).
struct Station {
    QvStation st;
    Station(const char *an, uint16_t port = 0, const char *dev = nullptr) {
        EXPECT_EQ(qvstream_init(&st, "quaverly-bx", an, "output", "out", port, ""), 0);
        if (dev) snprintf(st.dev, sizeof st.dev, "%s", dev);
    }
    ~Station() { qvstream_destroy(&st); }
    bool advertised() const { return st.advertised.load(std::memory_order_acquire); }
};

// The receiver's clock, moved by the test.
struct Clock {
    std::atomic<uint64_t> now{kStartTick};
    static uint64_t tick(void *user) {
        return static_cast<Clock *>(user)->now.load(std::memory_order_acquire);
    }
    void set(uint64_t t) { now.store(t, std::memory_order_release); }
};

enum Mode { kHostMode = 0, kPluginMode = 1 };

// A receiver with an injected clock; empty local probe range unless given.
struct Receiver {
    Clock clock;
    QvRecv *r = nullptr;
    Mode mode;
    explicit Receiver(Mode m, int first_port = 1, int last_port = 0) : mode(m) {
        r = qvrecv__create("Wire RX", "wiretest", nullptr, 0, first_port, last_port, m, Clock::tick,
                           &clock);
        EXPECT_NE(r, nullptr);
        qvrecv_browse(r, 1);
    }
    ~Receiver() { destroy(); }
    void destroy() {
        if (!r) return;
        qvrecv_destroy(r);
        if (mode == kHostMode) qvrecv__release(r);
        r = nullptr;
    }
    std::vector<QvRecvInfo> list() const {
        QvRecvInfo info[QVRECV_MAX_SOURCES];
        int n = qvrecv_list(r, info, QVRECV_MAX_SOURCES);
        return std::vector<QvRecvInfo>(info, info + (n > 0 ? n : 0));
    }
    bool listed(const std::string &sid) const {
        for (const QvRecvInfo &info : list())
            if (sid == info.sid) return true;
        return false;
    }
};

// A copy of one source's slot, taken under the receiver's lock.
struct SlotView {
    bool found = false;
    std::string host, an;
    uint32_t port = 0;
    int local = -1;
    uint64_t lastSeen = 0;
};

SlotView slot_of(QvRecv *r, const std::string &sid) {
    SlotView view;
    pthread_mutex_lock(&r->lock);
    for (const SourceSlot &slot : r->slots) {
        if (slot.used && sid == slot.sid) {
            view.found = true;
            view.host = slot.host;
            view.an = slot.an;
            view.port = slot.port;
            view.local = slot.local;
            view.lastSeen = slot.lastSeen;
        }
    }
    pthread_mutex_unlock(&r->lock);
    return view;
}

// A service published by the daemon's own command-line tool for as long as
// this lives (stopped by its PID).
class Published {
public:
    Published(const std::string &name, int port, const std::vector<std::string> &txt) {
        std::vector<std::string> args = {"avahi-publish", "-s", name, kType, std::to_string(port)};
        args.insert(args.end(), txt.begin(), txt.end());
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "avahi-publish", &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Published() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ok() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// What a resolve of one instance answered, through a private queue.
struct Resolved {
    bool done = false;
    int32_t error = 0;
    std::string host;
    uint16_t port = 0;
    std::vector<std::string> txt; // the record's strings in order
};

void on_resolved(QvDnsRef *, uint32_t, uint32_t, int32_t error, const char *, const char *host,
                 uint16_t port_be, uint16_t txt_length, const unsigned char *txt, void *context) {
    Resolved *out = static_cast<Resolved *>(context);
    if (out->done) return;
    out->error = error;
    if (error == QVDNS_OK) {
        out->host = host ? host : "";
        out->port = ntohs(port_be);
        for (size_t at = 0; at < txt_length && at + 1 + txt[at] <= txt_length; at += 1 + txt[at])
            out->txt.emplace_back(reinterpret_cast<const char *>(txt) + at + 1, txt[at]);
    }
    out->done = true;
}

struct PrivateQueue {
    QvDnsQueue *queue = qvdns_queue_create("wire-test");
    ~PrivateQueue() { qvdns_queue_destroy(queue); }
};

Resolved resolve(const std::string &name) {
    PrivateQueue q;
    Resolved result;
    QvDnsRef *ref = nullptr;
    if (qvdns_resolve(q.queue, &ref, 0, QVDNS_INTERFACE_ANY, name.c_str(), kType, "local",
                      on_resolved, &result) != QVDNS_OK)
        return result;
    auto finished = [&] {
        struct Ask {
            Resolved *r;
            bool done;
        } ask = {&result, false};
        qvdns_queue_sync(
            q.queue,
            [](void *arg) { static_cast<Ask *>(arg)->done = static_cast<Ask *>(arg)->r->done; },
            &ask);
        return ask.done;
    };
    discovered(finished, 10s);
    qvdns_deallocate(ref);
    return result;
}

// Instances of the service type currently seen on the network.
struct Presence {
    std::set<std::string> names; // queue thread only; read through sync
};

void on_browse(QvDnsRef *, uint32_t flags, uint32_t, int32_t error, const char *name, const char *,
               const char *, void *context) {
    Presence *p = static_cast<Presence *>(context);
    if (error != QVDNS_OK) return;
    if (flags & QVDNS_FLAG_ADD)
        p->names.insert(name);
    else
        p->names.erase(name);
}

class Watcher {
public:
    Watcher() {
        qvdns_browse(q_.queue, &ref_, 0, QVDNS_INTERFACE_ANY, kType, nullptr, on_browse,
                     &presence_);
    }
    ~Watcher() { qvdns_deallocate(ref_); }
    bool sees(const std::string &name) {
        struct Ask {
            Presence *p;
            const std::string *name;
            bool found;
        } ask = {&presence_, &name, false};
        qvdns_queue_sync(
            q_.queue,
            [](void *arg) {
                Ask *a = static_cast<Ask *>(arg);
                a->found = a->p->names.count(*a->name) != 0;
            },
            &ask);
        return ask.found;
    }

private:
    PrivateQueue q_;
    Presence presence_;
    QvDnsRef *ref_ = nullptr;
};

// Undoes the escapes of avahi-browse's parsable output (\DDD and \c).
std::string unescape(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\\' && i + 3 < text.size() && isdigit((unsigned char)text[i + 1]) &&
            isdigit((unsigned char)text[i + 2]) && isdigit((unsigned char)text[i + 3])) {
            out += (char)std::stoi(text.substr(i + 1, 3));
            i += 3;
        } else if (text[i] == '\\' && i + 1 < text.size()) {
            out += text[++i];
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<std::string> split(const std::string &line, char separator) {
    std::vector<std::string> fields;
    size_t start = 0, at;
    while ((at = line.find(separator, start)) != std::string::npos) {
        fields.push_back(line.substr(start, at - start));
        start = at + 1;
    }
    fields.push_back(line.substr(start));
    return fields;
}

// The resolved lines of `avahi-browse -rpt` for one instance name.
std::vector<std::vector<std::string>> avahi_browse(const std::string &instance) {
    std::vector<std::vector<std::string>> found;
    FILE *pipe = popen("timeout 10 avahi-browse -rpt _qv-stream._tcp 2>/dev/null", "r");
    if (!pipe) return found;
    char line[4096];
    while (fgets(line, sizeof line, pipe)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        std::vector<std::string> fields = split(text, ';');
        if (fields.size() >= 10 && fields[0] == "=" && unescape(fields[3]) == instance)
            found.push_back(fields);
    }
    pclose(pipe);
    return found;
}

std::vector<std::string> expected_txt(const QvStation &st) {
    return {"qv=1",
            "v=1",
            std::string("app=") + st.app,
            std::string("an=") + st.an,
            std::string("kind=") + st.kind,
            std::string("dev=") + st.dev,
            std::string("sid=") + st.sid,
            "codec=pcm16",
            "ch=2",
            "rate=48000",
            "os=linux"};
}

std::string instance_of(const char *an, const char *dev) {
    return std::string(an) + " \xC2\xB7 " + dev;
}

class WiringTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The publisher writes its identifier file and its tap here, not in $HOME.
        char dir[] = "/tmp/qvwire-home.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        home_ = dir;
        unsetenv("APPDATA");
        setenv("XDG_DATA_HOME", home_.c_str(), 1);
        setenv("QUAVERLY_TAP_DIR", (home_ + "/taps").c_str(), 1);
    }
    static void TearDownTestSuite() {
        std::string command = "rm -rf '" + home_ + "'";
        (void)!system(command.c_str());
    }
    static std::string home_;
};
std::string WiringTest::home_;

// ---- The station's advertisement ------------------------------------------

TEST_F(WiringTest, PublisherGoesOnAirWithinOnePassOfTheConfirmation) {
    NEED_DAEMON();
    LogCapture log;
    BxPublisher *p = bx__open_on_port(48000.0, 0, 0);
    ASSERT_NE(p, nullptr);
    bx_enable(p, 1);
    bx__pass(p, 1000);
    QvStation *st = bx__station(p);
    // Claiming a name on the network takes several probes, so the first
    // pass always sees the registration unconfirmed.
    EXPECT_EQ(bx_status(p), BX_STATUS_UNADVERTISED);
    ASSERT_TRUE(discovered([&] { return st->advertised.load(std::memory_order_acquire); }));
    bx__pass(p, 1002);
    EXPECT_EQ(bx_status(p), BX_STATUS_ON_AIR);

    std::string instance = instance_of(BX_DEFAULT_NAME, st->dev);
    EXPECT_TRUE(discovered([&] {
        return log.has("qvstream: advertised _qv-stream._tcp as " + instance + "\n");
    })) << log.text();

    // Seen by the daemon's own browser with the eleven keys, in order.
    std::vector<std::vector<std::string>> lines;
    ASSERT_TRUE(discovered([&] { return !(lines = avahi_browse(instance)).empty(); })) << instance;
    // The tool lists a record's strings last first; the raw record read
    // below pins the order on the wire.
    std::vector<std::string> keys = expected_txt(*st);
    std::string listed_txt;
    for (auto it = keys.rbegin(); it != keys.rend(); ++it)
        listed_txt += (listed_txt.empty() ? "\"" : " \"") + *it + "\"";
    for (const auto &fields : lines) {
        EXPECT_EQ(fields[8], std::to_string(st->port));
        EXPECT_EQ(fields[9], listed_txt);
    }

    Resolved answer = resolve(instance);
    ASSERT_TRUE(answer.done);
    ASSERT_EQ(answer.error, QVDNS_OK);
    EXPECT_EQ(answer.port, st->port);
    EXPECT_EQ(answer.txt, expected_txt(*st));

    bx_enable(p, 0);
    bx__pass(p, 1004);
    bx_close(p);
}

TEST_F(WiringTest, InstanceNameIsCutToFitWhileTxtKeepsTheWholeComputerName) {
    NEED_DAEMON();
    const std::string dev60 = std::string(60, 'd');
    const std::string dev_split =
        std::string(27, 'e') + "\xC3\xA9" + std::string(31, 'x'); // 60 bytes
    struct Case {
        const char *label;
        std::string an, dev;
        std::string instance; // as registered
        std::string txt_an;   // the station's an: its 31-byte cut
    } cases[] = {
        {"short names", "Quaverly BX", "Studio", "Quaverly BX \xC2\xB7 Studio", "Quaverly BX"},
        {"long computer name", std::string(31, 'S'), dev60,
         std::string(31, 'S') + " \xC2\xB7 " + std::string(28, 'd'), std::string(31, 'S')},
        {"cut inside a character backs off", std::string(31, 'T'), dev_split,
         std::string(31, 'T') + " \xC2\xB7 " + std::string(27, 'e'), std::string(31, 'T')},
        {"station name cut inside a character", std::string(30, 'U') + "\xC3\xA9", "Studio",
         std::string(30, 'U') + " \xC2\xB7 Studio", std::string(30, 'U') + "\xC3"},
    };
    LogCapture log;
    std::vector<std::unique_ptr<Station>> stations;
    for (const Case &c : cases) {
        stations.emplace_back(new Station(c.an.c_str(), 0, c.dev.c_str()));
        ASSERT_EQ(qvstream_start(&stations.back()->st), 0);
    }
    for (size_t i = 0; i < stations.size(); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.label);
        ASSERT_LE(c.instance.size(), 63u);
        EXPECT_TRUE(discovered([&] { return stations[i]->advertised(); })) << log.text();
        EXPECT_TRUE(log.has("qvstream: advertised _qv-stream._tcp as " + c.instance + "\n"))
            << log.text();
        Resolved answer = resolve(c.instance);
        ASSERT_EQ(answer.error, QVDNS_OK);
        ASSERT_EQ(answer.txt.size(), 11u);
        EXPECT_EQ(answer.txt[3], "an=" + c.txt_an);
        EXPECT_EQ(answer.txt[5], "dev=" + c.dev);
    }
}

TEST_F(WiringTest, SameNameTwiceIsRenamedAndBothAreListed) {
    NEED_DAEMON();
    LogCapture log;
    Station first("Twin Station", 0, "twinbox"), second("Twin Station", 0, "twinbox");
    ASSERT_EQ(qvstream_start(&first.st), 0);
    ASSERT_EQ(qvstream_start(&second.st), 0);
    ASSERT_TRUE(discovered([&] { return first.advertised() && second.advertised(); }))
        << log.text();

    const std::string prefix = "qvstream: advertised _qv-stream._tcp as ";
    std::vector<std::string> names;
    std::string text = log.text();
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1))
        names.push_back(text.substr(at + prefix.size(), text.find('\n', at) - at - prefix.size()));
    ASSERT_EQ(names.size(), 2u) << text;
    EXPECT_NE(names[0], names[1]);
    EXPECT_TRUE(names[0] == instance_of("Twin Station", "twinbox") ||
                names[1] == instance_of("Twin Station", "twinbox"))
        << text;

    Receiver rx(kHostMode);
    EXPECT_TRUE(discovered([&] { return rx.listed(first.st.sid) && rx.listed(second.st.sid); }));
    for (const QvRecvInfo &info : rx.list()) {
        if (std::string(info.sid) != first.st.sid && std::string(info.sid) != second.st.sid)
            continue;
        EXPECT_EQ(info.local, 0);
        EXPECT_STREQ(info.an, "Twin Station");
    }
}

// ---- The receiver's browse ------------------------------------------------

// Both modes dial a numeric address, never the .local host name (which the
// C library resolves only with mDNS support it often lacks): plug-in mode
// looks up an IPv4 address first, host mode takes the one the resolve gave.
TEST_F(WiringTest, ReportsANumericAddressInBothModes) {
    NEED_DAEMON();
    Station station("Address Station");
    ASSERT_EQ(qvstream_start(&station.st), 0);
    ASSERT_TRUE(discovered([&] { return station.advertised(); }));
    Resolved answer = resolve(instance_of("Address Station", station.st.dev));
    ASSERT_EQ(answer.error, QVDNS_OK);

    for (Mode mode : {kPluginMode, kHostMode}) {
        SCOPED_TRACE(mode == kPluginMode ? "plug-in mode" : "host mode");
        Receiver rx(mode);
        SlotView slot;
        ASSERT_TRUE(discovered([&] { return (slot = slot_of(rx.r, station.st.sid)).found; }));
        EXPECT_EQ(slot.local, 0);
        EXPECT_EQ(slot.port, station.st.port);
        std::string bare = slot.host.substr(0, slot.host.find('%')); // an IPv6 scope aside
        in_addr v4;
        in6_addr v6;
        if (mode == kPluginMode) {
            EXPECT_EQ(inet_pton(AF_INET, slot.host.c_str(), &v4), 1) << slot.host;
        } else {
            EXPECT_TRUE(inet_pton(AF_INET, bare.c_str(), &v4) == 1 ||
                        inet_pton(AF_INET6, bare.c_str(), &v6) == 1)
                << slot.host;
        }
    }
}

TEST_F(WiringTest, ANetworkReportNeverReplacesTheLocalAddress) {
    NEED_DAEMON();
    const uint16_t port = 47490; // inside the local probe range
    Station station("Local Station", port);
    ASSERT_EQ(qvstream_start(&station.st), 0);
    Receiver rx(kPluginMode, QVRECV_FIRST_PORT, QVRECV_LAST_PORT);
    SlotView slot;
    ASSERT_TRUE(discovered(
        [&] { return (slot = slot_of(rx.r, station.st.sid)).found && slot.local == 1; }));
    EXPECT_EQ(slot.host, "127.0.0.1");

    // With the clock held short of the next local probe, a later report can
    // only come from the browse: the same sid announced on another port.
    rx.clock.set(kStartTick + 1);
    Published other("Local Station elsewhere", 40999,
                    {"qv=1", std::string("sid=") + station.st.sid, "an=Local Station"});
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(
        discovered([&] { return slot_of(rx.r, station.st.sid).lastSeen == kStartTick + 1; }));
    slot = slot_of(rx.r, station.st.sid);
    EXPECT_EQ(slot.local, 1);
    EXPECT_EQ(slot.host, "127.0.0.1");
    EXPECT_EQ(slot.port, port);
}

TEST_F(WiringTest, TxtRecordDecidesWhatIsReported) {
    NEED_DAEMON();
    struct Case {
        const char *name;
        std::vector<std::string> txt;
        const char *reported_sid; // null: ignored
    } cases[] = {
        {"Txt long sid",
         {"qv=1", "sid=abcdef123456", "an=" + std::string(40, 'A'), "kind=output"},
         "abcdef12"},
        {"Txt mark begins with 1", {"qv=10", "sid=0badcafe", "an=Ten"}, "0badcafe"},
        {"Txt mark 2", {"qv=2", "sid=22222222"}, nullptr},
        {"Txt empty mark", {"qv=", "sid=33333333"}, nullptr},
        {"Txt no mark", {"sid=44444444"}, nullptr},
        {"Txt no sid", {"qv=1", "an=Nameless"}, nullptr},
        {"Txt empty sid", {"qv=1", "sid="}, nullptr},
    };
    Receiver rx(kHostMode);
    Watcher watcher;
    std::vector<std::unique_ptr<Published>> published;
    int port = 41000;
    for (const Case &c : cases) {
        published.emplace_back(new Published(c.name, port++, c.txt));
        ASSERT_TRUE(published.back()->ok());
    }
    for (const Case &c : cases)
        ASSERT_TRUE(discovered([&] { return watcher.sees(c.name); })) << c.name;
    for (const Case &c : cases) {
        if (!c.reported_sid) continue;
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(discovered([&] { return rx.listed(c.reported_sid); }));
    }
    // Every record has been on the network as long as the accepted ones:
    // allow the rest a generous moment, then none of them may be listed.
    std::this_thread::sleep_for(1500ms);
    for (const QvRecvInfo &info : rx.list()) {
        std::string sid = info.sid;
        EXPECT_TRUE(sid != "22222222" && sid != "33333333" && sid != "44444444") << sid;
        EXPECT_STRNE(info.an, "Nameless");
        if (sid == "abcdef12") {
            EXPECT_EQ(std::string(info.an), std::string(31, 'A'));
        }
        if (sid == "0badcafe") {
            EXPECT_STREQ(info.an, "Ten");
        }
    }
}

TEST_F(WiringTest, StationThatStopsAdvertisingStaysListedFor45Seconds) {
    NEED_DAEMON();
    auto station = std::make_unique<Station>("Fading Station");
    ASSERT_EQ(qvstream_start(&station->st), 0);
    const std::string sid = station->st.sid;
    const std::string instance = instance_of("Fading Station", station->st.dev);
    Receiver rx(kHostMode);
    ASSERT_TRUE(discovered([&] { return rx.listed(sid); }));
    ASSERT_EQ(slot_of(rx.r, sid).lastSeen, kStartTick);

    Watcher watcher;
    ASSERT_TRUE(discovered([&] { return watcher.sees(instance); }));
    station.reset(); // stop: the advertisement is withdrawn
    ASSERT_TRUE(discovered([&] { return !watcher.sees(instance); }));

    // Ageing runs after each local probe pass, every 3 s of the receiver's clock.
    auto age_at = [&](uint64_t t) {
        rx.clock.set(t);
        EXPECT_TRUE(discovered(
            [&] { return rx.r->nextLocalProbe.load(std::memory_order_acquire) == t + 3000; }));
        std::this_thread::sleep_for(300ms); // the pass ages the table right after
    };
    age_at(kStartTick + 30000); // the browse restarted meanwhile and found nothing
    EXPECT_TRUE(rx.listed(sid));
    age_at(kStartTick + 45000);
    EXPECT_TRUE(rx.listed(sid)) << "still within 45 s of the last report";
    rx.clock.set(kStartTick + 48000);
    EXPECT_TRUE(discovered([&] { return !rx.listed(sid); }));
}

// ---- Without the daemon ---------------------------------------------------

TEST_F(WiringTest, WithoutTheDaemonStationsRunUnadvertisedAndReceiversKeepLooking) {
    NEED_DAEMON();
    if (!getenv("QV_DNSSD_DAEMON_CTL"))
        GTEST_SKIP() << "needs scripts/dnssd-tests to stop and start the daemon";
    ASSERT_TRUE(daemon_ctl("stop"));
    struct Restart {
        ~Restart() {
            daemon_ctl("start");
            discovered(daemon_reachable, 30s);
        }
    } restart;
    auto stations_reachable = [] {
        return qvdns_queue_status(qvdns_queue_shared(QVDNS_QUEUE_STATIONS)) == QVDNS_OK;
    };
    ASSERT_TRUE(discovered([&] { return !daemon_reachable() && !stations_reachable(); }));

    LogCapture log;
    const uint16_t port = 47491; // found by the local probe
    BxPublisher *p = bx__open_on_port(48000.0, port, 0);
    ASSERT_NE(p, nullptr);
    bx_enable(p, 1);
    bx__pass(p, 1000);
    EXPECT_EQ(bx_status(p), BX_STATUS_UNADVERTISED);
    EXPECT_TRUE(bx__station_up(p));
    EXPECT_TRUE(log.has("qvstream: cannot advertise the station: service discovery daemon not "
                        "reachable\n"))
        << log.text();
    const std::string local_sid = bx__station(p)->sid;

    Receiver rx(kPluginMode, QVRECV_FIRST_PORT, QVRECV_LAST_PORT);
    SlotView slot;
    EXPECT_TRUE(discovered([&] { return (slot = slot_of(rx.r, local_sid)).found; }));
    EXPECT_EQ(slot.local, 1);
    bx__pass(p, 1002);
    EXPECT_EQ(bx_status(p), BX_STATUS_UNADVERTISED);

    // The daemon comes back: a station started now is advertised, and the
    // receiver's next browse retry (2 s on its clock) finds it.
    ASSERT_TRUE(daemon_ctl("start"));
    ASSERT_TRUE(discovered([&] { return daemon_reachable() && stations_reachable(); }, 30s));
    Station later("Later Station");
    ASSERT_EQ(qvstream_start(&later.st), 0);
    ASSERT_TRUE(discovered([&] { return later.advertised(); })) << log.text();
    rx.clock.set(kStartTick + 2001);
    EXPECT_TRUE(discovered([&] { return (slot = slot_of(rx.r, later.st.sid)).found; }));
    EXPECT_EQ(slot.local, 0);
    // So is the station that started without it, on the publisher's next tries.
    uint64_t now = 1002;
    EXPECT_TRUE(discovered([&] {
        bx__pass(p, now += 250);
        return bx_status(p) == BX_STATUS_ON_AIR;
    })) << log.text();

    bx_enable(p, 0);
    bx__pass(p, now + 2);
    bx_close(p);
}

// A lost daemon takes the publisher off the air (status 5, no longer "On air ·
// Local network"); once it is back the station is registered again, without
// switching broadcasting off and on, and the publisher returns to on air.
TEST_F(WiringTest, LostDaemonShowsUnadvertisedAndItsReturnPutsThePublisherBackOnAir) {
    NEED_DAEMON();
    if (!getenv("QV_DNSSD_DAEMON_CTL"))
        GTEST_SKIP() << "needs scripts/dnssd-tests to stop and start the daemon";
    struct Restart {
        ~Restart() {
            daemon_ctl("start");
            discovered(daemon_reachable, 30s);
        }
    } restart;
    LogCapture log;
    BxPublisher *p = bx__open_on_port(48000.0, 0, 0);
    ASSERT_NE(p, nullptr);
    bx_enable(p, 1);
    uint64_t now = 1000;
    bx__pass(p, now);
    QvStation *st = bx__station(p);
    ASSERT_TRUE(discovered([&] {
        bx__pass(p, now += 2);
        return bx_status(p) == BX_STATUS_ON_AIR;
    }));

    ASSERT_TRUE(daemon_ctl("stop"));
    EXPECT_TRUE(discovered([&] {
        bx__pass(p, now += 2);
        return bx_status(p) == BX_STATUS_UNADVERTISED;
    }));
    EXPECT_TRUE(
        log.has("qvstream: the station is no longer advertised: service discovery daemon not "
                "reachable"))
        << log.text();
    for (int i = 0; i < 5; i++) bx__pass(p, now += BX_READVERTISE_MS); // tries, quietly
    EXPECT_EQ(bx_status(p), BX_STATUS_UNADVERTISED);
    EXPECT_FALSE(log.has("qvstream: cannot advertise")) << log.text();

    ASSERT_TRUE(daemon_ctl("start"));
    EXPECT_TRUE(discovered(
        [&] {
            bx__pass(p, now += 250);
            return bx_status(p) == BX_STATUS_ON_AIR;
        },
        30s))
        << log.text();
    Resolved answer = resolve(instance_of(BX_DEFAULT_NAME, st->dev));
    EXPECT_EQ(answer.error, QVDNS_OK);
    EXPECT_EQ(answer.port, st->port);

    bx_enable(p, 0);
    bx__pass(p, now + 2);
    bx_close(p);
}

// The publishers of a process share one thread, but a daemon that stops
// answering (SIGSTOP) while one of them switches on holds up no other one's
// audio: a BX on air keeps sending its listener every block at the host's
// pace while a second BX's registration waits on the daemon. The second
// serves direct connections meanwhile, and goes on air once the daemon
// answers again.
TEST_F(WiringTest, AFrozenDaemonHoldsUpNoOtherPublishersAudio) {
    NEED_DAEMON();
    if (!getenv("QV_DNSSD_DAEMON_CTL"))
        GTEST_SKIP() << "needs scripts/dnssd-tests to freeze the daemon";
    struct Thaw {
        ~Thaw() { daemon_ctl("thaw"); }
    } thaw;
    BxPublisher *first = bx__open_on_port(48000.0, 0, 1);
    BxPublisher *second = bx__open_on_port(48000.0, 0, 1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    bx_set_name(first, "Flowing");
    bx_set_name(second, "Waiting");
    bx_enable(first, 1);
    bx_wake(first);
    ASSERT_TRUE(discovered([&] { return bx_status(first) == BX_STATUS_ON_AIR; }));
    Client listener(bx__station(first)->port);
    ASSERT_GE(listener.fd, 0);
    ASSERT_TRUE(listener.hello());
    ASSERT_TRUE(listener.sync());

    ASSERT_TRUE(daemon_ctl("freeze"));
    bx_enable(second, 1);
    bx_wake(second);
    ASSERT_TRUE(eventually([&] { return bx_status(second) == BX_STATUS_UNADVERTISED; }));
    // A second of host blocks for the first; its listener hears them in time.
    std::atomic<bool> pushing{true};
    std::thread host([&] {
        std::vector<float> block(512, 0.25f);
        for (int i = 0; i < 94 && pushing; i++) {
            bx_push(first, block.data(), block.data(), 512);
            std::this_thread::sleep_for(std::chrono::microseconds(10667));
        }
    });
    using Clock = std::chrono::steady_clock;
    Clock::duration longest{};
    auto last = Clock::now();
    int blocks = 0;
    for (; blocks < 90; blocks++) {
        std::vector<uint8_t> m = listener.next_of(QVWIRE_AUDIO);
        if (m.empty()) break;
        auto now = Clock::now();
        if (blocks > 0 && now - last > longest) longest = now - last;
        last = now;
    }
    pushing = false;
    host.join();
    EXPECT_EQ(blocks, 90) << "the listener stopped hearing the first publisher";
    EXPECT_LT(longest, 250ms) << "a block waited " << std::chrono::duration<double>(longest).count()
                              << " s";
    Client direct(bx__station(second)->port);
    ASSERT_GE(direct.fd, 0);
    EXPECT_GT(direct.next_of(QVWIRE_HEADER).size(), 8u) << "the waiting station serves no one";

    ASSERT_TRUE(daemon_ctl("thaw"));
    EXPECT_TRUE(discovered([&] { return bx_status(second) == BX_STATUS_ON_AIR; }, 40s));
    bx_close(second);
    bx_close(first);
}

// ---- Nothing runs for a withdrawn reference -------------------------------

// A daemon that stops answering (SIGSTOP) holds up no teardown: BX switched
// off shows off air at once, BX closed and RX destroyed (what the plug-ins'
// setActive(false) does) return well within 100 ms, and the station's port
// is free at once. The bound is generous for a loaded machine: the daemon's
// bus calls would otherwise wait 25 s each.
TEST_F(WiringTest, StoppedDaemonHoldsUpNoTeardown) {
    NEED_DAEMON();
    if (!getenv("QV_DNSSD_DAEMON_CTL"))
        GTEST_SKIP() << "needs scripts/dnssd-tests to stop the daemon";
    using Clock = std::chrono::steady_clock;
    const auto kBound = 100ms;
    auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    for (bool switchOffFirst : {true, false}) {
        SCOPED_TRACE(switchOffFirst ? "switched off, then closed" : "closed while on air");
        BxPublisher *bx = bx__open_on_port(48000.0, BX_STATION_PORT, 1);
        ASSERT_NE(bx, nullptr);
        bx_enable(bx, 1);
        QvStation *st = bx__station(bx);
        ASSERT_TRUE(discovered([&] { return bx_status(bx) == BX_STATUS_ON_AIR; }));
        const std::string instance = instance_of(BX_DEFAULT_NAME, st->dev), sid = st->sid;
        Receiver rx(kPluginMode); // finds the station only through the daemon
        ASSERT_TRUE(discovered([&] { return slot_of(rx.r, sid).found; }));
        ASSERT_NE(rx.r->browseRef, nullptr);

        ASSERT_TRUE(daemon_ctl("freeze"));
        if (switchOffFirst) {
            const auto asked = Clock::now();
            bx_enable(bx, 0);
            EXPECT_TRUE(eventually([&] { return bx_status(bx) == BX_STATUS_OFF; }, kBound));
            EXPECT_LT(Clock::now() - asked, kBound) << seconds(Clock::now() - asked) << " s";
        }
        auto started = Clock::now();
        bx_close(bx);
        const auto bxTook = Clock::now() - started;
        started = Clock::now();
        rx.destroy();
        const auto rxTook = Clock::now() - started;
        EXPECT_LT(bxTook, kBound) << seconds(bxTook) << " s";
        EXPECT_LT(rxTook, kBound) << seconds(rxTook) << " s";

        // The port is free at once: a new listener binds it.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in any = {};
        any.sin_family = AF_INET;
        any.sin_port = htons(BX_STATION_PORT);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any), 0) << strerror(errno);
        close(fd);

        ASSERT_TRUE(daemon_ctl("thaw"));
        // The withdrawals finish once the daemon answers again: nothing of
        // them is left on the network.
        EXPECT_TRUE(discovered([&] { return avahi_browse(instance).empty(); }, 40s));
    }
}

TEST_F(WiringTest, NoRegistrationCallbackAfterStop) {
    NEED_DAEMON();
    // Stops during probing, around the confirmation and after it.
    const int delays_ms[] = {0, 1, 10, 100, 400, 800, 1500};
    LogCapture log;
    std::vector<std::unique_ptr<Station>> stations;
    std::vector<size_t> log_at_stop;
    int n = 0;
    for (int delay : delays_ms) {
        std::string name = "Quick Station " + std::to_string(n++);
        stations.emplace_back(new Station(name.c_str()));
        ASSERT_EQ(qvstream_start(&stations.back()->st), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        qvstream_stop(&stations.back()->st);
        EXPECT_FALSE(stations.back()->advertised());
        log_at_stop.push_back(log.text().size());
    }
    std::this_thread::sleep_for(2s); // well past any confirmation still pending
    std::string text = log.text();
    for (size_t i = 0; i < stations.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(stations[i]->advertised());
        std::string name = "as Quick Station " + std::to_string(i) + " ";
        size_t at = text.find(name);
        if (at != std::string::npos) {
            EXPECT_LT(at, log_at_stop[i]) << text;
        }
    }
}

TEST_F(WiringTest, NoBrowseCallbackAfterDestroy) {
    NEED_DAEMON();
    std::vector<std::unique_ptr<Published>> published;
    for (int i = 0; i < 6; i++) {
        char sid[16];
        snprintf(sid, sizeof sid, "dead%04d", i);
        published.emplace_back(new Published("Busy " + std::to_string(i), 42000 + i,
                                             {"qv=1", std::string("sid=") + sid}));
    }
    Watcher watcher;
    ASSERT_TRUE(discovered([&] { return watcher.sees("Busy 5"); }));

    // Destroy while resolves and address queries are in flight, in both modes:
    // a plug-in receiver's memory is gone at once (a late callback is a
    // use-after-free), a host-mode one is kept and must stay untouched.
    const int delays_ms[] = {0, 2, 5, 10, 20, 50};
    for (Mode mode : {kPluginMode, kHostMode}) {
        for (int delay : delays_ms) {
            SCOPED_TRACE(delay);
            Clock clock;
            QvRecv *r =
                qvrecv__create("Wire RX", "wiretest", nullptr, 0, 1, 0, mode, Clock::tick, &clock);
            ASSERT_NE(r, nullptr);
            qvrecv_browse(r, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            qvrecv_destroy(r);
            if (mode == kPluginMode) continue;
            std::vector<std::string> table;
            auto snapshot = [&] {
                std::vector<std::string> rows;
                pthread_mutex_lock(&r->lock);
                for (const SourceSlot &slot : r->slots)
                    rows.push_back(std::to_string(slot.used) + slot.sid + slot.host +
                                   std::to_string(slot.lastSeen));
                pthread_mutex_unlock(&r->lock);
                return rows;
            };
            table = snapshot();
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(snapshot(), table);
            EXPECT_EQ(r->browseRef, nullptr);
            static const ResolveContext kFree = {};
            for (const ResolveContext &ctx : r->resolves)
                EXPECT_EQ(memcmp(&ctx, &kFree, sizeof ctx), 0);
            qvrecv__release(r);
        }
    }
}

} // namespace
