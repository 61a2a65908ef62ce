// Service discovery with nothing to talk to: every call must fail at once
// with an error code, leave no reference behind and run no callback.
//
// By default the test points the system bus at a socket that does not exist
// (no bus at all). scripts/dnssd-tests also runs it with QV_DNSSD_KEEP_BUS=1
// after stopping its daemon: the bus is there, the daemon is not.
#include "dnssd/dnssd.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Every callback below bumps this counter, so a count still at zero after the tests' wait means no
// callback ran; its address also serves as a non-null sentinel for out-pointers.
std::atomic<int> callbacks{0};

// The callbacks ignore their arguments and only count, so any call to them during these tests is a
// failure.
void any_register(QvDnsRef *, uint32_t, int32_t, const char *, const char *, const char *, void *) {
    callbacks.fetch_add(1);
}
void any_browse(QvDnsRef *, uint32_t, uint32_t, int32_t, const char *, const char *, const char *,
                void *) {
    callbacks.fetch_add(1);
}
void any_resolve(QvDnsRef *, uint32_t, uint32_t, int32_t, const char *, const char *, uint16_t,
                 uint16_t, const unsigned char *, void *) {
    callbacks.fetch_add(1);
}
void any_address(QvDnsRef *, uint32_t, uint32_t, int32_t, const char *, const struct sockaddr *,
                 uint32_t, void *) {
    callbacks.fetch_add(1);
}

// A TXT record in length-prefixed form: the first byte counts the four bytes after it, so sizeof
// kTxt is 5.
const unsigned char kTxt[] = {4, 'q', 'v', '=', '1'};

// One reference-making call with valid arguments.
struct Call {
    const char *label;
    // Takes the queue under test and the out-pointer to fill, and returns the call's status code.
    std::function<int32_t(QvDnsQueue *, QvDnsRef **)> start;
};

const std::vector<Call> &calls() {
    // Built once, on the first call, and returned by reference, so every queue in a test runs the
    // same five calls.
    static const std::vector<Call> table = {
        {"register",
         [](QvDnsQueue *q, QvDnsRef **ref) {
             return qvdns_register(q, ref, 0, 0, "Quaverly BX", "_qv-stream._tcp", nullptr, nullptr,
                                   htons(47495), sizeof kTxt, kTxt, any_register, nullptr);
         }},
        {"register under this computer's name",
         [](QvDnsQueue *q, QvDnsRef **ref) {
             // A null name with a TXT length of zero and null bytes is valid here, unlike a length
             // of 5 with null bytes, which the argument test expects to be refused.
             return qvdns_register(q, ref, 0, 0, nullptr, "_qv-stream._tcp", nullptr, nullptr,
                                   htons(47495), 0, nullptr, any_register, nullptr);
         }},
        {"browse",
         [](QvDnsQueue *q, QvDnsRef **ref) {
             return qvdns_browse(q, ref, 0, 0, "_qv-stream._tcp", nullptr, any_browse, nullptr);
         }},
        {"resolve",
         [](QvDnsQueue *q, QvDnsRef **ref) {
             return qvdns_resolve(q, ref, 0, 0, "Quaverly BX", "_qv-stream._tcp", "local",
                                  any_resolve, nullptr);
         }},
        {"address lookup",
         [](QvDnsQueue *q, QvDnsRef **ref) {
             // The zero before the host is the address family; 0x10 there is refused as unknown in
             // the argument test.
             return qvdns_addrinfo(q, ref, 0, 0, 0, "studio.local.", any_address, nullptr);
         }},
    };
    return table;
}

// Three queues are covered: one created here and the two shared ones, so a failure names the call
// through its label.
TEST(DnsSdAbsent, EveryCallFailsAtOnceOnEveryQueue) {
    QvDnsQueue *own = qvdns_queue_create("absent");
    // Creating a queue must succeed even though the daemon cannot be reached.
    ASSERT_NE(own, nullptr) << "a queue works without a daemon";
    QvDnsQueue *queues[] = {own, qvdns_queue_shared(QVDNS_QUEUE_STATIONS),
                            qvdns_queue_shared(QVDNS_QUEUE_RECEIVERS)};
    callbacks.store(0);
    for (QvDnsQueue *queue : queues) {
        ASSERT_NE(queue, nullptr);
        EXPECT_EQ(qvdns_queue_status(queue), QVDNS_ERR_NOT_RUNNING);
        for (const Call &call : calls()) {
            // This sentinel is non-null and is no valid reference, so the check below passes only
            // if the call wrote nullptr itself.
            QvDnsRef *ref = reinterpret_cast<QvDnsRef *>(&callbacks); // must be overwritten
            auto started = std::chrono::steady_clock::now();
            EXPECT_EQ(call.start(queue, &ref), QVDNS_ERR_NOT_RUNNING) << call.label;
            EXPECT_EQ(ref, nullptr) << call.label;
            // The 10 s bound catches a call that blocks waiting for the daemon instead of failing
            // straight away.
            EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << call.label << " waited";
        }
    }
    // The pause gives any callback delivered later on a queue time to arrive before the count is
    // read.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(callbacks.load(), 0);
    // Only the queue created here is destroyed; the shared queues are fetched, not created.
    qvdns_queue_destroy(own);
}

