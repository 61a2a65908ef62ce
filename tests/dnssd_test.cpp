// Service discovery against a live mDNS daemon. Runs inside the network
// namespace that scripts/dnssd-tests sets up (loopback only, its own daemon).
#include "dnssd/dnssd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Generous: mDNS probing takes about a second, a lookup that finds nothing ends after ~5 s.
constexpr auto kWait = 30s;
const char *const kType = "_qv-stream._tcp";

// One callback as the test saw it.
struct Event {
    uint32_t flags = 0;
    int32_t error = 0;
    uint32_t interface_index = 0;
    std::string name, host;
    // Kept in network byte order, exactly as the callback delivered it, so tests compare it with
    // htons(port).
    uint16_t port_be = 0;
    // A copy of the raw TXT bytes taken inside the callback. It stays empty when the callback
    // passed a null pointer.
    std::vector<unsigned char> txt;
    // Stays 0 when the callback carried no address. Otherwise it is AF_INET or AF_INET6, and
    // `address` holds the matching text.
    int family = 0;
    std::string address;
    bool on_queue = false;  // the callback ran with its queue held
    bool on_caller = false; // the callback ran on the thread that made the test
};

// Collects callbacks of one reference and lets the test wait for them.
struct Recorder {
    // The queue that add compares against. It must be set before the reference is started, because
    // add reads it on the callback's thread without taking the lock.
    QvDnsQueue *queue = nullptr;
    // Captured when the Recorder is constructed. A Recorder built in the test body therefore lets
    // on_caller tell whether a callback ran on the test thread.
    std::thread::id test_thread = std::this_thread::get_id();
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Event> events;

    // Samples queue and thread identity first, on the callback's own thread, then appends under
    // the lock and wakes every waiter. Events are never removed, so later waits still see the
    // whole history.
    void add(Event event) {
        event.on_queue = qvdns_queue_is_current(queue) == 1;
        event.on_caller = std::this_thread::get_id() == test_thread;
        std::lock_guard<std::mutex> hold(lock);
        events.push_back(std::move(event));
        changed.notify_all();
    }
    // Waits until some event satisfies `match`; returns a copy of it.
    bool wait_for(const std::function<bool(const Event &)> &match, Event *found = nullptr,
                  std::chrono::seconds limit = kWait) {
        std::unique_lock<std::mutex> hold(lock);
        // The predicate scans every recorded event, including those that arrived before wait_for
        // was called. A callback that fires before the test starts waiting is therefore not
        // missed.
        bool ok = changed.wait_for(hold, limit, [&] {
            for (const Event &e : events)
                if (match(e)) {
                    // Copies the first matching event in arrival order, not the most recent one.
                    if (found) *found = e;
                    return true;
                }
            return false;
        });
        // False only on timeout. `found` is left untouched in that case.
        return ok;
    }
    // Returns a copy so the caller can iterate while callbacks keep appending.
    std::vector<Event> snapshot() {
        std::lock_guard<std::mutex> hold(lock);
        return events;
    }
};

// Keeps only flags, error and name. A null name becomes an empty string so tests can compare it
// with std::string.
void on_register(QvDnsRef *, uint32_t flags, int32_t error, const char *name, const char *,
                 const char *, void *context) {
    Event e;
    e.flags = flags;
    e.error = error;
    e.name = name ? name : "";
    static_cast<Recorder *>(context)->add(e);
}

// Keeps the interface index because the main test passes it on to resolve and addrinfo.
void on_browse(QvDnsRef *, uint32_t flags, uint32_t interface_index, int32_t error,
               const char *name, const char *, const char *, void *context) {
    Event e;
    e.flags = flags;
    e.error = error;
    e.interface_index = interface_index;
    e.name = name ? name : "";
    static_cast<Recorder *>(context)->add(e);
}

std::string numeric(const sockaddr *address);

// Asks the library, through the reference, for the address delivered with the resolve answer. If
// that call returns false, family stays 0 and address stays empty. The TXT bytes are copied only
// for a non-null pointer.
void on_resolve(QvDnsRef *ref, uint32_t flags, uint32_t interface_index, int32_t error,
                const char *full_name, const char *host, uint16_t port_be, uint16_t txt_length,
                const unsigned char *txt, void *context) {
    Event e;
    sockaddr_storage address;
    if (qvdns_resolved_address(ref, &address)) { // the address that came with the answer
        e.family = address.ss_family;
        e.address = numeric(reinterpret_cast<const sockaddr *>(&address));
    }
    e.flags = flags;
    e.error = error;
    e.interface_index = interface_index;
    e.name = full_name ? full_name : "";
    e.host = host ? host : "";
    e.port_be = port_be;
    if (txt) e.txt.assign(txt, txt + txt_length);
    static_cast<Recorder *>(context)->add(e);
}

// Turns an IPv4 or IPv6 socket address into text. For any other family the zero-filled buffer is
// returned unchanged, giving an empty string.
std::string numeric(const sockaddr *address) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text,
                  sizeof text);
    else if (address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, text,
                  sizeof text);
    return text;
}

// A null address leaves family at 0. The lookup test expects exactly that of a closing callback
// that carries no address.
void on_address(QvDnsRef *, uint32_t flags, uint32_t interface_index, int32_t error,
                const char *host, const sockaddr *address, uint32_t, void *context) {
    Event e;
    e.flags = flags;
    e.error = error;
    e.interface_index = interface_index;
    e.host = host ? host : "";
    if (address) {
        e.family = address->sa_family;
        e.address = numeric(address);
    }
    static_cast<Recorder *>(context)->add(e);
}

// A name no other test (or earlier run) in this namespace uses.
std::string unique_name(const char *what) {
    // A process-wide counter. Together with the process id it gives every call a different name,
    // e.g. "Once 4711-3" for the fourth call in process 4711. fetch_add keeps concurrent calls
    // distinct.
    static std::atomic<int> serial{0};
    return std::string(what) + " " + std::to_string(getpid()) + "-" +
           std::to_string(serial.fetch_add(1, std::memory_order_relaxed));
}

// Builds the station record with the library's own builder, so the resolve test can check that the
// builder's output arrives unchanged. EXPECT is used instead of ASSERT because gtest's ASSERT
// macros need a void function.
std::vector<unsigned char> station_txt() {
    const char *pairs[][2] = {{"qv", "1"},           {"v", "1"},         {"app", "quaverly-bx"},
                              {"an", "Quaverly BX"}, {"kind", "output"}, {"dev", "Studio"},
                              {"sid", "0123abcd"},   {"codec", "pcm16"}, {"ch", "2"},
                              {"rate", "48000"},     {"os", "linux"}};
    QvDnsTxt txt;
    // Size 0 with a null buffer lets the builder manage its own growing storage.
    qvdns_txt_create(&txt, 0, nullptr);
    for (auto &pair : pairs)
        EXPECT_EQ(
            qvdns_txt_set_value(&txt, pair[0], static_cast<uint8_t>(strlen(pair[1])), pair[1]),
            QVDNS_OK);
    const unsigned char *bytes = static_cast<const unsigned char *>(qvdns_txt_bytes(&txt));
    // Copies the bytes out before deallocate. The builder's pointer is not used after that.
    std::vector<unsigned char> out(bytes, bytes + qvdns_txt_length(&txt));
    qvdns_txt_deallocate(&txt);
    return out;
}

// Two private queues (one playing the station, one the receiver) on a live daemon.
class DnsSd : public ::testing::Test {
protected:
    // Each test gets two fresh private queues. Only the stations queue's status is checked, and
    // the ASSERT ends the test with a hint when no daemon answers.
    void SetUp() override {
        stations = qvdns_queue_create("test-stations");
        receivers = qvdns_queue_create("test-receivers");
        ASSERT_NE(stations, nullptr);
        ASSERT_NE(receivers, nullptr);
        ASSERT_EQ(qvdns_queue_status(stations), QVDNS_OK)
            << "no mDNS daemon reachable: run this through scripts/dnssd-tests";
    }
    void TearDown() override {
        qvdns_queue_destroy(stations);
        qvdns_queue_destroy(receivers);
    }
    // Registers `name` on `port` and waits until the daemon confirms it.
    QvDnsRef *announce(const std::string &name, uint16_t port, Recorder *recorder,
                       const std::vector<unsigned char> &txt, Event *confirmed = nullptr) {
        // The queue is set before registering so the very first callback's on_queue check compares
        // against the stations queue.
        recorder->queue = stations;
        QvDnsRef *ref = nullptr;
        // The port goes in through htons, matching the network-order port_be that resolve reports
        // back.
        EXPECT_EQ(qvdns_register(stations, &ref, 0, QVDNS_INTERFACE_ANY, name.c_str(), kType,
                                 nullptr, nullptr, htons(port), static_cast<uint16_t>(txt.size()),
                                 txt.data(), on_register, recorder),
                  QVDNS_OK);
        EXPECT_NE(ref, nullptr);
        // Stops on either an error or an ADD callback. A refused registration then returns at once
        // with its error in `confirmed` instead of waiting out kWait.
        EXPECT_TRUE(recorder->wait_for(
            [](const Event &e) { return e.error != 0 || (e.flags & QVDNS_FLAG_ADD); }, confirmed));
        return ref;
    }
    // Registers `count` instances at once and waits until all are announced.
    std::vector<QvDnsRef *> announce_crowd(const char *what, int count, uint16_t first_port) {
        std::vector<QvDnsRef *> refs;
        const std::vector<unsigned char> txt = station_txt();
        for (int i = 0; i < count; i++) {
            // Each Recorder lives in the fixture for the rest of the test, because the daemon's
            // callbacks hold a raw pointer to it.
            crowd_recorders.push_back(std::make_unique<Recorder>());
            Recorder *recorder = crowd_recorders.back().get();
            recorder->queue = stations;
            QvDnsRef *ref = nullptr;
            EXPECT_EQ(qvdns_register(stations, &ref, 0, 0, unique_name(what).c_str(), kType,
                                     nullptr, nullptr, htons(static_cast<uint16_t>(first_port + i)),
                                     static_cast<uint16_t>(txt.size()), txt.data(), on_register,
                                     recorder),
                      QVDNS_OK);
            refs.push_back(ref);
        }
        // Waits only for ADD, not for errors. A refused registration therefore shows up as a
        // timeout and a failed expectation. Recorders left from an earlier call in the same test
        // are checked again.
        for (auto &recorder : crowd_recorders)
            EXPECT_TRUE(
                recorder->wait_for([](const Event &e) { return (e.flags & QVDNS_FLAG_ADD) != 0; }));
        return refs;
    }
    // unique_ptr keeps every Recorder at a fixed address while the vector grows.
    std::vector<std::unique_ptr<Recorder>> crowd_recorders;
    QvDnsQueue *stations = nullptr;
    QvDnsQueue *receivers = nullptr;
};