TEST(DnsSdAbsent, QueueStillRunsSyncWork) {
    QvDnsQueue *queue = qvdns_queue_shared(QVDNS_QUEUE_RECEIVERS);
    ASSERT_NE(queue, nullptr);
    int ran = 0;
    // The work must have run by the time the call returns, since ran is checked right after it and
    // must equal exactly 1.
    EXPECT_EQ(qvdns_queue_sync(
                  queue, [](void *arg) { ++*static_cast<int *>(arg); }, &ran),
              QVDNS_OK);
    EXPECT_EQ(ran, 1);
}

// Null handles and malformed arguments are refused before the daemon is asked.
TEST(DnsSdAbsent, NullAndMalformedArgumentsAreRefused) {
    QvDnsQueue *queue = qvdns_queue_shared(QVDNS_QUEUE_STATIONS);
    // Each case below writes through this one variable, so it is reset to the sentinel before
    // every case.
    QvDnsRef *ref = nullptr;
    struct Case {
        const char *label;
        std::function<int32_t()> call;
    } cases[] = {
        {"register, null queue",
         [&] {
             return qvdns_register(nullptr, &ref, 0, 0, "a", "_x._tcp", nullptr, nullptr, 1, 0,
                                   nullptr, any_register, nullptr);
         }},
        {"register, null out",
         [&] {
             return qvdns_register(queue, nullptr, 0, 0, "a", "_x._tcp", nullptr, nullptr, 1, 0,
                                   nullptr, any_register, nullptr);
         }},
        {"register, no callback",
         [&] {
             return qvdns_register(queue, &ref, 0, 0, "a", "_x._tcp", nullptr, nullptr, 1, 0,
                                   nullptr, nullptr, nullptr);
         }},
        {"register, no type",
         [&] {
             return qvdns_register(queue, &ref, 0, 0, "a", nullptr, nullptr, nullptr, 1, 0, nullptr,
                                   any_register, nullptr);
         }},
        {"register, 64-byte name",
         [&] {
             // Sixty-four bytes is a length the name check refuses, while an 11-byte name passes
             // in the calls above.
             return qvdns_register(queue, &ref, 0, 0, std::string(64, 'n').c_str(), "_x._tcp",
                                   nullptr, nullptr, 1, 0, nullptr, any_register, nullptr);
         }},
        {"register, TXT length without bytes",
         [&] {
             return qvdns_register(queue, &ref, 0, 0, "a", "_x._tcp", nullptr, nullptr, 1, 5,
                                   nullptr, any_register, nullptr);
         }},
        {"register, unknown flag",
         [&] {
             // 0x100 is a flag bit the call does not accept, so the whole call is refused.
             return qvdns_register(queue, &ref, 0x100, 0, "a", "_x._tcp", nullptr, nullptr, 1, 0,
                                   nullptr, any_register, nullptr);
         }},
        {"register, name cut inside a character",
         [&] {
             // These four names break UTF-8 in different ways: a lead byte with no continuation,
             // an overlong form, a surrogate and a value past U+10FFFF.
             return qvdns_register(queue, &ref, 0, 0, "Quaverly BX \xC2", "_x._tcp", nullptr,
                                   nullptr, 1, 0, nullptr, any_register, nullptr);
         }},
        {"register, overlong encoding",
         [&] {
             return qvdns_register(queue, &ref, 0, 0, "a\xC0\xAF", "_x._tcp", nullptr, nullptr, 1,
                                   0, nullptr, any_register, nullptr);
         }},
        {"register, encoded surrogate",
         [&] {
             return qvdns_register(queue, &ref, 0, 0, "a\xED\xA0\x80", "_x._tcp", nullptr, nullptr,
                                   1, 0, nullptr, any_register, nullptr);
         }},
        {"register, past U+10FFFF",
         [&] {
             return qvdns_register(queue, &ref, 0, 0, "a\xF4\x90\x80\x80", "_x._tcp", nullptr,
                                   nullptr, 1, 0, nullptr, any_register, nullptr);
         }},
        {"register, bad host",
         [&] {
             // The host is checked for bad bytes too, not only the name.
             return qvdns_register(queue, &ref, 0, 0, "a", "_x._tcp", nullptr, "h\xFF", 1, 0,
                                   nullptr, any_register, nullptr);
         }},
        {"browse, null queue",
         [&] {
             return qvdns_browse(nullptr, &ref, 0, 0, "_x._tcp", nullptr, any_browse, nullptr);
         }},
        {"browse, empty type",
         [&] { return qvdns_browse(queue, &ref, 0, 0, "", nullptr, any_browse, nullptr); }},
        {"resolve, no name",
         [&] {
             return qvdns_resolve(queue, &ref, 0, 0, nullptr, "_x._tcp", nullptr, any_resolve,
                                  nullptr);
         }},
        {"resolve, stray continuation byte",
         [&] {
             return qvdns_resolve(queue, &ref, 0, 0, "a\x80", "_x._tcp", nullptr, any_resolve,
                                  nullptr);
         }},
        {"resolve, no callback",
         [&] {
             return qvdns_resolve(queue, &ref, 0, 0, "a", "_x._tcp", nullptr, nullptr, nullptr);
         }},
        {"lookup, no host",
         [&] { return qvdns_addrinfo(queue, &ref, 0, 0, 0, nullptr, any_address, nullptr); }},
        {"lookup, host is only a dot",
         [&] { return qvdns_addrinfo(queue, &ref, 0, 0, 0, ".", any_address, nullptr); }},
        {"lookup, bad host",
         [&] {
             return qvdns_addrinfo(queue, &ref, 0, 0, 0, "h\xE2\x82.local", any_address, nullptr);
         }},
        {"lookup, unknown family",
         [&] { return qvdns_addrinfo(queue, &ref, 0, 0, 0x10, "a.local", any_address, nullptr); }},
        {"sync, null queue",
         [&] {
             return qvdns_queue_sync(
                 nullptr, [](void *) {}, nullptr);
         }},
        {"sync, no work", [&] { return qvdns_queue_sync(queue, nullptr, nullptr); }},
        {"status, null queue", [&] { return qvdns_queue_status(nullptr); }},
    };
    for (const Case &c : cases) {
        ref = reinterpret_cast<QvDnsRef *>(&callbacks);
        EXPECT_EQ(c.call(), QVDNS_ERR_BAD_PARAM) << c.label;
        // The labels decide which cases skip the ref check, so renaming a label changes what is
        // tested: the null-out case has no ref to write, and sync and status take none.
        if (!strstr(c.label, "null out") && !strstr(c.label, "sync") &&
            !strstr(c.label, "status")) {
            EXPECT_EQ(ref, nullptr) << c.label;
        }
    }
    sockaddr_storage address;
    // A null reference yields 0 rather than an address.
    EXPECT_EQ(qvdns_resolved_address(nullptr, &address), 0);
    // Destroying or deallocating null must be harmless; the test only needs these calls not to
    // crash.
    qvdns_deallocate(nullptr);
    qvdns_queue_destroy(nullptr);
    EXPECT_EQ(qvdns_queue_is_current(nullptr), 0);
    // The test thread is not running on the queue, so it is not current there.
    EXPECT_EQ(qvdns_queue_is_current(queue), 0);
    // A known error code and an unknown one must give different texts.
    EXPECT_STRNE(qvdns_error_text(QVDNS_ERR_NOT_RUNNING), qvdns_error_text(12345));
}

} // namespace

// The bus address is set before InitGoogleTest and before any queue exists, and setenv's last
// argument 1 replaces any address already in the environment.
int main(int argc, char **argv) {
    // Unless asked to keep the bus, make sure there is none: a socket that cannot exist.
    if (!getenv("QV_DNSSD_KEEP_BUS"))
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qvdnssd-no-bus", 1);
    ::testing::InitGoogleTest(&argc, argv);
    // Every test runs under the bus setting chosen above, because it is fixed before the first
    // test starts.
    return RUN_ALL_TESTS();
}