// Follows one instance through its whole life: register on the stations queue, browse, resolve and
// look up its host on the receivers queue, then withdraw it and see the browse report the removal.
TEST_F(DnsSd, RegisteredServiceIsBrowsedResolvedAndLookedUp) {
    const std::string name = unique_name("Quaverly BX \xC2\xB7 Studio");
    const std::vector<unsigned char> txt = station_txt();
    Recorder registered;
    Event confirmed;
    QvDnsRef *registration = announce(name, 47495, &registered, txt, &confirmed);
    EXPECT_EQ(confirmed.error, QVDNS_OK);
    EXPECT_EQ(confirmed.name, name);
    // The register callback must run with the stations queue current and on a thread other than
    // the test thread.
    EXPECT_TRUE(confirmed.on_queue);
    EXPECT_FALSE(confirmed.on_caller);

    Recorder browsed;
    browsed.queue = receivers;
    QvDnsRef *browse = nullptr;
    ASSERT_EQ(qvdns_browse(receivers, &browse, 0, QVDNS_INTERFACE_ANY, kType, nullptr, on_browse,
                           &browsed),
              QVDNS_OK);
    Event seen;
    // Matches on this test's own name, because the browse also reports instances that other tests
    // registered under the same type.
    ASSERT_TRUE(browsed.wait_for(
        [&](const Event &e) { return (e.flags & QVDNS_FLAG_ADD) && e.name == name; }, &seen));
    EXPECT_EQ(seen.error, QVDNS_OK);
    EXPECT_TRUE(seen.on_queue);
    // A concrete interface index is needed, because resolve and addrinfo below are pinned to it.
    EXPECT_NE(seen.interface_index, 0u);

    Recorder resolved;
    resolved.queue = receivers;
    QvDnsRef *resolve = nullptr;
    ASSERT_EQ(qvdns_resolve(receivers, &resolve, 0, seen.interface_index, name.c_str(), kType,
                            "local", on_resolve, &resolved),
              QVDNS_OK);
    Event answer;
    // Takes the first resolve callback, whatever it reports. The resolve is released right away so
    // no further answers are recorded.
    ASSERT_TRUE(resolved.wait_for([](const Event &) { return true; }, &answer));
    qvdns_deallocate(resolve);
    ASSERT_EQ(answer.error, QVDNS_OK);
    EXPECT_EQ(answer.port_be, htons(47495));
    EXPECT_EQ(answer.txt, txt) << "the TXT record arrives byte for byte, keys in order";
    ASSERT_FALSE(answer.host.empty());
    // The host comes back fully qualified with a trailing dot, and addrinfo below takes it as it
    // is.
    EXPECT_EQ(answer.host.back(), '.');
    EXPECT_NE(answer.name.find("._qv-stream._tcp.local."), std::string::npos) << answer.name;
    // The answer brings the host's address along (the namespace has only its loopback).
    EXPECT_TRUE((answer.family == AF_INET && answer.address == "127.0.0.1") ||
                (answer.family == AF_INET6 && answer.address == "::1"))
        << answer.family << " " << answer.address;

    Recorder looked_up;
    looked_up.queue = receivers;
    QvDnsRef *lookup = nullptr;
    ASSERT_EQ(qvdns_addrinfo(receivers, &lookup, 0, seen.interface_index, 0, answer.host.c_str(),
                             on_address, &looked_up),
              QVDNS_OK);
    // The batch ends with the first callback that lacks MORE_COMING. Only after that is the
    // snapshot treated as complete.
    ASSERT_TRUE(
        looked_up.wait_for([](const Event &e) { return !(e.flags & QVDNS_FLAG_MORE_COMING); }));
    qvdns_deallocate(lookup);
    bool got_ipv4 = false;
    // IPv6 answers are allowed but not checked here. Every answer, of either family, must still
    // have run on the receivers queue.
    for (const Event &e : looked_up.snapshot()) {
        if (e.family == AF_INET) {
            got_ipv4 = true;
            EXPECT_EQ(e.address, "127.0.0.1");
        }
        EXPECT_TRUE(e.on_queue);
    }
    EXPECT_TRUE(got_ipv4);

    // Withdrawing the registration makes the browse report the instance gone.
    qvdns_deallocate(registration);
    // A browse event for this name without ADD is how the removal is reported.
    EXPECT_TRUE(browsed.wait_for(
        [&](const Event &e) { return !(e.flags & QVDNS_FLAG_ADD) && e.name == name; }));
    qvdns_deallocate(browse);
}

// After the first report the test waits 1.5 s and counts ADD events for the name. It expects
// exactly one, even though the instance may be seen over both address families.
TEST_F(DnsSd, BrowseReportsEachInstanceOncePerInterface) {
    const std::string name = unique_name("Once");
    Recorder registered;
    QvDnsRef *registration = announce(name, 40001, &registered, station_txt());
    Recorder browsed;
    browsed.queue = receivers;
    QvDnsRef *browse = nullptr;
    ASSERT_EQ(qvdns_browse(receivers, &browse, 0, QVDNS_INTERFACE_ANY, kType, nullptr, on_browse,
                           &browsed),
              QVDNS_OK);
    ASSERT_TRUE(browsed.wait_for([&](const Event &e) { return e.name == name; }));
    // Give the other address family time to report the same instance too.
    std::this_thread::sleep_for(1500ms);
    int adds = 0;
    // Each matching ADD adds 1 through the bool-to-int conversion.
    for (const Event &e : browsed.snapshot()) adds += e.name == name && (e.flags & QVDNS_FLAG_ADD);
    EXPECT_EQ(adds, 1);
    qvdns_deallocate(browse);
    qvdns_deallocate(registration);
}

struct ConflictCase {
    const char *label;
    // Passed as the flags of the second registration only.
    uint32_t flags;
    bool renamed; // else the second registration ends with QVDNS_ERR_COLLISION
};

class DnsSdConflict : public DnsSd, public ::testing::WithParamInterface<ConflictCase> {};

// Registers a name, waits for the confirmation, then registers the same name again on the same
// queue with the case's flags.
TEST_P(DnsSdConflict, SecondRegistrationOfATakenName) {
    const ConflictCase &c = GetParam();
    const std::string name = unique_name("Twin");
    Recorder first;
    Event first_done;
    QvDnsRef *one = announce(name, 40010, &first, station_txt(), &first_done);
    ASSERT_EQ(first_done.error, QVDNS_OK);
    ASSERT_EQ(first_done.name, name);

    Recorder second;
    second.queue = stations;
    QvDnsRef *two = nullptr;
    std::vector<unsigned char> txt = station_txt();
    int32_t started = qvdns_register(
        stations, &two, c.flags, QVDNS_INTERFACE_ANY, name.c_str(), kType, nullptr, nullptr,
        htons(40011), static_cast<uint16_t>(txt.size()), txt.data(), on_register, &second);
    if (c.renamed) {
        ASSERT_EQ(started, QVDNS_OK);
        Event done;
        ASSERT_TRUE(second.wait_for(
            [](const Event &e) { return e.error != 0 || (e.flags & QVDNS_FLAG_ADD); }, &done));
        EXPECT_EQ(done.error, QVDNS_OK);
        EXPECT_NE(done.name, name);
        // rfind(name, 0) == 0 is a starts-with test. The new name must begin with the requested
        // one and differ from it.
        EXPECT_EQ(done.name.rfind(name, 0), 0u) << "renamed from the requested name: " << done.name;
        EXPECT_TRUE(done.on_queue);
    } else if (started == QVDNS_OK) {
        // The conflict may also surface from the network side, through the callback.
        Event done;
        ASSERT_TRUE(second.wait_for([](const Event &e) { return e.error != 0; }, &done));
        EXPECT_EQ(done.error, QVDNS_ERR_COLLISION);
    } else {
        EXPECT_EQ(started, QVDNS_ERR_COLLISION);
        EXPECT_EQ(two, nullptr);
    }
    qvdns_deallocate(two);
    qvdns_deallocate(one);
}

// Each label becomes the suffix of the test name, so labels must be valid gtest name characters.
INSTANTIATE_TEST_SUITE_P(Names, DnsSdConflict,
                         ::testing::Values(ConflictCase{"AutoRename", 0, true},
                                           ConflictCase{"NoAutoRename", QVDNS_FLAG_NO_AUTO_RENAME,
                                                        false}),
                         [](const auto &info) { return std::string(info.param.label); });

struct LookupCase {
    const char *label;
    // Passed to qvdns_addrinfo. The "Both" case shows that 0 asks for both families.
    uint32_t protocols;
    bool own_host;             // else a host nobody announces
    std::vector<int> families; // the families answered, in any order
    int32_t final_error;       // of the last callback when it carries no address
};

class DnsSdLookup : public DnsSd, public ::testing::WithParamInterface<LookupCase> {};

// The host name the daemon announces for this machine, found by resolving our own service.
std::string own_host(QvDnsQueue *stations, QvDnsQueue *receivers) {
    const std::string name = unique_name("Host");
    Recorder registered;
    registered.queue = stations;
    QvDnsRef *reg = nullptr;
    if (qvdns_register(stations, &reg, 0, 0, name.c_str(), kType, nullptr, nullptr, htons(40020), 0,
                       nullptr, on_register, &registered) != QVDNS_OK)
        return "";
    registered.wait_for([](const Event &e) { return e.error != 0 || (e.flags & QVDNS_FLAG_ADD); });
    Recorder resolved;
    resolved.queue = receivers;
    QvDnsRef *resolve = nullptr;
    Event answer;
    if (qvdns_resolve(receivers, &resolve, 0, 0, name.c_str(), kType, nullptr, on_resolve,
                      &resolved) == QVDNS_OK)
        resolved.wait_for([](const Event &) { return true; }, &answer);
    // Both references are released before returning. Only the host text outlives them.
    qvdns_deallocate(resolve);
    qvdns_deallocate(reg);
    return answer.host;
}

TEST_P(DnsSdLookup, AnswersEachFamilyThenEnds) {
    const LookupCase &c = GetParam();
    // A host made from a unique name under .local is one no daemon announces.
    std::string host =
        c.own_host ? own_host(stations, receivers) : unique_name("nobody") + ".local";
    // Spaces from unique_name become hyphens, e.g. "nobody 4711-2.local" becomes
    // "nobody-4711-2.local".
    for (char &ch : host)
        if (ch == ' ') ch = '-';
    // own_host returns an empty string on failure, so the test stops here instead of looking up an
    // empty name.
    ASSERT_FALSE(host.empty());
    Recorder looked_up;
    looked_up.queue = receivers;
    QvDnsRef *lookup = nullptr;
    ASSERT_EQ(
        qvdns_addrinfo(receivers, &lookup, 0, 0, c.protocols, host.c_str(), on_address, &looked_up),
        QVDNS_OK);
    ASSERT_TRUE(
        looked_up.wait_for([](const Event &e) { return !(e.flags & QVDNS_FLAG_MORE_COMING); }));
    std::this_thread::sleep_for(200ms); // nothing may follow the last callback
    std::vector<Event> events = looked_up.snapshot();
    qvdns_deallocate(lookup);

    std::vector<int> families;
    // Every callback except the last must carry MORE_COMING, and the last must not. An ADD carries
    // its family's loopback address. A non-ADD callback may only be the last one, with no address
    // and the case's final_error.
    for (size_t i = 0; i < events.size(); i++) {
        const Event &e = events[i];
        bool last = i + 1 == events.size();
        EXPECT_EQ(!(e.flags & QVDNS_FLAG_MORE_COMING), last)
            << "only the last callback ends the batch";
        if (e.flags & QVDNS_FLAG_ADD) {
            EXPECT_EQ(e.error, QVDNS_OK);
            families.push_back(e.family);
            if (e.family == AF_INET) {
                EXPECT_EQ(e.address, "127.0.0.1");
            } else {
                EXPECT_EQ(e.address, "::1");
            }
        } else {
            EXPECT_TRUE(last);
            EXPECT_EQ(e.family, 0);
            EXPECT_EQ(e.error, c.final_error);
        }
    }
    // The order across families is not fixed, so both lists are sorted before comparing.
    // UnknownHost expects no ADD at all.
    std::sort(families.begin(), families.end());
    std::vector<int> expected = c.families;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(families, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Families, DnsSdLookup,
    ::testing::Values(LookupCase{"Ipv4Only", QVDNS_PROTOCOL_IPV4, true, {AF_INET}, QVDNS_OK},
                      LookupCase{"Ipv6Only", QVDNS_PROTOCOL_IPV6, true, {AF_INET6}, QVDNS_OK},
                      LookupCase{"Both", 0, true, {AF_INET, AF_INET6}, QVDNS_OK},
                      LookupCase{"UnknownHost", 0, false, {}, QVDNS_ERR_NOT_FOUND}),
    [](const auto &info) { return std::string(info.param.label); });

// A resolve for a name nobody registered must still end with a single callback carrying NOT_FOUND
// within kWait, instead of staying silent.
TEST_F(DnsSd, ResolveOfAMissingInstanceEndsWithNotFound) {
    Recorder resolved;
    resolved.queue = receivers;
    QvDnsRef *resolve = nullptr;
    std::string name = unique_name("Nobody here");
    ASSERT_EQ(qvdns_resolve(receivers, &resolve, 0, 0, name.c_str(), kType, nullptr, on_resolve,
                            &resolved),
              QVDNS_OK);
    Event answer;
    ASSERT_TRUE(resolved.wait_for([](const Event &) { return true; }, &answer));
    EXPECT_EQ(answer.error, QVDNS_ERR_NOT_FOUND);
    qvdns_deallocate(resolve);
}

// ---- Deallocation and the queue -------------------------------------------------

// A context that must never be touched after its reference was deallocated:
// the test frees it right after qvdns_deallocate returns (ASan catches a late
// callback), and `released` catches one even without ASan.
struct Watched {
    // Set by the test only after the deallocate call has returned.
    std::atomic<bool> released{false};
    std::atomic<int> calls{0};
    std::atomic<int> late{0};
};

// A global rather than a member of Watched, so the count stays valid after each Watched is deleted
// and can be read once all rounds are done.
std::atomic<int> late_callbacks{0};

// Checks `released` both before and after a short sleep. A deallocate that returns while this
// callback is still running is therefore caught at the second check.
void watched_browse(QvDnsRef *, uint32_t, uint32_t, int32_t, const char *, const char *,
                    const char *, void *context) {
    Watched *w = static_cast<Watched *>(context);
    if (w->released.load(std::memory_order_acquire))
        late_callbacks.fetch_add(1, std::memory_order_relaxed);
    w->calls.fetch_add(1, std::memory_order_relaxed);
    std::this_thread::sleep_for(2ms); // widen the window a late callback would hit
    if (w->released.load(std::memory_order_acquire))
        late_callbacks.fetch_add(1, std::memory_order_relaxed);
}

// Both ways of letting a reference go: at once, or with the withdrawal left
// to the module's own thread (teardown that never waits on the daemon).
TEST_F(DnsSd, NoCallbackRunsAfterDeallocateReturns) {
    // A crowd of instances, so that every browse is busy delivering when it is cut off.
    std::vector<QvDnsRef *> crowd = announce_crowd("Crowd", 12, 40100);
    // Runs the same 20 rounds with each release function. SCOPED_TRACE tags failures with the
    // function's name.
    for (auto deallocate : {qvdns_deallocate, qvdns_deallocate_later}) {
        SCOPED_TRACE(deallocate == qvdns_deallocate ? "qvdns_deallocate"
                                                    : "qvdns_deallocate_later");
        late_callbacks.store(0);
        int interrupted = 0;
        for (int round = 0; round < 20; round++) {
            Watched *w = new Watched;
            QvDnsRef *browse = nullptr;
            ASSERT_EQ(qvdns_browse(receivers, &browse, 0, 0, kType, nullptr, watched_browse, w),
                      QVDNS_OK);
            // Cut the browse off at a different point in each round.
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(round * 3);
            while (w->calls.load() == 0 && std::chrono::steady_clock::now() < until + 5s &&
                   (round % 2 == 0 || std::chrono::steady_clock::now() < until))
                std::this_thread::sleep_for(1ms);
            deallocate(browse);
            // Set only after deallocate has returned, so any callback that sees it as true ran too
            // late.
            w->released.store(true, std::memory_order_release);
            // Counts the rounds in which delivery had already begun, so the test knows that some
            // cut-offs really interrupted a busy browse.
            interrupted += w->calls.load() > 0;
            // The context is freed at once, so a late callback would touch freed memory.
            delete w;
        }
        // Gives any callback still in flight time to surface before the count is checked.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(late_callbacks.load(), 0);
        EXPECT_GT(interrupted, 0) << "no browse was cut off while delivering";
    }
    for (QvDnsRef *ref : crowd) qvdns_deallocate(ref);
}

// The receiver's pattern: a callback releases its own reference and starts the next one.
struct Chain {
    QvDnsQueue *queue = nullptr;
    std::string host;
    // Holds the pending resolve. The callback clears it after releasing it.
    QvDnsRef *resolve = nullptr;
    // Filled in by the addrinfo call that starts inside the resolve callback.
    QvDnsRef *lookup = nullptr;
    Recorder addresses;
    std::atomic<int> resolve_calls{0};
};

// Releases its own resolve reference from inside its callback. On success it then starts an IPv4
// lookup on the same queue and stores the new reference in chain->lookup. resolve_calls lets the
// test check that the released resolve never reports again.
void chain_resolved(QvDnsRef *ref, uint32_t, uint32_t interface_index, int32_t error, const char *,
                    const char *host, uint16_t, uint16_t, const unsigned char *, void *context) {
    Chain *chain = static_cast<Chain *>(context);
    chain->resolve_calls.fetch_add(1);
    EXPECT_EQ(ref, chain->resolve);
    qvdns_deallocate(ref); // its own reference, from inside its callback
    chain->resolve = nullptr;
    // An error ends the chain without starting a lookup.
    if (error == QVDNS_OK) {
        EXPECT_EQ(qvdns_addrinfo(chain->queue, &chain->lookup, 0, interface_index,
                                 QVDNS_PROTOCOL_IPV4, host, on_address, &chain->addresses),
                  QVDNS_OK);
    }
}

TEST_F(DnsSd, CallbackMayDeallocateItsOwnReferenceAndStartAnother) {
    const std::string name = unique_name("Chain");
    Recorder registered;
    QvDnsRef *registration = announce(name, 40030, &registered, station_txt());
    Chain chain;
    chain.queue = receivers;
    chain.addresses.queue = receivers;
    ASSERT_EQ(qvdns_resolve(receivers, &chain.resolve, 0, 0, name.c_str(), kType, nullptr,
                            chain_resolved, &chain),
              QVDNS_OK);
    Event first;
    EXPECT_TRUE(
        chain.addresses.wait_for([](const Event &e) { return e.flags & QVDNS_FLAG_ADD; }, &first));
    EXPECT_EQ(first.address, "127.0.0.1");
    // Exactly one resolve callback: once it has deallocated itself, the resolve must stay silent.
    EXPECT_EQ(chain.resolve_calls.load(), 1);
    // The lookup is released through sync work on the receivers queue. That serialises the release
    // with the callback that writes chain.lookup.
    qvdns_queue_sync(
        receivers, [](void *arg) { qvdns_deallocate(static_cast<Chain *>(arg)->lookup); }, &chain);
    qvdns_deallocate(registration);
}

struct SyncProbe {
    QvDnsQueue *queue;
    // True while sync work sent from the test thread is running on the queue.
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};
    // Counts the sync blocks that callbacks requested from inside themselves and that actually
    // ran.
    std::atomic<int> nested_ran{0};
    std::atomic<int> callbacks{0};
};

// Records an overlap if the test thread's sync work is running at the same moment. It then
// requests sync work from inside the callback, and that nested work is counted in nested_ran.
void probe_browse(QvDnsRef *, uint32_t, uint32_t, int32_t, const char *, const char *, const char *,
                  void *context) {
    SyncProbe *probe = static_cast<SyncProbe *>(context);
    probe->callbacks.fetch_add(1);
    if (probe->inside.load()) probe->overlaps.fetch_add(1);
    // Sync work asked for from the queue itself runs at once instead of waiting on itself.
    qvdns_queue_sync(
        probe->queue, [](void *arg) { static_cast<SyncProbe *>(arg)->nested_ran.fetch_add(1); },
        probe);
}

// Six announced instances give the browse at least six callbacks, while the test thread keeps
// pushing 3 ms sync blocks onto the same queue. No callback may start while such a block is
// running.
TEST_F(DnsSd, SyncWorkNeverOverlapsACallback) {
    std::vector<QvDnsRef *> crowd = announce_crowd("Sync", 6, 40200);
    SyncProbe probe;
    probe.queue = receivers;
    QvDnsRef *browse = nullptr;
    ASSERT_EQ(qvdns_browse(receivers, &browse, 0, 0, kType, nullptr, probe_browse, &probe),
              QVDNS_OK);
    auto until = std::chrono::steady_clock::now() + 10s;
    // Keeps going until six callbacks have arrived or 10 s have passed. The 1 ms pause between
    // sync calls lets callbacks in.
    while (probe.callbacks.load() < 6 && std::chrono::steady_clock::now() < until) {
        qvdns_queue_sync(
            receivers,
            [](void *arg) {
                SyncProbe *p = static_cast<SyncProbe *>(arg);
                // The work runs with the receivers queue current, even though the test thread
                // requested it.
                EXPECT_EQ(qvdns_queue_is_current(p->queue), 1);
                p->inside.store(true);
                std::this_thread::sleep_for(3ms);
                p->inside.store(false);
            },
            &probe);
        std::this_thread::sleep_for(1ms);
    }
    qvdns_deallocate(browse);
    EXPECT_GE(probe.callbacks.load(), 6);
    EXPECT_EQ(probe.overlaps.load(), 0);
    // Each callback's nested sync ran exactly once, so nested sync neither deadlocked nor was
    // dropped.
    EXPECT_EQ(probe.nested_ran.load(), probe.callbacks.load());
    // Back on the test thread, outside the sync work, the queue is not current.
    EXPECT_EQ(qvdns_queue_is_current(receivers), 0);
    for (QvDnsRef *ref : crowd) qvdns_deallocate(ref);
}

// Eight threads ask for both shared queues at the same time. All must receive the same non-null
// pointer per role, the two roles must differ, and role value 7 must give null.
TEST(DnsSdShared, EveryThreadGetsTheSameQueuePerRole) {
    QvDnsQueue *seen[8][2] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&seen, i] {
            seen[i][0] = qvdns_queue_shared(QVDNS_QUEUE_STATIONS);
            seen[i][1] = qvdns_queue_shared(QVDNS_QUEUE_RECEIVERS);
        });
    for (std::thread &t : threads) t.join();
    ASSERT_NE(seen[0][0], nullptr);
    ASSERT_NE(seen[0][1], nullptr);
    EXPECT_NE(seen[0][0], seen[0][1]);
    for (auto &pair : seen) {
        EXPECT_EQ(pair[0], seen[0][0]);
        EXPECT_EQ(pair[1], seen[0][1]);
    }
    EXPECT_EQ(qvdns_queue_shared(7), nullptr);
    EXPECT_EQ(qvdns_queue_status(seen[0][0]), QVDNS_OK);
}

// ---- The daemon going away and coming back -------------------------------------------

// scripts/dnssd-tests names a command that stops and starts the namespace's daemon.
bool daemon_control(const char *verb) {
    // Appends the verb to the command named in the environment and runs it through the shell.
    // Returns false when the variable is unset or empty, or when the command exits nonzero.
    const char *control = getenv("QV_DNSSD_DAEMON_CTL");
    if (!control || !control[0]) return false;
    std::string command = std::string(control) + " " + verb;
    return system(command.c_str()) == 0;
}

// Polls every 100 ms, up to 300 times, which gives about 30 s, the same as kWait.
bool wait_status(QvDnsQueue *queue, int32_t wanted) {
    for (int i = 0; i < 300; i++) {
        if (qvdns_queue_status(queue) == wanted) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Two browses whose first error callback deallocates both of them: the
// second must hear nothing once the first has released it.
struct Pair {
    // The two browses. Either one's callback may deallocate both.
    QvDnsRef *refs[2] = {nullptr, nullptr};
    std::atomic<int> calls[2] = {{0}, {0}};
};
struct PairMember {
    // Tells the shared callback which Pair, and which of its two slots, it belongs to.
    Pair *pair;
    int index;
};

// Counts every callback. Success callbacks return early. The first error callback deallocates both
// browses, including the other one, which must then receive nothing further.
void pair_browse(QvDnsRef *ref, uint32_t, uint32_t, int32_t error, const char *, const char *,
                 const char *, void *context) {
    PairMember *member = static_cast<PairMember *>(context);
    member->pair->calls[member->index].fetch_add(1);
    if (error == QVDNS_OK) return;
    EXPECT_EQ(ref, member->pair->refs[member->index]);
    qvdns_deallocate(member->pair->refs[0]);
    qvdns_deallocate(member->pair->refs[1]);
}

// Stops the daemon and starts it again; later tests find it running.
TEST_F(DnsSd, DaemonLossIsReportedAndARestartedDaemonIsUsed) {
    if (!getenv("QV_DNSSD_DAEMON_CTL"))
        GTEST_SKIP() << "needs scripts/dnssd-tests to stop and start the daemon";
    Recorder registered;
    QvDnsRef *registration = announce(unique_name("Lost"), 40300, &registered, station_txt());
    Recorder browsed;
    browsed.queue = receivers;
    QvDnsRef *browse = nullptr;
    ASSERT_EQ(qvdns_browse(receivers, &browse, 0, 0, kType, nullptr, on_browse, &browsed),
              QVDNS_OK);

    Pair pair;
    PairMember members[2] = {{&pair, 0}, {&pair, 1}};
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(qvdns_browse(receivers, &pair.refs[i], 0, 0, "_qv-pair._tcp", nullptr,
                               pair_browse, &members[i]),
                  QVDNS_OK);

    ASSERT_TRUE(daemon_control("stop"));
    // Stopping the daemon must report NOT_RUNNING through the open registration's and the open
    // browse's callbacks.
    EXPECT_TRUE(
        registered.wait_for([](const Event &e) { return e.error == QVDNS_ERR_NOT_RUNNING; }));
    EXPECT_TRUE(browsed.wait_for([](const Event &e) { return e.error == QVDNS_ERR_NOT_RUNNING; }));
    EXPECT_TRUE(wait_status(stations, QVDNS_ERR_NOT_RUNNING));
    EXPECT_TRUE(wait_status(receivers, QVDNS_ERR_NOT_RUNNING));
    // Only one callback in total: the first error releases both browses, so neither one reports
    // again.
    EXPECT_EQ(pair.calls[0].load() + pair.calls[1].load(), 1)
        << "the browse released by the other's callback must stay silent";

    // Without the daemon every call fails at once and leaves no reference behind.
    QvDnsRef *ref = reinterpret_cast<QvDnsRef *>(&registered);
    // Times both calls, so they must fail quickly instead of waiting for a daemon that is gone.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(qvdns_register(stations, &ref, 0, 0, "Nobody", kType, nullptr, nullptr, htons(1), 0,
                             nullptr, on_register, &registered),
              QVDNS_ERR_NOT_RUNNING);
    EXPECT_EQ(ref, nullptr);
    EXPECT_EQ(qvdns_browse(receivers, &ref, 0, 0, kType, nullptr, on_browse, &browsed),
              QVDNS_ERR_NOT_RUNNING);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    // After the restart, both queues must return to QVDNS_OK on their own.
    ASSERT_TRUE(daemon_control("start"));
    EXPECT_TRUE(wait_status(stations, QVDNS_OK));
    EXPECT_TRUE(wait_status(receivers, QVDNS_OK));
    Recorder again;
    Event confirmed;
    // A new registration confirms on the same queues, which shows they reconnected.
    QvDnsRef *second = announce(unique_name("Back"), 40301, &again, station_txt(), &confirmed);
    EXPECT_EQ(confirmed.error, QVDNS_OK);
    // References that ended stay silent until deallocated.
    qvdns_deallocate(second);
    // The browse and the registration ended with errors while the daemon was stopped, but they are
    // still deallocated here.
    qvdns_deallocate(browse);
    qvdns_deallocate(registration);
}

} // namespace
